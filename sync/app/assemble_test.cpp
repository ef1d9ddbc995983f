#include "sync/app/assemble.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qorsa::sync::app {
namespace {

// The rounds' workers read the root while a move sets it: each read is a whole root, the old or
// the new one, and once the move is done every read is the new one.
TEST(CurrentRoot, ReadersDuringMovesSeeOneWholeRootAndThenTheLast) {
  // Long enough to live on the heap, where a torn read would show.
  const localpath::LPath a = localpath::NewFromAbsolute("/home/someone/a rather long sync root name/Qorsa");
  const localpath::LPath b = localpath::NewFromAbsolute("/media/another disk with a long name/moved/Qorsa");
  CurrentRoot current(a);
  std::atomic<bool> moving{true};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&] {
      while (moving) {
        const std::string got = current.Get().String();
        if (got != a.String() && got != b.String()) ++torn;
      }
    });
  }
  for (int i = 0; i < 20000; ++i) current.Set(i % 2 ? a : b);
  current.Set(b);
  moving = false;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(current.Get().String(), b.String());
}

}  // namespace
}  // namespace qorsa::sync::app

#include "sync/app/assemble.h"

#include <gtest/gtest.h>

#include "tools/testsupport/meanwhile.h"

namespace qorsa::sync::app {
namespace {

// The rounds' workers read the root while a move sets it: each read is a whole root, the old or
// the new one, and once the move is done every read is the new one.
TEST(CurrentRoot, ReadersDuringMovesSeeOneWholeRootAndThenTheLast) {
  // Long enough to live on the heap, where a torn read would show.
  const localpath::LPath a = localpath::NewFromAbsolute("/home/someone/a rather long sync root name/Qorsa");
  const localpath::LPath b = localpath::NewFromAbsolute("/media/another disk with a long name/moved/Qorsa");
  CurrentRoot current(a);
  const int torn = testsupport::FailedChecksMeanwhile(
      6,
      [&] {
        const std::string got = current.Get().String();
        return got == a.String() || got == b.String();
      },
      [&] {
        for (int i = 0; i < 20000; ++i) current.Set(i % 2 ? a : b);
        current.Set(b);
      });
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(current.Get().String(), b.String());
}

}  // namespace
}  // namespace qorsa::sync::app

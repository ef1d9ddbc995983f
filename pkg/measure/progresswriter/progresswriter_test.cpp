/*
 * Tests the progress writer over a stream with limited room, and then around an abort writer.
 * Limited records the bytes it took and how often it was called, which shows whether a write got
 * past the abort check.
 */
#include "pkg/measure/progresswriter/progresswriter.h"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/network/aborterror/aborterror.h"
#include "pkg/network/abortwriter/abortwriter.h"

namespace qorsa::progresswriter {
namespace {
namespace progresswriter_test {

// Takes at most `room` bytes in all, then fails.
struct Limited final : io::Writer {
  std::string got;
  size_t room;
  int writes = 0;
  explicit Limited(size_t r) : room(r) {}
  Result<size_t> Write(std::string_view data) override {
    ++writes;
    if (room == 0) return errors::Fail(errors::New("disk full"));
    // Takes what fits and reports a short write: after "hello" 5 bytes are left, so 5 of the 7
    // bytes of "world!!" go in.
    size_t n = std::min(room, data.size());
    got.append(data.substr(0, n));
    room -= n;
    return n;
  }
};

TEST(ProgressWriter, CountsFromTheStartingPositionAndSkipsEmptyAndFailedWrites) {
  Limited dst(10);
  std::vector<int64_t> seen;
  Writer w(dst, [&](int64_t n) { seen.push_back(n); }, 1'048'576);
  EXPECT_EQ(w.Write("hello").value(), 5u);
  EXPECT_EQ(w.Write("").value(), 0u);
  EXPECT_EQ(w.Write("world!!").value(), 5u);  // a short write counts what was taken
  EXPECT_FALSE(w.Write("x"));
  // 1,048,576 + 5 is 1,048,581, and 5 more make 1,048,586.
  EXPECT_EQ(seen, (std::vector<int64_t>{1'048'581, 1'048'586}));
  EXPECT_EQ(dst.got, "helloworld");
}

// The download writer chain: progress outside, the abort check inside.
TEST(ProgressWriter, AbortStopsBeforeTheInnerStreamAndReportsNothing) {
  Limited dst(100);
  bool cancelled = false;
  std::vector<int64_t> seen;
  abortwriter::Writer guard(dst, [&] { return cancelled; });
  Writer w(guard, [&](int64_t n) { seen.push_back(n); });
  EXPECT_EQ(w.Write("ab").value(), 2u);
  cancelled = true;
  auto got = w.Write("cd");
  ASSERT_FALSE(got);
  EXPECT_TRUE(aborterror::IsAborted(got.error()));
  // Only "ab" reached the stream; "cd" was refused by the guard in front of it.
  EXPECT_EQ(dst.writes, 1);
  EXPECT_EQ(seen, (std::vector<int64_t>{2}));
}

}  // namespace progresswriter_test
}  // namespace
}  // namespace qorsa::progresswriter

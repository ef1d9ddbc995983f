#include "pkg/system/debug/debug.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qorsa::debug {
namespace {
namespace debug_test {

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t nl = s.find('\n', at);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

__attribute__((noinline)) std::string Deep(int depth, int frames) {
  if (depth == 0) return StackOf(frames);
  std::string s = Deep(depth - 1, frames);
  asm volatile("");  // keeps the recursion from becoming a loop
  return s;
}

TEST(Stack, HeaderThenFrames) {
  std::string s = Stack();
  EXPECT_TRUE(s.starts_with("thread ")) << s;
  EXPECT_NE(s.find("[running]:\n"), std::string::npos);
  EXPECT_GT(Lines(s).size(), 3u);
}

TEST(StackOf, NumbersFromFiveAndBoundsTheExcerpt) {
  std::vector<std::string> four = Lines(Deep(20, 4));
  ASSERT_EQ(four.size(), 7u);
  for (size_t i = 0; i < four.size(); ++i) EXPECT_TRUE(four[i].starts_with(std::to_string(5 + i) + " ")) << four[i];

  // More frames than the stack holds: up to the last frame, nothing made up.
  std::vector<std::string> all = Lines(Deep(0, 500));
  ASSERT_GE(all.size(), 2u);
  EXPECT_TRUE(all.front().starts_with("5 "));
  EXPECT_FALSE(all.back().empty());
}

}  // namespace debug_test
}  // namespace
}  // namespace qorsa::debug

#include "pkg/strings/randomstring/randomstring.h"

#include <array>
#include <set>

#include <gtest/gtest.h>

namespace qorsa::randomstring {
namespace {
namespace randomstring_test {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

TEST(OfLength, LengthsAndAlphabet) {
  EXPECT_EQ(OfLength(0), "");
  for (size_t n : {size_t{1}, size_t{16}, size_t{64}, size_t{1000}}) {
    std::string s = OfLength(n);
    ASSERT_EQ(s.size(), n);
    for (char c : s) EXPECT_TRUE(IsLetter(c)) << static_cast<int>(c);
  }
  // Two request identifiers do not repeat.
  EXPECT_NE(OfLength(16), OfLength(16));
}

TEST(OfLength, EveryLetterEquallyLikely) {
  // 520,000 letters: each of the 52 is expected 10,000 times (sd ~ 99). With a plain byte modulo
  // the first 48 letters would come 5/4 as often as the last four (about 10,240 vs 7,690).
  constexpr size_t kDraws = 520'000;
  std::array<int, 128> count{};
  std::string s = OfLength(kDraws);
  for (char c : s) ++count[static_cast<unsigned char>(c)];
  std::set<char> seen;
  for (char c : s) seen.insert(c);
  EXPECT_EQ(seen.size(), 52u);
  for (char c : std::string("azAVWXYZ")) {
    EXPECT_GT(count[static_cast<unsigned char>(c)], 9'500) << c;
    EXPECT_LT(count[static_cast<unsigned char>(c)], 10'500) << c;
  }
}

}  // namespace randomstring_test
}  // namespace
}  // namespace qorsa::randomstring

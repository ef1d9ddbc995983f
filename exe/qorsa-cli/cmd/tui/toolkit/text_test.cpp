#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"

#include <gtest/gtest.h>

namespace qorsa::toolkit {
namespace {

TEST(Text, WidthSkipsEscapesAndCountsWideCharacters) {
  struct Case {
    std::string text;
    int width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\x1b[38;5;13mabc\x1b[0m", 3},
      {"\x1b]2;title\a" "ab", 2},
      {"🛑 x", 4},
      {"日本", 4},
      {"é", 1},       // precomposed
      {"e\u0301", 1},  // combining accent takes no cell
      {"─│┌", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(StringWidth(c.text), c.width) << c.text;
  EXPECT_EQ(Width("ab\nabcd\n"), 4);
  EXPECT_EQ(Height("a\nb\n"), 3);
}

TEST(Text, StripAndTruncateKeepSequencesWhole) {
  EXPECT_EQ(Strip("\x1b[1mbold\x1b[0m \x1b]11;#000000\a."), "bold .");
  EXPECT_EQ(Truncate("abcdef", 4, "…"), "abc…");
  EXPECT_EQ(Truncate("abc", 4, "…"), "abc");
  // The reset after the cut still arrives, so no colour leaks into what follows.
  std::string t = Truncate("\x1b[31mabcdef\x1b[0m", 3);
  EXPECT_EQ(Strip(t), "abc");
  EXPECT_NE(t.find("\x1b[0m"), std::string::npos);
  // A wide character that does not fit is left out, not split.
  EXPECT_EQ(Truncate("a日本", 2), "a");
  EXPECT_EQ(Runes("aé日").size(), 3u);
}

}  // namespace
}  // namespace qorsa::toolkit

/*
 * Checks colour parsing, style rendering and block layout by comparing whole rendered strings, or
 * their stripped form where only the geometry matters. Rendering depends on the colour profile and
 * background held in the shared DefaultRenderer. Tests with coloured output therefore pin both
 * through a ProfileScope, which puts the old values back when it ends, so no test inherits
 * another's setting.
 */
#include "exe/qorsa-cli/cmd/tui/toolkit/style.h"

#include <gtest/gtest.h>

#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"

namespace qorsa::toolkit {
namespace {

// The initialiser list reads the old settings before the constructor body overwrites them;
// assigning first would save the new values. The destructor also runs when a test returns early,
// and nested scopes unwind in reverse order.
struct ProfileScope {
  explicit ProfileScope(Profile p, bool dark = true) : was(DefaultRenderer().profile.load()), wasDark(DefaultRenderer().darkBackground.load()) {
    DefaultRenderer().profile = p;
    DefaultRenderer().darkBackground = dark;
  }
  ~ProfileScope() {
    DefaultRenderer().profile = was;
    DefaultRenderer().darkBackground = wasDark;
  }
  Profile was;
  bool wasDark;
};

TEST(Style, ColourParsingAndProfiles) {
  EXPECT_EQ(ParseColor("13").kind, ParsedColor::Palette);
  EXPECT_EQ(ParseColor("#FF3333").rgb, (RGB{255, 51, 51}));
  // In the short form each digit is doubled, so f becomes ff, which is 255.
  EXPECT_EQ(ParseColor("#fff").rgb, (RGB{255, 255, 255}));
  EXPECT_EQ(ParseColor("7a7a7a").kind, ParsedColor::None);  // neither a number nor "#"
  EXPECT_EQ(ParseColor("256").kind, ParsedColor::None);
  EXPECT_EQ(ColorSGR(ParseColor("#FF3333"), false, Profile::TrueColor), "38;2;255;51;51");
  EXPECT_EQ(ColorSGR(ParseColor("240"), true, Profile::ANSI256), "48;5;240");
  // Palette colour 1 as a 16-colour foreground is 30 + 1 = 31.
  EXPECT_EQ(ColorSGR(ParseColor("1"), false, Profile::ANSI), "31");
  // Pure red lands in the 6x6x6 colour cube, which starts at 16: 16 + 36 * 5 = 196.
  EXPECT_EQ(ColorSGR(ParseColor("#ff0000"), false, Profile::ANSI256), "38;5;196");
  EXPECT_EQ(ColorSGR(ParseColor("#ff0000"), false, Profile::NoColor), "");
  EXPECT_EQ(ProfileFromEnvironment("dumb", nullptr, nullptr), Profile::NoColor);
  EXPECT_EQ(ProfileFromEnvironment(nullptr, nullptr, nullptr), Profile::NoColor);
  EXPECT_EQ(ProfileFromEnvironment("xterm-256color", "truecolor", nullptr), Profile::TrueColor);
  // The third argument, NO_COLOR, wins even over a terminal that supports colour.
  EXPECT_EQ(ProfileFromEnvironment("xterm-256color", nullptr, "1"), Profile::NoColor);
  EXPECT_TRUE((RGB{0, 0, 0}).Dark());
  EXPECT_FALSE((RGB{255, 255, 255}).Dark());
}

TEST(Style, AdaptiveColourFollowsTheBackground) {
  Style s;
  // The first colour is for light backgrounds, the second for dark ones: a dark scope ends in 2, a
  // light one in 1.
  s.Foreground(Color::Adaptive("#000001", "#000002"));
  {
    ProfileScope p(Profile::TrueColor, true);
    EXPECT_EQ(s.Render("x"), "\x1b[38;2;0;0;2mx\x1b[0m");
  }
  {
    ProfileScope p(Profile::TrueColor, false);
    EXPECT_EQ(s.Render("x"), "\x1b[38;2;0;0;1mx\x1b[0m");
  }
  ProfileScope p(Profile::NoColor);
  EXPECT_EQ(s.Render("x"), "x");
  EXPECT_EQ(Style().Bold().Render("x"), "\x1b[1mx\x1b[0m");  // attributes stay without colour
}

TEST(Style, BorderPaddingWidthAndAlignment) {
  ProfileScope p(Profile::NoColor);
  Style box;
  // Width counts the padding but not the border: 8 cells less 2 of padding leave 6 for "ab", so
  // centring puts 2 spaces on either side of it.
  box.SetBorder(NormalBorder()).Padding(0, 1).Width(8).Align(Center);
  EXPECT_EQ(box.Render("ab"),
            "┌────────┐\n"
            "│   ab   │\n"
            "└────────┘");
  Style tab;
  tab.SetBorder(RoundedBorder()).BorderBottom(false).Height(2);
  EXPECT_EQ(tab.Render("x"), "╭─╮\n│x│\n│ │");
  EXPECT_EQ(Style().Margin(1, 2).Render("a"), "     \n  a  \n     ");
  EXPECT_EQ(Style().PaddingLeft(2).Render("a\nbcd"), "  a  \n  bcd");
  // Width wraps at words and keeps every line as wide as the block.
  EXPECT_EQ(Style().Width(5).Render("aa bb cc"), "aa bb\ncc   ");
  EXPECT_EQ(Style().Inline().PaddingLeft(3).Render("a\nb"), "ab");
  // Lines are cut first to 2 cells, then the short one is padded to the same width.
  EXPECT_EQ(Style().MaxWidth(2).Render("abcd\nx"), "ab\nx ");
  EXPECT_EQ(Style().Height(3).MaxHeight(2).Render("a"), "a\n ");
}

TEST(Style, ColouredBorderIsNotMixedWithTheText) {
  ProfileScope p(Profile::ANSI256);
  Style s;
  s.SetBorder(NormalBorder()).BorderForeground("13").Foreground("15");
  std::string out = s.Render("a");
  EXPECT_EQ(Strip(out), "┌─┐\n│a│\n└─┘");
  // Palette colours 8 to 15 use the bright codes from 90: 13 gives 95 and 15 gives 97. Border and
  // text each carry their own reset.
  EXPECT_NE(out.find("\x1b[95m│\x1b[0m"), std::string::npos);
  EXPECT_NE(out.find("\x1b[97ma\x1b[0m"), std::string::npos);
}

TEST(Style, JoinsAndPlacement) {
  // The shorter block gets blank lines of its own width, so the result stays rectangular.
  EXPECT_EQ(JoinHorizontal(Top, {"a\nb", "cc"}), "acc\nb  ");
  EXPECT_EQ(JoinHorizontal(Bottom, {"a\nb", "cc"}), "a  \nbcc");
  EXPECT_EQ(JoinHorizontal(Center, {"a\nb\nc", "x"}), "a \nbx\nc ");
  EXPECT_EQ(JoinVertical(Center, {"abc", "x"}), "abc\n x ");
  EXPECT_EQ(JoinVertical(Right, {"abc", "x"}), "abc\n  x");
  EXPECT_EQ(Place(5, 3, Center, Center, "x"), "     \n  x  \n     ");
  EXPECT_EQ(PlaceHorizontal(4, Right, "ab"), "  ab");
  EXPECT_EQ(Place(2, 1, Center, Center, "abcd\nx"), "abcd\nx");  // larger blocks are not cut
  // Styled blocks line up by their display width.
  ProfileScope p(Profile::TrueColor);
  std::string red = Style().Foreground("#ff0000").Render("日");
  // The first line holds colour codes and a three-byte character but fills two cells, just like
  // "ab", so the bar gets the same column it would have after plain text.
  EXPECT_EQ(Strip(JoinHorizontal(Top, {red + "\nab", "|"})), "日|\nab ");
}

}  // namespace
}  // namespace qorsa::toolkit

/*
 * Drives the small components and the fuzzy matcher without a running program. Keys and ticks are
 * handed straight to Update, and RunCmd executes a command to obtain its messages. Drawn text is
 * mostly compared after Strip, so that styling does not affect the result.
 */
#include "exe/qorsa-cli/cmd/tui/toolkit/widgets.h"

#include <gtest/gtest.h>

#include "exe/qorsa-cli/cmd/tui/toolkit/fuzzy.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"

namespace qorsa::toolkit {
namespace {

TEST(Paginator, PagesAndBounds) {
  Paginator p;
  p.PerPage = 3;
  p.SetTotalPages(7);
  EXPECT_EQ(p.TotalPages, 3);
  EXPECT_EQ(p.View(), "1/3");
  p.NextPage();
  p.NextPage();
  // Already on the last page, index 2, so this call changes nothing. The 7 items split into 3, 3
  // and 1.
  p.NextPage();
  EXPECT_TRUE(p.OnLastPage());
  EXPECT_EQ(p.ItemsOnPage(7), 1);
  EXPECT_EQ(p.SliceBounds(7), (std::pair<int, int>{6, 7}));
  p.type = Paginator::Dots;
  EXPECT_EQ(p.View(), "○○•");
  p.SetTotalPages(0);
  EXPECT_EQ(p.TotalPages, 1);
  EXPECT_EQ(p.ItemsOnPage(0), 0);
}

TEST(Spinner, AdvancesOnlyOnItsOwnCurrentTick) {
  // Both spinners start with the same tag, so only their ids tell the ticks apart.
  Spinner s, other;
  EXPECT_EQ(s.View(), "|");
  auto first = RunCmd(s.Tick());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(s.Update(RunCmd(other.Tick())[0]));  // another spinner's tick
  Cmd next = s.Update(first[0]);
  EXPECT_TRUE(next);
  EXPECT_EQ(s.View(), "/");
  // The accepted tick raised the tag to 1, while this message still carries 0.
  EXPECT_FALSE(s.Update(first[0]));  // a stale tick does not start a second chain
  EXPECT_EQ(s.View(), "/");
}

TEST(TextInput, EditsAtTheCursorWithinTheLimit) {
  TextInput in;
  in.Prompt = "Filter: ";
  in.CharLimit = 5;
  in.Update(Key("a"));
  EXPECT_EQ(in.Value(), "");  // not focused
  in.Focus();
  // Two moves left put the cursor at 1, so X gives "aXbc"; backspace at the end leaves "aXb".
  // Adding é and 日 reaches the limit of 5 characters, although they take 8 bytes.
  for (const char* k : {"a", "b", "c", "left", "left", "X", "end", "backspace", "é", "日", "z", "y"}) in.Update(Key(k));
  EXPECT_EQ(in.Value(), "aXbé日");  // the limit stops "z" and "y"
  in.Update(Key("home"));
  in.Update(Key("delete"));
  EXPECT_EQ(in.Value(), "Xbé日");
  // The cursor is still at 0 after home and delete, so everything is erased.
  in.Update(Key("ctrl+k"));
  EXPECT_EQ(in.Value(), "");
  in.SetValue("hello world");
  EXPECT_EQ(in.Value(), "hello");
  // The limit cut the value before the space, so one word is left and all of it goes.
  in.Update(Key("ctrl+w"));
  EXPECT_EQ(in.Value(), "");
  in.SetValue("ab");
  EXPECT_EQ(Strip(in.View()), "Filter: ab ");  // the cursor cell after the text
  in.SetCursor(0);
  EXPECT_EQ(Strip(in.View()), "Filter: ab");
  in.Blur();
  EXPECT_EQ(Strip(in.View()), "Filter: ab");
}

TEST(Progress, BarFillsItsShareOfTheWidth) {
  Progress p;
  p.Width = 14;
  EXPECT_EQ(Strip(p.ViewAs(0.5)), "█████░░░░  50%");
  // The share is clamped to 1, and " 100%" is as wide as "  50%", so the total stays at 14.
  EXPECT_EQ(StringWidth(p.ViewAs(2.0)), 14);
  p.ShowPercentage = false;
  p.Width = 4;
  EXPECT_EQ(Strip(p.ViewAs(-1)), "░░░░");
}

TEST(Fuzzy, InOrderCaseInsensitiveRankedBestFirst) {
  std::vector<std::string> targets = {"Use SI units", "Upload rate", "bandwidth", "Up"};
  auto m = FuzzyFind("up", targets);
  // "Use SI units" has a u but no p after it, so only "Up" and "Upload rate" match.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Index, 3);  // "Up": adjacent, at the start, nothing left over
  EXPECT_EQ(m[0].MatchedIndexes, (std::vector<int>{0, 1}));
  EXPECT_EQ(m[1].Index, 1);
  EXPECT_TRUE(FuzzyFind("", targets).empty());
  EXPECT_TRUE(FuzzyFind("zz", targets).empty());
  auto u = FuzzyFind("sü", {"Süd", "xsxü"});
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[0].Index, 0);
  EXPECT_EQ(u[1].MatchedIndexes, (std::vector<int>{1, 3}));  // character positions, not bytes
}

}  // namespace
}  // namespace qorsa::toolkit

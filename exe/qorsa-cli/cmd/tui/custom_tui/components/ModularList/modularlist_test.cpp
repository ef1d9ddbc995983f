/*
 * Drives the list and its default delegate without a terminal: keys go in as messages, commands
 * are run on the spot, and the drawn text is searched after its escape sequences are removed.
 * Press sends a key to Update and gives the command to Pump, which feeds finished filter passes
 * back, since typing alone does not change the matches. Pump passes over other messages, so the
 * tests of status timeouts and spinner ticks run those commands themselves. Each test builds its
 * own Model and shares nothing with the others.
 */
#include "exe/qorsa-cli/cmd/tui/custom_tui/components/ModularList/modularlist.h"

#include <gtest/gtest.h>

#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"

namespace qorsa::modularlist {
namespace {

using namespace toolkit;

// Title and filter text are the same string, so a test can tell from the titles which items a
// filter should keep.
struct TestItem : Item {
  std::string t, d;
  TestItem(std::string title, std::string desc = "") : t(std::move(title)), d(std::move(desc)) {}
  std::string Description() const override { return d; }
  std::string FilterValue() const override { return t; }
  std::string HelpText() const override { return ""; }
  int InputType() const override { return 0; }
  std::string Title() const override { return t; }
  std::string Value() const override { return ""; }
};

// The description repeats the title, so when "alpha" is not found in the view, both of the item's
// lines are gone.
std::vector<ItemPtr> Items(std::initializer_list<const char*> titles) {
  std::vector<ItemPtr> out;
  for (const char* t : titles) out.push_back(std::make_shared<TestItem>(t, std::string("about ") + t));
  return out;
}

// The number in a title equals the item's position, and the descriptions are empty.
std::vector<ItemPtr> Numbered(int n) {
  std::vector<ItemPtr> out;
  for (int i = 0; i < n; ++i) out.push_back(std::make_shared<TestItem>("item" + std::to_string(i)));
  return out;
}

// Delivers what the list's commands yield back to it, as the loop would.
void Pump(Model& m, const Cmd& c) {
  // One round only: the command that m.Update returns here is not run, so a message that asks for
  // another cannot keep this going.
  for (auto& msg : RunCmd(c))
    if (As<FilterMatchesMsg>(msg)) m.Update(msg);
}

void Press(Model& m, std::initializer_list<const char*> keys) {
  // Each key's filter pass is delivered before the next key is sent, so passes never overlap here.
  for (const char* k : keys) Pump(m, m.Update(Key(k)));
}

bool IsQuit(const Cmd& c) {
  auto msgs = RunCmd(c);
  // The quit message has to be the only one; a command that yields others beside it does not
  // count.
  return msgs.size() == 1 && As<QuitMsg>(msgs[0]);
}

// The view without escape sequences and without the blanks that fill lines to the block's width.
std::string Plain(const Model& m) {
  auto lines = Lines(Strip(m.View()));
  // On a blank line find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole line is
  // erased. Checks such as "1 item\n" depend on this trimming.
  for (auto& l : lines) l.erase(l.find_last_not_of(' ') + 1);
  return JoinLines(lines);
}

TEST(List, EmptyListTexts) {
  Model m = New({}, NewDefaultDelegate(), 40, 20);
  EXPECT_NE(Plain(m).find("No items"), std::string::npos);
  EXPECT_NE(Plain(m).find("No items."), std::string::npos);
  // The list holds pointers, so the loop reads the model's own bindings and not copies. With no
  // items there is nothing to filter or move to.
  for (const Binding* b : {&m.KeyMap.Filter, &m.KeyMap.CursorUp, &m.KeyMap.CursorDown, &m.KeyMap.GoToStart, &m.KeyMap.GoToEnd})
    EXPECT_FALSE(b->Enabled());
  m.SetStatusBarItemName("file", "files");
  // Two texts are drawn, one with a full stop and one without; the line break tells them apart.
  EXPECT_NE(Plain(m).find("No files\n"), std::string::npos);
  EXPECT_NE(Plain(m).find("No files."), std::string::npos);
  // "G" on an empty list keeps a selection that can be moved from, not -1.
  m.KeyMap.GoToEnd.SetEnabled(true);
  Press(m, {"G"});
  EXPECT_EQ(m.Index(), 0);
  EXPECT_EQ(m.SelectedItem(), nullptr);
}

TEST(List, CountsAndItemNames) {
  Model m = New(Items({"one"}), NewDefaultDelegate(), 40, 20);
  // The line break rules out "1 items".
  EXPECT_NE(Plain(m).find("1 item\n"), std::string::npos);
  m.SetItems(Items({"one", "two"}));
  EXPECT_NE(Plain(m).find("2 items"), std::string::npos);
}

TEST(List, FilterNothingMatchedThenAccepted) {
  Model m = New(Items({"alpha", "beta"}), NewDefaultDelegate(), 40, 20);
  Press(m, {"/", "z", "z"});
  EXPECT_TRUE(m.SettingFilter());
  EXPECT_NE(Plain(m).find("Nothing matched"), std::string::npos);
  EXPECT_EQ(Plain(m).find("alpha"), std::string::npos);
  Press(m, {"enter"});
  // Accepting a filter without matches drops it, so the user is not left with an empty list.
  EXPECT_EQ(m.filterState(), FilterState::Unfiltered);
  EXPECT_NE(Plain(m).find("alpha"), std::string::npos);
}

TEST(List, AppliedFilterStatusAndGlobalIndex) {
  std::vector<ItemPtr> items;
  // Only "cat", "catalog" and "scatter" hold c, a and t in that order, hence 3 shown and 10 - 3 =
  // 7 filtered out.
  for (const char* t : {"cat", "dog", "catalog", "bird", "fish", "scatter", "cow", "ant", "bee", "eel"})
    items.push_back(std::make_shared<TestItem>(t));
  Model m = New(items, NewDefaultDelegate(), 60, 40);
  Press(m, {"/", "c", "a", "t", "enter"});
  ASSERT_TRUE(m.IsFiltered());
  EXPECT_EQ(m.VisibleItems().size(), 3u);
  std::string v = Plain(m);
  EXPECT_NE(v.find("“cat” 3 items • 7 filtered"), std::string::npos) << v;
  // The selection's position in the full list.
  m.Select(1);
  std::string title = m.SelectedItem()->Title();
  // The order of the matches is up to the filter, so titles are compared instead of expecting a
  // fixed position.
  EXPECT_EQ(items[static_cast<size_t>(m.GlobalIndex())]->Title(), title);
  ASSERT_NE(m.MatchesForItem(0), nullptr);
  EXPECT_EQ(m.MatchesForItem(0)->size(), 3u);
  // 9 is a position in the full list of ten but lies past the three matches, which shows that the
  // argument counts filtered items.
  EXPECT_EQ(m.MatchesForItem(9), nullptr);
  // A long filter text is cut to ten columns.
  m.SetFilterText("catalogcatal");
  EXPECT_NE(Plain(m).find("“catalogca…”"), std::string::npos);
  // esc clears an applied filter and does not quit; then it quits.
  EXPECT_FALSE(IsQuit(m.Update(Key("esc"))));
  EXPECT_EQ(m.filterState(), FilterState::Unfiltered);
  EXPECT_TRUE(IsQuit(m.Update(Key("esc"))));
  EXPECT_TRUE(IsQuit(m.Update(Key("q"))));
}

TEST(List, QuitKeysAndTheirSwitch) {
  Model m = New(Items({"a"}), NewDefaultDelegate(), 40, 20);
  Press(m, {"/"});
  EXPECT_FALSE(IsQuit(m.Update(Key("q"))));  // typed into the filter
  EXPECT_TRUE(IsQuit(m.Update(Key("ctrl+c"))));
  m.DisableQuitKeybindings();
  // Leaves filter typing, where "q" would count as text; the bindings must stay off in the
  // browsing state as well.
  m.ResetFilter();
  for (const char* k : {"q", "esc", "ctrl+c"}) EXPECT_FALSE(IsQuit(m.Update(Key(k)))) << k;
}

TEST(List, UpAndDownAcceptWhileFilteringAndEnterNeedsText) {
  Model m = New(Items({"apple", "apricot", "banana"}), NewDefaultDelegate(), 40, 30);
  Press(m, {"/"});
  EXPECT_FALSE(m.KeyMap.AcceptWhileFiltering.Enabled());
  Press(m, {"enter"});
  EXPECT_TRUE(m.SettingFilter());  // nothing typed: enter only reaches the input
  // "ap" keeps apple and apricot. The first "down" only accepts the filter and leaves the
  // selection at 0; the next one moves it, which takes two matches.
  Press(m, {"a", "p", "down"});
  EXPECT_TRUE(m.IsFiltered());
  EXPECT_EQ(m.Index(), 0);
  Press(m, {"down"});
  EXPECT_EQ(m.Index(), 1);
}

TEST(List, CursorAcrossPagesAndInfiniteScrolling) {
  auto d = NewDefaultDelegate();
  d->ShowDescription = false;
  d->SetSpacing(0);
  // Title 2 lines, status 2, pagination 2 (with the added top margin): 5 rows left.
  Model m = New(Numbered(7), d, 40, 11);
  m.SetShowHelp(false);
  ASSERT_EQ(m.Paginator.PerPage, 5);
  ASSERT_EQ(m.Paginator.TotalPages, 2);
  // Four steps reach row 4, the last of the first page; the fifth turns the page and starts again
  // at row 0, which is item 5.
  for (int i = 0; i < 4; ++i) m.CursorDown();
  m.CursorDown();
  EXPECT_EQ(m.Paginator.Page, 1);
  EXPECT_EQ(m.Cursor(), 0);
  m.CursorDown();
  m.CursorDown();  // last item of the last page stays
  EXPECT_EQ(m.Index(), 6);
  m.InfiniteScrolling = true;
  m.CursorDown();
  // Wrapping has to change the page as well as the row: from page 1, row 1 to page 0, row 0, and
  // back.
  EXPECT_EQ(m.Index(), 0);
  m.CursorUp();
  EXPECT_EQ(m.Index(), 6);
  // Dots, or the numeric form when they do not fit.
  EXPECT_NE(Plain(m).find("••"), std::string::npos);
  // Two dots need two columns, so at width 1 the numbers appear; item 6 is on the second of two
  // pages.
  m.SetWidth(1);
  EXPECT_NE(Plain(m).find("2/2"), std::string::npos);
}

TEST(List, ResizeEnablesPagingAndKeepsTheSelection) {
  auto d = NewDefaultDelegate();
  Model m = New(Numbered(4), d, 40, 40);
  m.Select(2);
  EXPECT_FALSE(m.KeyMap.NextPage.Enabled());
  // An item takes three rows here, two of text and one of spacing, so four need twelve. Title and
  // status leave at most ten of the 14, and a second page is needed.
  m.SetHeight(14);
  EXPECT_TRUE(m.KeyMap.NextPage.Enabled());
  EXPECT_TRUE(m.KeyMap.PrevPage.Enabled());
  // Fewer items per page means a new page and row for the same item, so both have to be recomputed
  // from the old index.
  EXPECT_EQ(m.Index(), 2);
}

TEST(List, UnsafeCallsAreClampedOrIgnored) {
  auto d = NewDefaultDelegate();
  d->ShowDescription = false;
  // Height() answers 1 while descriptions are off, so they are switched on again below for the
  // zero to count.
  d->SetHeight(0);
  d->SetSpacing(0);
  d->ShowDescription = true;  // height 0 and spacing 0: treated as one line per item
  Model m = New(Numbered(3), d, 40, 20);
  EXPECT_GE(m.Paginator.PerPage, 1);
  m.Select(99);
  EXPECT_EQ(m.Index(), 2);
  ASSERT_NE(m.SelectedItem(), nullptr);
  m.Select(-5);
  EXPECT_EQ(m.Index(), 0);
  // Position 3 is one past the last of three items; the call is ignored and yields an empty
  // command.
  EXPECT_FALSE(m.SetItem(3, std::make_shared<TestItem>("x")));
  m.SetItem(-1, std::make_shared<TestItem>("x"));
  EXPECT_EQ(m.Items().size(), 3u);
  (void)m.View();
}

TEST(List, InsertAndRemove) {
  Model m = New(Items({"b"}), NewDefaultDelegate(), 40, 20);
  // -3 is taken as the front and 99 as the end, while removing position 7 does nothing, which
  // leaves a, b, c.
  m.InsertItem(-3, std::make_shared<TestItem>("a"));
  m.InsertItem(99, std::make_shared<TestItem>("c"));
  m.RemoveItem(7);
  ASSERT_EQ(m.Items().size(), 3u);
  EXPECT_EQ(m.Items()[0]->Title(), "a");
  EXPECT_EQ(m.Items()[2]->Title(), "c");
  // Removing under an applied filter keeps the recorded positions right.
  m.SetFilterText("c");
  ASSERT_EQ(m.VisibleItems().size(), 1u);
  // Position 0 is "a" in the full list, which the filter hides; "c" moves from 2 to 1.
  m.RemoveItem(0);
  EXPECT_EQ(m.GlobalIndex(), 1);
  EXPECT_EQ(m.Items()[static_cast<size_t>(m.GlobalIndex())]->Title(), "c");
}

TEST(List, StatusMessageExpiresAfterTheLatestOnly) {
  Model m = New(Items({"a"}), NewDefaultDelegate(), 40, 20);
  // Both waits are started before either ends, so the first one runs out while "two" is showing.
  Cmd first = m.NewStatusMessage("one");
  Cmd second = m.NewStatusMessage("two");
  auto firstMsgs = RunCmd(first);
  ASSERT_EQ(firstMsgs.size(), 1u);
  m.Update(firstMsgs[0]);  // the superseded wait ends without hiding the newer message
  EXPECT_NE(Plain(m).find("two"), std::string::npos);
  auto secondMsgs = RunCmd(second);
  m.Update(secondMsgs[0]);
  EXPECT_EQ(m.StatusMessage(), "");
  // The wait is a timer of the loop with the lifetime, not a task of the pool.
  Msg raw = m.NewStatusMessage("x")();
  // Called directly, the command gives the AfterMsg itself; RunCmd above yields the message that
  // follows the wait.
  ASSERT_TRUE(As<AfterMsg>(raw));
  EXPECT_EQ(As<AfterMsg>(raw)->Delay, std::chrono::milliseconds(1000));
}

TEST(List, LateFilterPassesDoNotReplaceNewerOnes) {
  Model m = New(Items({"alpha", "beta"}), NewDefaultDelegate(), 40, 20);
  m.Update(Key("/"));
  // Update is called without Press so that both commands stay unrun and can be delivered in
  // reverse order. "a" matches both items and "al" only alpha, so a count of 2 would mean the old
  // pass had won.
  Cmd old = m.Update(Key("a"));
  Cmd newer = m.Update(Key("l"));
  Pump(m, newer);
  Pump(m, old);
  EXPECT_EQ(m.VisibleItems().size(), 1u);  // "al", not "a"
}

TEST(List, SpinnerLeftOfTheTitle) {
  Model m = New(Items({"a"}), NewDefaultDelegate(), 40, 20);
  std::string before = Lines(Plain(m))[0];
  Cmd tick = m.StartSpinner();
  EXPECT_TRUE(tick);
  std::string after = Lines(Plain(m))[0];
  EXPECT_EQ(after.find("| "), 0u);
  EXPECT_EQ(before.find("List"), after.find("List"));  // the title keeps its column
  m.StopSpinner();
  // The tick was asked for before the stop; answering it with no command is what ends the
  // animation.
  EXPECT_FALSE(m.Update(RunCmd(tick)[0]));  // the chain ends at the next tick
}

TEST(Delegate, Rendering) {
  auto d = NewDefaultDelegate();
  Model m = New({std::make_shared<TestItem>("a very long title indeed", "one\ntwo\nthree")}, d, 12, 20);
  std::string out;
  d->Render(out, m, 0, *m.Items()[0]);
  // Of the 12 columns the bar and its blank take two, which leaves nine characters and the
  // ellipsis. The delegate's height of 2 has room for one of the three description lines.
  EXPECT_EQ(Strip(out), "│ a very lo…\n│ one");
  out.clear();
  d->Render(out, m, 1, *m.Items()[0]);  // not selected
  // Two blanks stand where the bar was, so text does not shift when the selection moves.
  EXPECT_EQ(Strip(out), "  a very lo…\n  one");
  d->ShowDescription = false;
  EXPECT_EQ(d->Height(), 1);
  out.clear();
  d->Render(out, m, 1, *m.Items()[0]);
  EXPECT_EQ(Strip(out), "  a very lo…");
  m.SetWidth(0);
  out.clear();
  d->Render(out, m, 0, *m.Items()[0]);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(d->Update(Key("x"), m));
  EXPECT_TRUE(d->ShortHelp().empty());
  EXPECT_TRUE(d->FullHelp().empty());
}

TEST(Delegate, FilterLooks) {
  auto d = NewDefaultDelegate();
  Model m = New(Items({"cat", "cot"}), d, 30, 20);
  m.Update(Key("/"));
  std::string out;
  d->Render(out, m, 0, *m.Items()[0]);
  EXPECT_EQ(Strip(out).find("│"), std::string::npos);  // empty filter: all dimmed, none selected
  EXPECT_NE(out.find("38;2;119;119;119"), std::string::npos);
  // "ct" matches both titles although a letter lies between the two, so one match is drawn
  // selected and one not.
  m.SetFilterText("ct");
  out.clear();
  d->Render(out, m, 0, *m.VisibleItems()[0]);
  // Matched letters are styled apart from the rest, so "cat" is in one piece only after the escape
  // sequences are stripped.
  EXPECT_NE(Strip(out).find("│ cat"), std::string::npos);
  EXPECT_NE(out.find("\x1b[4;"), std::string::npos);  // matched characters underlined
  out.clear();
  d->Render(out, m, 1, *m.VisibleItems()[1]);
  EXPECT_EQ(Strip(out).rfind("  c", 0), 0u);
  EXPECT_NE(out.find("\x1b[4;"), std::string::npos);
}

TEST(List, HelpListsEnabledBindings) {
  Model m = New(Items({"a"}), NewDefaultDelegate(), 80, 20);
  std::string help = Lines(Plain(m)).back();
  EXPECT_NE(help.find("↑/k up"), std::string::npos);
  EXPECT_NE(help.find("/ filter"), std::string::npos);
  // Clearing is offered only while there is a filter to clear, and help leaves out disabled
  // bindings.
  EXPECT_EQ(help.find("clear filter"), std::string::npos);
  EXPECT_EQ(String(FilterState::FilterApplied), "filter applied");
}

}  // namespace
}  // namespace qorsa::modularlist

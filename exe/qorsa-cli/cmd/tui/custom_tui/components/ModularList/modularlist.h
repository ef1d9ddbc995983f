// A vertical, paged list with a title bar, a spinner, a status bar with counts and a passing
// status message, fuzzy filtering as the user types, pagination dots and a help line. Items are
// drawn by a delegate; the default one is DefaultDelegate.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exe/qorsa-cli/cmd/tui/toolkit/keys.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/program.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/style.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/widgets.h"

namespace qorsa::modularlist {

// Items are held through pointers to const, so the full list, a filtered list and a caller's
// vector can share one; to change an entry, put a new item in its place with SetItem.
class Item {
 public:
  virtual ~Item() = default;
  virtual std::string Description() const = 0;
  virtual std::string FilterValue() const = 0;
  virtual std::string HelpText() const = 0;
  virtual int InputType() const = 0;
  virtual std::string Title() const = 0;
  virtual std::string Value() const = 0;
};
using ItemPtr = std::shared_ptr<const Item>;

// Named ahead because the delegate's methods take the list by reference while the list in turn
// holds a delegate; a reference needs no full definition.
class Model;

class ItemDelegate {
 public:
  virtual ~ItemDelegate() = default;
  // Height and Spacing together give the rows one item takes, from which the page size follows. A
  // sum of 0 counts as one row, so a page holds at least one item.
  virtual int Height() const = 0;
  virtual void Render(std::string& out, const Model& list, int index, const Item& item) const = 0;
  virtual int Spacing() const = 0;
  virtual toolkit::Cmd Update(const toolkit::Msg& msg, Model& list) = 0;
};

// A delegate that also brings key bindings for the list's help.
class HelpDelegate {
 public:
  virtual ~HelpDelegate() = default;
  virtual std::vector<toolkit::Binding> ShortHelp() const = 0;
  virtual std::vector<std::vector<toolkit::Binding>> FullHelp() const = 0;
};

// In Filtering, letters go to the input. Accepting leads to FilterApplied, or back to Unfiltered
// when nothing matched.
enum class FilterState { Unfiltered = 0, Filtering = 1, FilterApplied = 2 };
std::string String(FilterState s);

// Index is a position in targets. "cat" found in an item gives three MatchedIndexes, one for each
// typed character.
struct Rank {
  int Index = 0;
  std::vector<int> MatchedIndexes;
};
using FilterFunc = std::function<std::vector<Rank>(const std::string& term, const std::vector<std::string>& targets)>;
std::vector<Rank> DefaultFilter(const std::string& term, const std::vector<std::string>& targets);

// index is the position in the full list, so a removal has to shift it: with "a", "b", "c"
// filtered to "c" it is 2, and removing "a" makes it 1.
struct filteredItem {
  int index = 0;
  ItemPtr item;
  std::vector<int> matches;
};
using filteredItems = std::vector<filteredItem>;

// The result of one filter pass; seq orders the passes of one list, so an older pass that ends
// late never replaces a newer one.
struct FilterMatchesMsg {
  filteredItems items;
  uint64_t seq = 0;
};
// seq tells which status message the wait was for; a timeout whose message has since been replaced
// must leave the newer one standing.
struct statusMessageTimeoutMsg {
  uint64_t seq = 0;
};

struct KeyMap {
  toolkit::Binding CursorUp, CursorDown, NextPage, PrevPage, GoToStart, GoToEnd, Filter, ClearFilter,
      CancelWhileFiltering, AcceptWhileFiltering, ShowFullHelp, CloseFullHelp, Quit, ForceQuit;
};
KeyMap DefaultKeyMap();

struct Styles {
  toolkit::Style TitleBar, Title, Spinner, FilterPrompt, FilterCursor, DefaultFilterCharacterMatch, StatusBar,
      StatusEmpty, StatusBarActiveFilter, StatusBarFilterCount, NoItems, PaginationStyle, HelpStyle,
      ActivePaginationDot, InactivePaginationDot, ArabicPagination, DividerDot;
};
Styles DefaultStyles();

// Slow work comes back as a Cmd. The caller has to run it and hand the resulting message to
// Update, or filter matches, spinner ticks and the end of a status message never arrive.
class Model : public toolkit::HelpKeyMap {
 public:
  std::string Title = "List";
  // The type is written with its namespace because the member takes the same name and hides it
  // inside the class; KeyMap below does likewise.
  modularlist::Styles Styles = DefaultStyles();
  // When on, moving down from the last item leads to the first and moving up from the first to the
  // last; when off, the cursor stays at the end.
  bool InfiniteScrolling = false;
  modularlist::KeyMap KeyMap = DefaultKeyMap();
  FilterFunc Filter = DefaultFilter;
  // Both functions start empty, and calling an empty std::function throws, so test them before
  // use.
  std::function<std::vector<toolkit::Binding>()> AdditionalShortHelpKeys;
  std::function<std::vector<toolkit::Binding>()> AdditionalFullHelpKeys;
  toolkit::Paginator Paginator;
  toolkit::Help Help;
  toolkit::TextInput FilterInput;
  std::chrono::milliseconds StatusMessageLifetime{1000};

  toolkit::Cmd SetItems(std::vector<ItemPtr> items);
  // This is a reference to the list's own vector; copy it to keep the items across a later change.
  const std::vector<ItemPtr>& Items() const { return items_; }
  // A position outside the full list is ignored.
  toolkit::Cmd SetItem(int index, ItemPtr item);
  // The index is clamped: -3 inserts at the front and 99 at the end.
  toolkit::Cmd InsertItem(int index, ItemPtr item);
  // An index outside the full list changes nothing. No command is returned, so under an applied
  // filter the matches are corrected in place.
  void RemoveItem(int index);
  void SetDelegate(std::shared_ptr<ItemDelegate> d);
  std::vector<ItemPtr> VisibleItems() const;
  // Null when no item is visible, so check before dereferencing.
  ItemPtr SelectedItem() const;
  // A position in the visible list: page 1 with 5 items per page and cursor 1 gives 6. Under a
  // filter use GlobalIndex to look into Items().
  int Index() const { return Paginator.Page * Paginator.PerPage + cursor_; }
  int GlobalIndex() const;
  int Cursor() const { return cursor_; }
  // Null when index lies outside the filtered items. The pointer is borrowed, so do not keep it
  // across a change of the filter.
  const std::vector<int>* MatchesForItem(int index) const;
  // Clamped to the visible list.
  void Select(int index);
  void ResetSelected() { Select(0); }
  void CursorUp();
  void CursorDown();
  void PrevPage() { Paginator.PrevPage(); }
  void NextPage() { Paginator.NextPage(); }
  FilterState filterState() const { return filterState_; }
  bool SettingFilter() const { return filterState_ == FilterState::Filtering; }
  bool IsFiltered() const { return filterState_ == FilterState::FilterApplied; }
  std::string FilterValue() const { return FilterInput.Value(); }
  // Unlike typing, this filters before it returns, so VisibleItems is current without running a
  // command.
  void SetFilterText(const std::string& text);
  void SetFilterState(FilterState s);
  void ResetFilter() { resetFiltering(); }
  void SetFilteringEnabled(bool on);
  bool FilteringEnabled() const { return filteringEnabled_; }
  // Each section takes rows from the items, so switching one on or off has to work out the page
  // size anew.
  void SetShowTitle(bool on) { showTitle_ = on; updatePagination(); }
  void SetShowFilter(bool on) { showFilter_ = on; updatePagination(); }
  void SetShowStatusBar(bool on) { showStatusBar_ = on; updatePagination(); }
  void SetShowPagination(bool on) { showPagination_ = on; updatePagination(); }
  void SetShowHelp(bool on) { showHelp_ = on; updatePagination(); }
  bool ShowTitle() const { return showTitle_; }
  bool ShowFilter() const { return showFilter_; }
  bool ShowStatusBar() const { return showStatusBar_; }
  bool ShowPagination() const { return showPagination_; }
  bool ShowHelp() const { return showHelp_; }
  void SetStatusBarItemName(std::string singular, std::string plural);
  std::pair<std::string, std::string> StatusBarItemName() const { return {itemNameSingular_, itemNamePlural_}; }
  void SetSize(int width, int height) { setSize(width, height); }
  void SetWidth(int width) { setSize(width, height_); }
  void SetHeight(int height) { setSize(width_, height); }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetSpinner(toolkit::SpinnerKind kind) { spinner_.Kind = std::move(kind); }
  toolkit::Cmd StartSpinner();
  // Only the flag changes; a tick already under way still arrives, and Update then answers it
  // without a new one, which ends the chain.
  void StopSpinner() { showSpinner_ = false; }
  toolkit::Cmd ToggleSpinner();
  toolkit::Cmd NewStatusMessage(std::string text);
  const std::string& StatusMessage() const { return statusMessage_; }
  // Covers ctrl+c too, and holds when the filter is reset later.
  void DisableQuitKeybindings();

  toolkit::Cmd Update(const toolkit::Msg& msg);
  std::string View() const;
  std::vector<toolkit::Binding> ShortHelp() const override;
  std::vector<std::vector<toolkit::Binding>> FullHelp() const override;

  friend Model New(std::vector<ItemPtr> items, std::shared_ptr<ItemDelegate> delegate, int width, int height);

 private:
  toolkit::Cmd filterItems();
  filteredItems runFilter() const;
  void updatePagination();
  void updateKeybindings();
  void setSize(int w, int h);
  void hideStatusMessage();
  void resetFiltering();
  int itemsOnPage() const;
  int perItem() const;
  toolkit::Cmd handleBrowsing(const toolkit::Msg& msg);
  toolkit::Cmd handleFiltering(const toolkit::Msg& msg);
  std::string titleView() const;
  std::string statusView() const;
  std::string paginationView() const;
  std::string populatedView() const;
  std::string helpView() const;

  bool showTitle_ = true, showFilter_ = true, showStatusBar_ = true, showPagination_ = true, showHelp_ = true;
  bool filteringEnabled_ = true;
  std::string itemNameSingular_ = "item", itemNamePlural_ = "items";
  bool disableQuitKeybindings_ = false;
  toolkit::Spinner spinner_;
  bool showSpinner_ = false;
  int width_ = 0, height_ = 0;
  // The row within the current page, not a position in the list; it means nothing without
  // Paginator.Page.
  int cursor_ = 0;
  FilterState filterState_ = FilterState::Unfiltered;
  std::string statusMessage_;
  uint64_t statusSeq_ = 0;
  // Typing "a" then "l" starts two passes. If the one for "a" ends last its result is dropped, and
  // the matches of "al" stay.
  uint64_t filterSeq_ = 0, appliedFilterSeq_ = 0;
  std::vector<ItemPtr> items_;
  filteredItems filteredItems_;
  bool hasFiltered_ = false;
  std::shared_ptr<ItemDelegate> delegate_;
};

Model New(std::vector<ItemPtr> items, std::shared_ptr<ItemDelegate> delegate, int width, int height);

// The standard delegate: a title line and, when shown, description lines below it.
struct DefaultItemStyles {
  toolkit::Style NormalTitle, NormalDesc, SelectedTitle, SelectedDesc, DimmedTitle, DimmedDesc, FilterMatch;
};
DefaultItemStyles NewDefaultItemStyles();

class DefaultDelegate : public ItemDelegate, public HelpDelegate {
 public:
  bool ShowDescription = true;
  DefaultItemStyles Styles = NewDefaultItemStyles();
  // Left empty, these make Update return an empty command and both help methods return empty
  // lists.
  std::function<toolkit::Cmd(const toolkit::Msg&, Model&)> UpdateFunc;
  std::function<std::vector<toolkit::Binding>()> ShortHelpFunc;
  std::function<std::vector<std::vector<toolkit::Binding>>()> FullHelpFunc;

  // Without descriptions the height is 1 whatever was set. With the default of 2, one description
  // line fits below the title and further lines are cut.
  int Height() const override { return ShowDescription ? height_ : 1; }
  // index, not item, is compared with the list's selection. At list width 0 nothing is drawn.
  void Render(std::string& out, const Model& list, int index, const Item& item) const override;
  int Spacing() const override { return spacing_; }
  toolkit::Cmd Update(const toolkit::Msg& msg, Model& list) override;
  // Only the number is stored. A list already using this delegate gets no notice, so set height
  // and spacing before handing it over.
  void SetHeight(int n) { height_ = n; }
  void SetSpacing(int n) { spacing_ = n; }
  std::vector<toolkit::Binding> ShortHelp() const override;
  std::vector<std::vector<toolkit::Binding>> FullHelp() const override;

 private:
  int height_ = 2, spacing_ = 1;
};

std::shared_ptr<DefaultDelegate> NewDefaultDelegate();

}  // namespace qorsa::modularlist

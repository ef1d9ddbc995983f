/*
 * Keeps a list of items with a cursor, pages, a text filter, a status line and help, and draws it
 * as stacked text. Update sends each message to the browsing or the filtering handler, depending
 * on the filter state, and returns commands the caller has to run. Filtering works on a snapshot
 * inside such a command, and its result comes back to Update as a numbered message, so a late
 * older result can be dropped. The cursor is held as a page plus a row on it; updatePagination
 * recomputes both from the height the other sections leave. Changes to items, state or size are
 * followed by updatePagination, updateKeybindings or both, as page counts and enabled keys are
 * derived from them.
 */
#include "exe/qorsa-cli/cmd/tui/custom_tui/components/ModularList/modularlist.h"

#include <algorithm>

#include <fmt/format.h>

#include "exe/qorsa-cli/cmd/tui/toolkit/fuzzy.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"

namespace qorsa::modularlist {

using namespace toolkit;

std::string String(FilterState s) {
  switch (s) {
    case FilterState::Unfiltered: return "unfiltered";
    case FilterState::Filtering: return "filtering";
    case FilterState::FilterApplied: return "filter applied";
  }
  return "";
}

std::vector<Rank> DefaultFilter(const std::string& term, const std::vector<std::string>& targets) {
  auto matches = FuzzyFind(term, targets);
  // Best score first; equal scores keep the order FuzzyFind gave them.
  std::stable_sort(matches.begin(), matches.end(), [](const FuzzyMatch& a, const FuzzyMatch& b) { return a.Score > b.Score; });
  std::vector<Rank> out;
  for (auto& m : matches) out.push_back({m.Index, std::move(m.MatchedIndexes)});
  return out;
}

// "esc" is bound to ClearFilter, CancelWhileFiltering and Quit, and "?" to both help bindings.
// Which of them acts depends on the enabled flags set by updateKeybindings and on the order of the
// checks in the handlers.
KeyMap DefaultKeyMap() {
  KeyMap k;
  k.CursorUp = Binding({"up", "k"}, "↑/k", "up");
  k.CursorDown = Binding({"down", "j"}, "↓/j", "down");
  k.NextPage = Binding({"right", "l", "pgdown", "f", "d"}, "→/l/pgdn", "next page");
  k.PrevPage = Binding({"left", "h", "pgup", "b", "u"}, "←/h/pgup", "prev page");
  k.GoToStart = Binding({"home", "g"}, "g/home", "go to start");
  k.GoToEnd = Binding({"end", "G"}, "G/end", "go to end");
  k.Filter = Binding({"/"}, "/", "filter");
  k.ClearFilter = Binding({"esc"}, "esc", "clear filter");
  k.CancelWhileFiltering = Binding({"esc"}, "esc", "cancel");
  k.AcceptWhileFiltering = Binding({"enter", "tab", "shift+tab", "ctrl+k", "up", "ctrl+j", "down"}, "enter", "apply filter");
  k.ShowFullHelp = Binding({"?"}, "?", "more");
  k.CloseFullHelp = Binding({"?"}, "?", "close help");
  k.Quit = Binding({"q", "esc"}, "q", "quit");
  k.ForceQuit = Binding({"ctrl+c"});
  return k;
}

Styles DefaultStyles() {
  Styles s;
  Color verySubdued = Color::Adaptive("#DDDADA", "#3C3C3C");
  Color subdued = Color::Adaptive("#9B9B9B", "#5C5C5C");
  s.TitleBar = Style().Padding(0, 0, 1, 2);
  s.Title = Style().Background("62").Foreground("230").Padding(0, 1);
  s.Spinner = Style().Foreground(Color::Adaptive("#8E8E8E", "#747373"));
  s.FilterPrompt = Style().Foreground(Color::Adaptive("#04B575", "#ECFD65"));
  s.FilterCursor = Style().Foreground(Color::Adaptive("#EE6FF8", "#EE6FF8"));
  s.DefaultFilterCharacterMatch = Style().Underline();
  s.StatusBar = Style().Foreground(Color::Adaptive("#A49FA5", "#777777")).Padding(0, 0, 1, 2);
  s.StatusEmpty = Style().Foreground(subdued);
  s.StatusBarActiveFilter = Style().Foreground(Color::Adaptive("#1a1a1a", "#dddddd"));
  s.StatusBarFilterCount = Style().Foreground(verySubdued);
  s.NoItems = Style().Foreground(Color::Adaptive("#909090", "#626262"));
  s.ArabicPagination = Style().Foreground(subdued);
  s.PaginationStyle = Style().PaddingLeft(2);
  s.HelpStyle = Style().Padding(1, 0, 0, 2);
  s.ActivePaginationDot = Style().Foreground(Color::Adaptive("#847A85", "#979797")).SetString("•");
  s.InactivePaginationDot = Style().Foreground(verySubdued).SetString("•");
  s.DividerDot = Style().Foreground(verySubdued).SetString(" • ");
  return s;
}

// Items, delegate and size must be in place before updatePagination, which measures with them;
// updateKeybindings comes last because it reads the page count.
Model New(std::vector<ItemPtr> items, std::shared_ptr<ItemDelegate> delegate, int width, int height) {
  Model m;
  m.spinner_.Kind = LineSpinner();
  m.spinner_.Look = m.Styles.Spinner;
  m.Paginator.type = Paginator::Dots;
  m.Paginator.ActiveDot = m.Styles.ActivePaginationDot.String();
  m.Paginator.InactiveDot = m.Styles.InactivePaginationDot.String();
  m.FilterInput.Prompt = "Filter: ";
  m.FilterInput.PromptStyle = m.Styles.FilterPrompt;
  m.FilterInput.CursorStyle = Style(m.Styles.FilterCursor).Reverse();
  m.FilterInput.CharLimit = 64;
  m.FilterInput.Focus();
  m.items_ = std::move(items);
  m.delegate_ = std::move(delegate);
  m.width_ = width;
  m.height_ = height;
  m.updatePagination();
  m.updateKeybindings();
  return m;
}

// ---- items ----

std::vector<ItemPtr> Model::VisibleItems() const {
  // In both filter states the rows come from filteredItems_, so they stay empty until there is a
  // result. Positions in the returned vector are what Index() and the delegate use; GlobalIndex
  // translates them to positions in items_.
  if (filterState_ != FilterState::Unfiltered) {
    std::vector<ItemPtr> out;
    for (const auto& f : filteredItems_) out.push_back(f.item);
    return out;
  }
  return items_;
}

Cmd Model::SetItems(std::vector<ItemPtr> items) {
  items_ = std::move(items);
  Cmd cmd;
  if (filterState_ != FilterState::Unfiltered) {
    // The old entries hold positions in the replaced items. Nothing is visible until the returned
    // command has run and its message has reached Update.
    filteredItems_.clear();
    hasFiltered_ = false;
    cmd = filterItems();
  }
  updatePagination();
  updateKeybindings();
  return cmd;
}

// An index out of range changes nothing and returns an empty command. Under a filter, the old
// entry stays visible until the new pass comes back.
Cmd Model::SetItem(int index, ItemPtr item) {
  if (index < 0 || index >= static_cast<int>(items_.size())) return {};
  items_[static_cast<size_t>(index)] = std::move(item);
  Cmd cmd;
  if (filterState_ != FilterState::Unfiltered) cmd = filterItems();
  updatePagination();
  return cmd;
}

Cmd Model::InsertItem(int index, ItemPtr item) {
  // A negative index inserts at the front, one past the end appends.
  index = std::clamp(index, 0, static_cast<int>(items_.size()));
  items_.insert(items_.begin() + index, std::move(item));
  Cmd cmd;
  if (filterState_ != FilterState::Unfiltered) cmd = filterItems();
  updatePagination();
  updateKeybindings();
  return cmd;
}

void Model::RemoveItem(int index) {
  if (index < 0 || index >= static_cast<int>(items_.size())) return;
  items_.erase(items_.begin() + index);
  if (filterState_ != FilterState::Unfiltered) {
    // The filtered entry of that item goes, and the entries behind it move up one place.
    filteredItems_.erase(std::remove_if(filteredItems_.begin(), filteredItems_.end(),
                                        [&](const filteredItem& f) { return f.index == index; }),
                         filteredItems_.end());
    // Removing item 2 from entries {0, 2, 5} leaves {0, 4}; no new pass is needed.
    for (auto& f : filteredItems_)
      if (f.index > index) --f.index;
    // A filter whose last match is gone is dropped, which brings the remaining items back.
    if (filteredItems_.empty()) resetFiltering();
  }
  updatePagination();
}

void Model::SetDelegate(std::shared_ptr<ItemDelegate> d) {
  delegate_ = std::move(d);
  updatePagination();
}

ItemPtr Model::SelectedItem() const {
  int i = Index();
  auto items = VisibleItems();
  // An empty list has no selected item, which is reported as null.
  if (i < 0 || i >= static_cast<int>(items.size())) return nullptr;
  return items[static_cast<size_t>(i)];
}

// The cursor's position in items_ rather than among the visible rows: with filtered entries for
// items 4 and 7, row 1 gives 7. A row without an entry is returned unchanged, so the result still
// needs a range check against items_.
int Model::GlobalIndex() const {
  int i = Index();
  if (!hasFiltered_ || i < 0 || i >= static_cast<int>(filteredItems_.size())) return i;
  return filteredItems_[static_cast<size_t>(i)].index;
}

// The pointer refers into filteredItems_ and is good only until the entries change. Null means
// there is no entry for that row.
const std::vector<int>* Model::MatchesForItem(int index) const {
  if (!hasFiltered_ || index < 0 || index >= static_cast<int>(filteredItems_.size())) return nullptr;
  return &filteredItems_[static_cast<size_t>(index)].matches;
}

void Model::Select(int index) {
  int n = static_cast<int>(VisibleItems().size());
  // An empty list selects 0. With 5 items per page, index 7 becomes page 1, row 2.
  index = std::clamp(index, 0, std::max(0, n - 1));
  int per = std::max(1, Paginator.PerPage);
  Paginator.Page = index / per;
  cursor_ = index % per;
}

int Model::perItem() const {
  if (!delegate_) return 1;
  // At least one line, since updatePagination divides by it.
  return std::max(1, delegate_->Height() + delegate_->Spacing());
}

int Model::itemsOnPage() const {
  int n = static_cast<int>(VisibleItems().size());
  if (n == 0) return 0;
  return Paginator.ItemsOnPage(n);
}

void Model::CursorUp() {
  // cursor_ is a row on the current page, so -1 means the cursor left the page at its top.
  --cursor_;
  if (cursor_ >= 0) return;
  if (Paginator.OnFirstPage()) {
    if (InfiniteScrolling) {
      Paginator.Page = Paginator.TotalPages - 1;
      // Read after the page has changed, because the last page may hold fewer rows than the
      // others.
      cursor_ = std::max(0, itemsOnPage() - 1);
    } else {
      cursor_ = 0;
    }
    return;
  }
  Paginator.PrevPage();
  cursor_ = std::max(0, itemsOnPage() - 1);
}

void Model::CursorDown() {
  int n = itemsOnPage();
  ++cursor_;
  if (cursor_ < n) return;
  if (!Paginator.OnLastPage()) {
    Paginator.NextPage();
    cursor_ = 0;
    return;
  }
  // More than one past the last row: on an empty page the cursor goes from 0 to 1 while n is 0,
  // and is put back to 0.
  if (cursor_ > n) {
    cursor_ = 0;
    return;
  }
  // Here cursor_ equals n, so the cursor stays on the last row unless scrolling wraps round.
  cursor_ = std::max(0, n - 1);
  if (InfiniteScrolling) {
    Paginator.Page = 0;
    cursor_ = 0;
  }
}

// ---- filtering ----

filteredItems Model::runFilter() const {
  filteredItems out;
  std::string term = FilterInput.Value();
  // Without a term, or in the Unfiltered state, all items pass in their own order with no matched
  // characters.
  if (term.empty() || filterState_ == FilterState::Unfiltered) {
    for (size_t i = 0; i < items_.size(); ++i) out.push_back({static_cast<int>(i), items_[i], {}});
    return out;
  }
  std::vector<std::string> targets;
  // Items are dereferenced unchecked, so none in the list may be null.
  for (const auto& it : items_) targets.push_back(it->FilterValue());
  for (auto& r : Filter(term, targets)) {
    // Filter is a function that can be replaced, so its indexes are checked before use. The order
    // it returns is the order shown.
    if (r.Index < 0 || r.Index >= static_cast<int>(items_.size())) continue;
    out.push_back({r.Index, items_[static_cast<size_t>(r.Index)], std::move(r.MatchedIndexes)});
  }
  return out;
}

Cmd Model::filterItems() {
  // A snapshot: the pass never touches the list itself.
  Model snapshot;
  // These four fields are all that runFilter reads; one it comes to read later has to be copied
  // here too.
  snapshot.items_ = items_;
  snapshot.FilterInput.SetValue(FilterInput.Value());
  snapshot.filterState_ = filterState_;
  snapshot.Filter = Filter;
  // Numbers the passes so that Update can tell an old result from a newer one. The shared_ptr
  // below lets copies of the command share one snapshot.
  uint64_t seq = ++filterSeq_;
  return [snapshot = std::make_shared<Model>(std::move(snapshot)), seq] {
    return Msg(FilterMatchesMsg{snapshot->runFilter(), seq});
  };
}

void Model::hideStatusMessage() {
  statusMessage_.clear();
  ++statusSeq_;  // a wait still running finds itself superseded
}

void Model::resetFiltering() {
  if (filterState_ == FilterState::Unfiltered) return;
  // The state changes first because updatePagination and updateKeybindings below read it. The
  // cursor keeps its position, not its item: visible row 1 becomes item 1 of the full list.
  filterState_ = FilterState::Unfiltered;
  FilterInput.Reset();
  FilterInput.CursorStart();
  filteredItems_.clear();
  hasFiltered_ = false;
  updatePagination();
  updateKeybindings();
}

// Filters at once, without a command, so the result is in place on return.
void Model::SetFilterText(const std::string& text) {
  // Set before runFilter, which would let all items through in the Unfiltered state.
  filterState_ = FilterState::Filtering;
  FilterInput.SetValue(text);
  filteredItems_ = runFilter();
  hasFiltered_ = true;
  // Takes a number above those of passes still running, so their late results are dropped in
  // Update.
  appliedFilterSeq_ = ++filterSeq_;
  filterState_ = FilterState::FilterApplied;
  Paginator.Page = 0;
  cursor_ = 0;
  FilterInput.CursorEnd();
  updatePagination();
  updateKeybindings();
}

// Changes the state and returns to the top without running a pass; the filtered entries stay as
// they were.
void Model::SetFilterState(FilterState s) {
  Paginator.Page = 0;
  cursor_ = 0;
  filterState_ = s;
  FilterInput.CursorEnd();
  FilterInput.Focus();
  updateKeybindings();
}

void Model::SetFilteringEnabled(bool on) {
  filteringEnabled_ = on;
  if (!on) resetFiltering();
  // Needed even after resetFiltering, which returns early when no filter is set.
  updateKeybindings();
}

void Model::SetStatusBarItemName(std::string singular, std::string plural) {
  itemNameSingular_ = std::move(singular);
  itemNamePlural_ = std::move(plural);
}

void Model::setSize(int w, int h) {
  // The prompt is measured in the Title style: "Filter: " has 8 columns and the default padding
  // adds 2, so at width 80 the input gets 70 less the spinner's width.
  int promptWidth = StringWidth(Styles.Title.Render(FilterInput.Prompt));
  width_ = w;
  height_ = h;
  // Set before updatePagination, which measures the help's height.
  Help.Width = w;
  FilterInput.Width = w - promptWidth - StringWidth(spinner_.View());
  updatePagination();
  updateKeybindings();
}

// The returned command has to be run for the spinner to turn.
Cmd Model::StartSpinner() {
  showSpinner_ = true;
  return spinner_.Tick();
}

Cmd Model::ToggleSpinner() {
  if (showSpinner_) {
    StopSpinner();
    return {};
  }
  return StartSpinner();
}

Cmd Model::NewStatusMessage(std::string text) {
  statusMessage_ = std::move(text);
  // If message 3 is replaced by message 4, the timer of 3 finds another number in Update and
  // leaves the newer text alone.
  uint64_t seq = ++statusSeq_;
  return Tick(StatusMessageLifetime, [seq] { return Msg(statusMessageTimeoutMsg{seq}); });
}

void Model::DisableQuitKeybindings() {
  // The flag keeps updateKeybindings from turning Quit on again. It does not touch ForceQuit, so
  // that one needs no flag.
  disableQuitKeybindings_ = true;
  KeyMap.Quit.SetEnabled(false);
  KeyMap.ForceQuit.SetEnabled(false);
}

// ---- pages and bindings ----

void Model::updatePagination() {
  // Taken before PerPage changes, so the cursor stays on the same item: index 12 is page 2, row 2
  // at 5 per page and page 1, row 2 at 10.
  int index = Index();
  int avail = height_;
  // The conditions here and below must match those in View, or the page size won't fit the space
  // View gives the items.
  if (showTitle_ || (showFilter_ && filteringEnabled_)) avail -= toolkit::Height(titleView());
  if (showStatusBar_) avail -= toolkit::Height(statusView());
  if (showPagination_) avail -= toolkit::Height(paginationView());
  if (showHelp_) avail -= toolkit::Height(helpView());
  // 20 free lines at 3 lines per item make 6 items. At least one is kept, however small the
  // window, since the page is found by dividing by it.
  Paginator.PerPage = std::max(1, avail / perItem());
  int n = static_cast<int>(VisibleItems().size());
  Paginator.SetTotalPages(n);
  Paginator.Page = index / Paginator.PerPage;
  cursor_ = index % Paginator.PerPage;
  // Fewer items can leave the page past the last one. The row is not adjusted here; handleBrowsing
  // limits it.
  if (Paginator.Page >= Paginator.TotalPages - 1) Paginator.Page = std::max(0, Paginator.TotalPages - 1);
}

void Model::updateKeybindings() {
  modularlist::KeyMap& k = this->KeyMap;
  // While the filter is typed, letters such as "j" or "q" belong to the text, so the bindings that
  // use them are off.
  if (filterState_ == FilterState::Filtering) {
    for (Binding* b : std::initializer_list<Binding*>{&k.CursorUp, &k.CursorDown, &k.NextPage, &k.PrevPage, &k.GoToStart, &k.GoToEnd, &k.Filter,
                       &k.ClearFilter, &k.Quit, &k.ShowFullHelp, &k.CloseFullHelp})
      b->SetEnabled(false);
    k.CancelWhileFiltering.SetEnabled(true);
    // An empty filter can be cancelled but not applied.
    k.AcceptWhileFiltering.SetEnabled(!FilterInput.Value().empty());
    return;
  }
  // Counts the full list, so the cursor keys stay on even when an applied filter shows nothing.
  bool hasItems = !items_.empty();
  k.CursorUp.SetEnabled(hasItems);
  k.CursorDown.SetEnabled(hasItems);
  k.GoToStart.SetEnabled(hasItems);
  k.GoToEnd.SetEnabled(hasItems);
  bool pages = Paginator.TotalPages > 1;
  k.NextPage.SetEnabled(pages);
  k.PrevPage.SetEnabled(pages);
  k.Filter.SetEnabled(filteringEnabled_ && hasItems);
  k.ClearFilter.SetEnabled(filterState_ == FilterState::FilterApplied);
  k.CancelWhileFiltering.SetEnabled(false);
  k.AcceptWhileFiltering.SetEnabled(false);
  k.Quit.SetEnabled(!disableQuitKeybindings_);
  if (Help.ShowAll) {
    k.ShowFullHelp.SetEnabled(true);
    k.CloseFullHelp.SetEnabled(true);
  } else {
    // Probe with both on, as the full help would count them.
    k.ShowFullHelp.SetEnabled(true);
    k.CloseFullHelp.SetEnabled(true);
    // FullHelp also calls the delegate and AdditionalFullHelpKeys, so those functions run during
    // this update and must not call back into it.
    int enabled = 0;
    for (const auto& g : FullHelp())
      for (const auto& b : g) enabled += b.Enabled();
    // The two help bindings themselves are in the count; more than one other means there is
    // something to show.
    bool minHelp = enabled - 1 > 1;
    // With 3 enabled bindings, 3 - 1 > 1 holds and the help keys stay on; with 2 they go off.
    k.ShowFullHelp.SetEnabled(minHelp);
    k.CloseFullHelp.SetEnabled(minHelp);
  }
}

// ---- update ----

Cmd Model::Update(const Msg& msg) {
  // ForceQuit is tested before the state is looked at, so it works while a filter is being typed
  // too. Apart from that and filter results, messages go on to the handler of the current state.
  Cmd spinnerCmd;
  if (auto* k = As<KeyMsg>(msg)) {
    if (KeyMap.ForceQuit.Matches(*k)) return Quit();
  } else if (auto* f = As<FilterMatchesMsg>(msg)) {
    // After result 5 has been applied, a late result 4 is ignored.
    if (f->seq >= appliedFilterSeq_) {
      filteredItems_ = f->items;
      hasFiltered_ = true;
      appliedFilterSeq_ = f->seq;
    }
    return {};
  } else if (As<SpinnerTickMsg>(msg)) {
    Cmd next = spinner_.Update(msg);
    // Once the spinner is hidden its next tick is not passed on, which ends the chain of ticks
    // until StartSpinner begins a new one.
    if (showSpinner_) spinnerCmd = next;
  } else if (auto* t = As<statusMessageTimeoutMsg>(msg)) {
    if (t->seq == statusSeq_) hideStatusMessage();
  }
  Cmd handler = filterState_ == FilterState::Filtering ? handleFiltering(msg) : handleBrowsing(msg);
  return Batch({spinnerCmd, handler});
}

Cmd Model::handleBrowsing(const Msg& msg) {
  int n = static_cast<int>(VisibleItems().size());
  if (auto* k = As<KeyMsg>(msg)) {
    // Tested before Quit because "esc" is bound to both: with a filter applied, the key clears it
    // and does not also quit.
    if (KeyMap.ClearFilter.Matches(*k)) {
      resetFiltering();
    } else if (KeyMap.Quit.Matches(*k)) {
      return Quit();
    } else if (KeyMap.CursorUp.Matches(*k)) {
      CursorUp();
    } else if (KeyMap.CursorDown.Matches(*k)) {
      CursorDown();
    } else if (KeyMap.PrevPage.Matches(*k)) {
      // Paging keeps the row; the check at the end pulls it back if the new page is shorter.
      Paginator.PrevPage();
    } else if (KeyMap.NextPage.Matches(*k)) {
      Paginator.NextPage();
    } else if (KeyMap.GoToStart.Matches(*k)) {
      Paginator.Page = 0;
      cursor_ = 0;
    } else if (KeyMap.GoToEnd.Matches(*k)) {
      Paginator.Page = Paginator.TotalPages - 1;
      cursor_ = std::max(0, Paginator.ItemsOnPage(n) - 1);  // never -1, even for no items
    } else if (KeyMap.Filter.Matches(*k)) {
      hideStatusMessage();
      // With no text yet, all items are shown at once without a pass. With text left from an
      // applied filter, its matches stay and the text can be edited further.
      if (FilterInput.Value().empty()) {
        filteredItems_.clear();
        for (size_t i = 0; i < items_.size(); ++i) filteredItems_.push_back({static_cast<int>(i), items_[i], {}});
        hasFiltered_ = true;
      }
      Paginator.Page = 0;
      cursor_ = 0;
      filterState_ = FilterState::Filtering;
      FilterInput.CursorEnd();
      FilterInput.Focus();
      updateKeybindings();
      // Returns here so that the key that opened the filter does not reach the delegate as well.
      return {};
    } else if (KeyMap.ShowFullHelp.Matches(*k) || KeyMap.CloseFullHelp.Matches(*k)) {
      Help.ShowAll = !Help.ShowAll;
      // The full and the short help can differ in height, which changes how many items fit.
      updatePagination();
    }
  }
  // The delegate sees the message after the list has acted on it, and may change the list. The row
  // is therefore checked last.
  Cmd cmd = delegate_ ? delegate_->Update(msg, *this) : Cmd();
  int onPage = itemsOnPage();
  // From row 4, moving to a page of 3 items puts the cursor on row 2.
  if (cursor_ > onPage - 1) cursor_ = std::max(0, onPage - 1);
  return cmd;
}

Cmd Model::handleFiltering(const Msg& msg) {
  if (auto* k = As<KeyMsg>(msg)) {
    if (KeyMap.CancelWhileFiltering.Matches(*k)) {
      resetFiltering();
      KeyMap.Filter.SetEnabled(true);
      KeyMap.ClearFilter.SetEnabled(false);
    } else if (KeyMap.AcceptWhileFiltering.Matches(*k)) {
      hideStatusMessage();
      if (!items_.empty()) {
        // Applying a filter that matched nothing clears it instead of leaving an empty list.
        if (VisibleItems().empty()) {
          resetFiltering();
        } else {
          FilterInput.Blur();
          filterState_ = FilterState::FilterApplied;
          updateKeybindings();
          if (FilterInput.Value().empty()) resetFiltering();
        }
      }
    }
  }
  // Read after the key was handled, so text cleared by cancelling does not count as an edit and
  // starts no pass.
  std::string before = FilterInput.Value();
  Cmd inputCmd = FilterInput.Update(msg);
  Cmd pass;
  if (FilterInput.Value() != before) {
    pass = filterItems();
    KeyMap.AcceptWhileFiltering.SetEnabled(!FilterInput.Value().empty());
  }
  updatePagination();
  return Batch({inputCmd, pass});
}

// ---- views ----

std::string Model::titleView() const {
  std::string view;
  Style bar = Styles.TitleBar;
  std::string spin = spinner_.View();
  int s = StringWidth(spin);
  // The spinner goes into the bar's left padding if it fits with a space after it. With padding 2
  // and a spinner one column wide, 2 >= 1 + 1 holds; the padding drops to 0 and the title does not
  // move.
  bool left = showSpinner_ && bar.GetPaddingLeft() >= s + 1;
  if (showFilter_ && filterState_ == FilterState::Filtering) {
    view += FilterInput.View();
  } else if (showTitle_) {
    if (left) {
      view += spin + " ";
      bar.PaddingLeft(bar.GetPaddingLeft() - s - 1);
    }
    view += Styles.Title.Render(Title);
    if (filterState_ != FilterState::Filtering) {
      view += "  " + statusMessage_;
      view = Truncate(view, width_ - s, "…");
    }
  }
  if (showSpinner_ && !left) {
    // Otherwise the spinner goes to the right edge: at width 80, with a bar of 30 and a spinner of
    // 3, 47 spaces come before it. It is left out where there is no room.
    int free = width_ - StringWidth(bar.Render(view));
    if (free > s) view += std::string(static_cast<size_t>(free - s), ' ') + spin;
  }
  if (!view.empty()) view = bar.Render(view);
  return view;
}

std::string Model::statusView() const {
  int visible = static_cast<int>(VisibleItems().size());
  int total = static_cast<int>(items_.size());
  // Chosen by the visible count, so zero takes the plural.
  std::string name = visible == 1 ? itemNameSingular_ : itemNamePlural_;
  std::string count = fmt::format("{} {}", visible, name);
  std::string status;
  if (filterState_ == FilterState::Filtering) {
    status = visible == 0 ? Styles.StatusEmpty.Render("Nothing matched") : count;
  } else if (total == 0) {
    status = Styles.StatusEmpty.Render("No " + itemNamePlural_);
  } else {
    if (filterState_ == FilterState::FilterApplied) {
      std::string f = FilterInput.Value();
      // Surrounding blanks are trimmed for display only; text made of blanks alone shows as empty
      // quotes.
      size_t a = f.find_first_not_of(" \t\n");
      size_t b = f.find_last_not_of(" \t\n");
      f = a == std::string::npos ? "" : f.substr(a, b - a + 1);
      status += "“" + Truncate(f, 10, "…") + "” ";
    }
    status += count;
  }
  // With 12 items and 3 visible, "9 filtered" is added.
  if (total - visible > 0) {
    status += Styles.DividerDot.String();
    status += Styles.StatusBarFilterCount.Render(fmt::format("{} filtered", total - visible));
  }
  return Styles.StatusBar.Render(status);
}

std::string Model::paginationView() const {
  if (Paginator.TotalPages < 2) return "";
  std::string s = Paginator.View();
  if (StringWidth(s) > width_) {
    // A copy is switched to numbers, so the list's own paginator keeps its dots for when they fit
    // again.
    toolkit::Paginator arabic = Paginator;
    arabic.type = Paginator::Arabic;
    s = Styles.ArabicPagination.Render(arabic.View());
  }
  Style style = Styles.PaginationStyle;
  // Rows without spacing would otherwise run straight into the pagination.
  if (delegate_ && delegate_->Spacing() == 0 && style.GetMarginTop() == 0) style.MarginTop(1);
  return style.Render(s);
}

std::string Model::populatedView() const {
  auto items = VisibleItems();
  if (items.empty()) {
    // Left blank because statusView already reports that nothing matched.
    if (filterState_ == FilterState::Filtering) return "";
    return Styles.NoItems.Render("No " + itemNamePlural_ + ".");
  }
  std::string out;
  auto [start, end] = Paginator.SliceBounds(static_cast<int>(items.size()));
  int spacing = delegate_ ? delegate_->Spacing() : 0;
  for (int i = start; i < end; ++i) {
    if (delegate_) delegate_->Render(out, *this, i, *items[static_cast<size_t>(i)]);
    // A spacing of 1 gives two newlines, hence one blank line between rows; the last row gets
    // none.
    if (i != end - 1) out += std::string(static_cast<size_t>(spacing + 1), '\n');
  }
  int onPage = end - start;
  if (onPage < Paginator.PerPage) {
    // Fills a short page so that the sections below keep their place: 3 of 5 items at 3 lines each
    // add 6 newlines.
    int pad = (Paginator.PerPage - onPage) * perItem();
    out += std::string(static_cast<size_t>(std::max(pad, 0)), '\n');
  }
  return out;
}

std::string Model::helpView() const { return Styles.HelpStyle.Render(Help.View(*this)); }

std::string Model::View() const {
  std::vector<std::string> sections;
  int avail = height_;
  if (showTitle_ || (showFilter_ && filteringEnabled_)) {
    std::string v = titleView();
    sections.push_back(v);
    avail -= toolkit::Height(v);
  }
  if (showStatusBar_) {
    std::string v = statusView();
    sections.push_back(v);
    avail -= toolkit::Height(v);
  }
  std::string pagination, help;
  if (showPagination_) {
    pagination = paginationView();
    avail -= toolkit::Height(pagination);
  }
  if (showHelp_) {
    help = helpView();
    avail -= toolkit::Height(help);
  }
  // The items get what the other sections leave, so pagination and help are rendered and measured
  // first although they are placed below.
  sections.push_back(Style().Height(avail).Render(populatedView()));
  if (showPagination_) sections.push_back(pagination);
  if (showHelp_) sections.push_back(help);
  return JoinVertical(Left, sections);
}

std::vector<Binding> Model::ShortHelp() const {
  std::vector<Binding> kb = {KeyMap.CursorUp, KeyMap.CursorDown};
  bool filtering = filterState_ == FilterState::Filtering;
  // The delegate's help is optional: the cast gives null for a missing delegate or one without
  // help, and nothing is added.
  if (!filtering)
    if (auto* h = dynamic_cast<const HelpDelegate*>(delegate_.get()))
      for (auto& b : h->ShortHelp()) kb.push_back(b);
  for (const Binding* b : std::initializer_list<const Binding*>{&KeyMap.Filter, &KeyMap.ClearFilter, &KeyMap.AcceptWhileFiltering, &KeyMap.CancelWhileFiltering})
    kb.push_back(*b);
  if (!filtering && AdditionalShortHelpKeys)
    for (auto& b : AdditionalShortHelpKeys()) kb.push_back(b);
  kb.push_back(KeyMap.Quit);
  kb.push_back(KeyMap.ShowFullHelp);
  return kb;
}

// Disabled bindings are included as well, and updateKeybindings counts the enabled ones to decide
// whether the help keys are on. The delegate's and the additional keys are left out while a filter
// is typed.
std::vector<std::vector<Binding>> Model::FullHelp() const {
  std::vector<std::vector<Binding>> groups;
  groups.push_back({KeyMap.CursorUp, KeyMap.CursorDown, KeyMap.NextPage, KeyMap.PrevPage, KeyMap.GoToStart, KeyMap.GoToEnd});
  bool filtering = filterState_ == FilterState::Filtering;
  if (!filtering)
    if (auto* h = dynamic_cast<const HelpDelegate*>(delegate_.get()))
      for (auto& g : h->FullHelp()) groups.push_back(g);
  std::vector<Binding> filter = {KeyMap.Filter, KeyMap.ClearFilter, KeyMap.AcceptWhileFiltering, KeyMap.CancelWhileFiltering};
  if (!filtering && AdditionalFullHelpKeys)
    for (auto& b : AdditionalFullHelpKeys()) filter.push_back(b);
  groups.push_back(filter);
  groups.push_back({KeyMap.Quit, KeyMap.CloseFullHelp});
  return groups;
}

}  // namespace qorsa::modularlist

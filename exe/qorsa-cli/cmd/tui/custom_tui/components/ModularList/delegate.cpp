/*
 * Draws one row of the list: a title, optionally followed by a description, styled by the list's
 * filter state and cursor. Render cuts the texts to the list's width, asks the list which
 * characters the filter matched, and appends the styled row to the caller's string. Key handling
 * and help entries are left to optional functions, which yield empty results when unset.
 */
#include <algorithm>

#include "exe/qorsa-cli/cmd/tui/custom_tui/components/ModularList/modularlist.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"

namespace qorsa::modularlist {

using namespace toolkit;

DefaultItemStyles NewDefaultItemStyles() {
  DefaultItemStyles s;
  s.NormalTitle = Style().Foreground(Color::Adaptive("#1a1a1a", "#dddddd")).Padding(0, 0, 0, 2);
  s.NormalDesc = Style(s.NormalTitle).Foreground(Color::Adaptive("#A49FA5", "#777777"));
  // The left border takes one column and the padding one more, which equals the normal style's
  // padding of two, so the text stays in its column when a row is selected. Render measures the
  // text width from NormalTitle alone and relies on this.
  s.SelectedTitle = Style()
                        .SetBorder(NormalBorder(), false, false, false, true)
                        .BorderForeground(Color::Adaptive("#F793FF", "#AD58B4"))
                        .Foreground(Color::Adaptive("#EE6FF8", "#EE6FF8"))
                        .Padding(0, 0, 0, 1);
  s.SelectedDesc = Style(s.SelectedTitle).Foreground(Color::Adaptive("#F793FF", "#AD58B4"));
  s.DimmedTitle = Style().Foreground(Color::Adaptive("#A49FA5", "#777777")).Padding(0, 0, 0, 2);
  s.DimmedDesc = Style(s.DimmedTitle).Foreground(Color::Adaptive("#C2B8C2", "#4D4D4D"));
  s.FilterMatch = Style().Underline();
  return s;
}

std::shared_ptr<DefaultDelegate> NewDefaultDelegate() { return std::make_shared<DefaultDelegate>(); }

namespace {

// The title with the characters at the matched positions in one style and the rest in another.
std::string Highlight(const std::string& title, const std::vector<int>& matches, const Style& unmatched,
                      const Style& matched) {
  // Characters of the same kind are gathered in a run and rendered together: "abcd" with matches
  // {1, 2} gives "a", "bc", "d". Positions count code points, not bytes.
  std::string out, run;
  bool runMatched = false;
  int i = 0;
  auto flush = [&] {
    if (!run.empty()) out += (runMatched ? matched : unmatched).Render(run);
    run.clear();
  };
  for (char32_t r : Runes(title)) {
    bool m = std::find(matches.begin(), matches.end(), i) != matches.end();
    if (m != runMatched) {
      flush();
      runMatched = m;
    }
    run += EncodeRune(r);
    ++i;
  }
  // The last run has no change of kind after it to flush it.
  flush();
  return out;
}

}  // namespace

void DefaultDelegate::Render(std::string& out, const Model& list, int index, const Item& item) const {
  if (list.Width() <= 0) return;
  std::string title = item.Title(), desc = item.Description();
  // At width 40 with the default padding of 2 on the left and 0 on the right, 38 columns remain.
  int textWidth = list.Width() - Styles.NormalTitle.GetPaddingLeft() - Styles.NormalTitle.GetPaddingRight();
  title = Truncate(title, textWidth, "…");
  if (ShowDescription) {
    std::vector<std::string> lines;
    for (auto& l : Lines(desc)) {
      // The title takes one line of the height, so a height of 2 leaves one line of description.
      if (static_cast<int>(lines.size()) >= std::max(height_ - 1, 0)) break;
      lines.push_back(Truncate(l, textWidth, "…"));
    }
    desc = JoinLines(lines);
  }
  bool selected = index == list.Index();
  bool emptyFilter = list.filterState() == FilterState::Filtering && list.FilterValue().empty();
  bool filtered = list.filterState() == FilterState::Filtering || list.filterState() == FilterState::FilterApplied;
  std::vector<int> matches;
  // Looked up by position among the visible items, not in the full list.
  if (filtered)
    if (auto* m = list.MatchesForItem(index)) matches = *m;
  if (emptyFilter) {
    title = Styles.DimmedTitle.Render(title);
    desc = Styles.DimmedDesc.Render(desc);
  } else {
    // No row is drawn as selected while the filter is being typed.
    bool drawSelected = selected && list.filterState() != FilterState::Filtering;
    const Style& titleStyle = drawSelected ? Styles.SelectedTitle : Styles.NormalTitle;
    const Style& descStyle = drawSelected ? Styles.SelectedDesc : Styles.NormalDesc;
    if (filtered) {
      // Only the pieces are styled here; titleStyle.Render below puts padding and border around
      // the joined title once.
      Style unmatched = Style(titleStyle).Inline();
      Style matched = Style(unmatched).Inherit(Styles.FilterMatch);
      title = Highlight(title, matches, unmatched, matched);
    }
    title = titleStyle.Render(title);
    desc = descStyle.Render(desc);
  }
  // No newline ends the row, as the list puts its own separators between rows.
  out += ShowDescription ? title + "\n" + desc : title;
}

Cmd DefaultDelegate::Update(const Msg& msg, Model& list) { return UpdateFunc ? UpdateFunc(msg, list) : Cmd(); }

std::vector<Binding> DefaultDelegate::ShortHelp() const { return ShortHelpFunc ? ShortHelpFunc() : std::vector<Binding>{}; }

std::vector<std::vector<Binding>> DefaultDelegate::FullHelp() const {
  return FullHelpFunc ? FullHelpFunc() : std::vector<std::vector<Binding>>{};
}

}  // namespace qorsa::modularlist

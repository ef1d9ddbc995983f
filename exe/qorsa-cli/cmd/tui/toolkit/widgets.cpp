/*
 * Implements small components that hold their own state, change it through method calls or
 * messages, and draw themselves as strings. The spinner drives itself: Tick returns a delayed
 * command, its message comes back to Update, and Update returns the next Tick. The text input
 * stores code points rather than bytes, so its cursor and character limit count characters, and it
 * encodes to UTF-8 only for output.
 */
#include "exe/qorsa-cli/cmd/tui/toolkit/widgets.h"

#include <atomic>
#include <cmath>

#include <fmt/printf.h>

#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"

namespace qorsa::toolkit {

void Paginator::SetTotalPages(int items) {
  if (items < 1) {
    TotalPages = 1;
    return;
  }
  // A PerPage below 1 counts as 1, which avoids dividing by zero. The division rounds up: 7 items
  // at 3 a page give (7 + 2) / 3 = 3.
  int per = std::max(PerPage, 1);
  TotalPages = (items + per - 1) / per;
}

int Paginator::ItemsOnPage(int items) const {
  if (items < 1) return 0;
  auto [start, end] = SliceBounds(items);
  return end - start;
}

// Both ends are clamped to items: page 2 at 3 a page of 7 items is [6, 7), and a page past the end
// gives an empty range.
std::pair<int, int> Paginator::SliceBounds(int items) const {
  int per = std::max(PerPage, 1);
  int start = std::min(Page * per, items);
  int end = std::min(Page * per + per, items);
  return {start, end};
}

void Paginator::PrevPage() {
  if (Page > 0) --Page;
}

void Paginator::NextPage() {
  if (!OnLastPage()) ++Page;
}

std::string Paginator::View() const {
  if (type == Dots) {
    std::string out;
    for (int i = 0; i < TotalPages; ++i) out += i == Page ? ActiveDot : InactiveDot;
    return out;
  }
  // Page counts from zero, so it is shown plus one. A replaced ArabicFormat must take two
  // integers, page then total.
  return fmt::sprintf(ArabicFormat, Page + 1, TotalPages);
}

SpinnerKind LineSpinner() { return {{"|", "/", "-", "\\"}, std::chrono::milliseconds(100)}; }
SpinnerKind DotSpinner() {
  return {{"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "}, std::chrono::milliseconds(100)};
}

namespace {
std::atomic<int> gSpinnerIDs{0};
}

// Ids start at 1, so a default SpinnerTickMsg, with id 0, matches no spinner.
Spinner::Spinner() : id_(++gSpinnerIDs) {}

Cmd Spinner::Tick() const {
  // The id and tag are copied now, so the message still carries the tag of this moment when the
  // delay is over.
  SpinnerTickMsg m{id_, tag_};
  return toolkit::Tick(Kind.Interval, [m] { return Msg(m); });
}

Cmd Spinner::Update(const Msg& msg) {
  auto* t = As<SpinnerTickMsg>(msg);
  // A tick of another spinner, or an older chain of this one, changes nothing.
  if (!t || t->id != id_ || t->tag != tag_) return {};
  if (!Kind.Frames.empty()) frame_ = (frame_ + 1) % Kind.Frames.size();
  // The tag must change before Tick copies it. Messages already under way then carry an old tag
  // and are dropped, so a second Tick call cannot double the speed.
  ++tag_;
  return Tick();
}

std::string Spinner::View() const {
  if (Kind.Frames.empty()) return "";
  // Kind can be replaced by one with fewer frames at any time: frame 7 of eight becomes 3 of four.
  return Look.Render(Kind.Frames[frame_ % Kind.Frames.size()]);
}

TextInput::TextInput() { CursorStyle.Reverse(); }

std::string TextInput::Value() const {
  std::string out;
  for (char32_t r : value_) out += EncodeRune(r);
  return out;
}

void TextInput::SetValue(const std::string& v) {
  value_ = Runes(v);
  if (CharLimit > 0 && static_cast<int>(value_.size()) > CharLimit) value_.resize(static_cast<size_t>(CharLimit));
  // Comes after the cut, because SetCursor clamps to the current length.
  SetCursor(static_cast<int>(value_.size()));
}

void TextInput::SetCursor(int pos) { pos_ = std::clamp(pos, 0, static_cast<int>(value_.size())); }

Cmd TextInput::Update(const Msg& msg) {
  auto* k = As<KeyMsg>(msg);
  if (!focus_ || !k) return {};
  const std::string& n = k->name;
  // Makes a fresh iterator at each use, since erase and insert invalidate older ones.
  auto at = [&](int i) { return value_.begin() + i; };
  if (n == "backspace" || n == "ctrl+h") {
    if (pos_ > 0) {
      value_.erase(at(pos_ - 1));
      --pos_;
    }
  } else if (n == "delete" || n == "ctrl+d") {
    if (pos_ < static_cast<int>(value_.size())) value_.erase(at(pos_));
  } else if (n == "left" || n == "ctrl+b") {
    SetCursor(pos_ - 1);
  } else if (n == "right" || n == "ctrl+f") {
    SetCursor(pos_ + 1);
  } else if (n == "home" || n == "ctrl+a") {
    CursorStart();
  } else if (n == "end" || n == "ctrl+e") {
    CursorEnd();
  } else if (n == "ctrl+k") {
    value_.erase(at(pos_), value_.end());
  } else if (n == "ctrl+u") {
    value_.erase(value_.begin(), at(pos_));
    pos_ = 0;
  } else if (n == "ctrl+w" || n == "alt+backspace") {
    // Skips spaces, then the word before them: "foo bar  " with the cursor at 9 goes back to 7,
    // then 4, leaving "foo ". Only the space character separates words.
    int i = pos_;
    while (i > 0 && value_[static_cast<size_t>(i - 1)] == ' ') --i;
    while (i > 0 && value_[static_cast<size_t>(i - 1)] != ' ') --i;
    value_.erase(at(i), at(pos_));
    pos_ = i;
  } else if (!k->text.empty()) {
    // The limit is checked per character, so a longer text is inserted up to where it fits.
    for (char32_t r : Runes(k->text)) {
      if (CharLimit > 0 && static_cast<int>(value_.size()) >= CharLimit) break;
      value_.insert(at(pos_), r);
      ++pos_;
    }
  }
  return {};
}

std::string TextInput::View() const {
  std::string prompt = PromptStyle.Render(Prompt);
  if (value_.empty() && !Placeholder.empty()) {
    std::vector<char32_t> ph = Runes(Placeholder);
    std::string first = EncodeRune(ph[0]), rest;
    for (size_t i = 1; i < ph.size(); ++i) rest += EncodeRune(ph[i]);
    if (focus_) return prompt + CursorStyle.Inherit(PlaceholderStyle).Render(first) + PlaceholderStyle.Render(rest);
    return prompt + PlaceholderStyle.Render(Placeholder);
  }
  // The window of text shown keeps the cursor in view.
  int n = static_cast<int>(value_.size());
  int start = 0, end = n;
  // The extra 1 is the cursor's cell after the last character. With n 10, Width 5 and the cursor
  // at 10, the window is [6, 10) plus that cell; at 2 it is [0, 5).
  if (Width > 0 && n + 1 > Width) {
    start = std::max(0, pos_ - Width + 1);
    end = std::min(n, start + Width);
  }
  auto text = [&](int a, int b) {
    std::string s;
    for (int i = a; i < b; ++i) s += EncodeRune(value_[static_cast<size_t>(i)]);
    return s;
  };
  std::string out = prompt + TextStyle.Render(text(start, std::min(pos_, end)));
  if (focus_) {
    std::string under = pos_ < n ? EncodeRune(value_[static_cast<size_t>(pos_)]) : " ";
    out += CursorStyle.Render(under);
    // With the cursor at the end, pos_ + 1 lies past end; the min makes the range empty.
    out += TextStyle.Render(text(std::min(pos_ + 1, end), end));
  } else {
    out += TextStyle.Render(text(std::min(pos_, end), end));
  }
  return out;
}

std::string Progress::ViewAs(double percent) const {
  percent = std::clamp(percent, 0.0, 1.0);
  std::string pct = ShowPercentage ? PercentageStyle.RenderInline(fmt::sprintf(PercentFormat, percent * 100)) : "";
  // The percentage is measured first and the bar gets what is left. For Width 14 and 50%, the text
  // takes 5 cells, room is 9, and 4.5 rounds to 5 full cells. A Width smaller than the text leaves
  // no bar.
  int room = std::max(0, Width - StringWidth(pct));
  int full = static_cast<int>(std::round(room * percent));
  std::string bar;
  // Full and Empty are repeated once per cell, so they must be one cell wide for the bar to match
  // Width.
  for (int i = 0; i < full; ++i) bar += Full;
  std::string rest;
  for (int i = full; i < room; ++i) rest += Empty;
  return Style().Foreground(FullColor).Render(bar) + Style().Foreground(EmptyColor).Render(rest) + pct;
}

}  // namespace qorsa::toolkit

// Small components: paginator, spinner, one-line text input and progress bar.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "exe/qorsa-cli/cmd/tui/toolkit/keys.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/program.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/style.h"

namespace qorsa::toolkit {

struct Paginator {
  enum Type { Arabic, Dots };
  Type type = Arabic;
  int Page = 0;
  int PerPage = 1;
  int TotalPages = 1;
  std::string ActiveDot = "•", InactiveDot = "○";
  std::string ArabicFormat = "%d/%d";

  // Pages for that many items (at least one).
  void SetTotalPages(int items);
  // Items on the current page out of that many.
  int ItemsOnPage(int items) const;
  // [start, end) of the current page out of that many items.
  std::pair<int, int> SliceBounds(int items) const;
  void PrevPage();
  void NextPage();
  bool OnFirstPage() const { return Page == 0; }
  bool OnLastPage() const { return Page >= TotalPages - 1; }
  std::string View() const;
};

struct SpinnerKind {
  std::vector<std::string> Frames;
  std::chrono::milliseconds Interval;
};
SpinnerKind LineSpinner();  // | / - \ at ten frames a second
SpinnerKind DotSpinner();

struct SpinnerTickMsg {
  int id = 0;
  int tag = 0;
};

class Spinner {
 public:
  Spinner();
  SpinnerKind Kind = LineSpinner();
  Style Look;
  int ID() const { return id_; }
  // The command for the next frame.
  Cmd Tick() const;
  // Advances on its own ticks (others are ignored) and asks for the next.
  Cmd Update(const Msg& msg);
  std::string View() const;

 private:
  int id_;
  int tag_ = 0;
  size_t frame_ = 0;
};

class TextInput {
 public:
  std::string Prompt = "> ";
  std::string Placeholder;
  int CharLimit = 0;  // 0: none
  int Width = 0;      // cells of text shown; 0: all
  Style PromptStyle, TextStyle, PlaceholderStyle, CursorStyle;

  TextInput();
  void Focus() { focus_ = true; }
  void Blur() { focus_ = false; }
  bool Focused() const { return focus_; }
  std::string Value() const;
  void SetValue(const std::string& v);
  void Reset() { SetValue(""); }
  int Position() const { return pos_; }
  void SetCursor(int pos);
  void CursorEnd() { SetCursor(static_cast<int>(value_.size())); }
  void CursorStart() { SetCursor(0); }
  // Edits on key presses while focused; no command (the cursor does not blink).
  Cmd Update(const Msg& msg);
  std::string View() const;

 private:
  std::vector<char32_t> value_;
  int pos_ = 0;
  bool focus_ = false;
};

class Progress {
 public:
  int Width = 40;
  std::string Full = "█", Empty = "░";
  Color FullColor = "#7571F9", EmptyColor = "#606060";
  bool ShowPercentage = true;
  std::string PercentFormat = " %3.0f%%";
  Style PercentageStyle;

  // The bar at the share (0 to 1, clamped); the percentage takes room of the width.
  std::string ViewAs(double percent) const;
  void SetPercent(double p) { percent_ = std::clamp(p, 0.0, 1.0); }
  double Percent() const { return percent_; }
  std::string View() const { return ViewAs(percent_); }

 private:
  double percent_ = 0;
};

}  // namespace qorsa::toolkit

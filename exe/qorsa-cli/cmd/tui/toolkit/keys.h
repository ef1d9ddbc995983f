// Keys: the names of key presses as the loop delivers them, the decoder of terminal input, key
// bindings and the help line built from them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "exe/qorsa-cli/cmd/tui/toolkit/style.h"

namespace qorsa::toolkit {

// One key press. name is "a", "A", "é", " " (space), "enter", "tab", "shift+tab", "esc",
// "backspace", "delete", "up", "down", "left", "right", "home", "end", "pgup", "pgdown",
// "insert", "f1".."f12", "ctrl+a".."ctrl+z", modified forms like "ctrl+up" and "alt+x".
struct KeyMsg {
  std::string name;
  // The typed text of a printable key ("" for the others).
  std::string text;
  const std::string& String() const { return name; }
};
KeyMsg Key(std::string name);

// Turns terminal input into key presses. Escape sequences may arrive split across reads; a lone
// Escape is only known as such when nothing follows it within the loop's time-out, so it waits
// in the decoder until Flush.
class KeyDecoder {
 public:
  std::vector<KeyMsg> Feed(std::string_view bytes);
  // Whether bytes wait for the rest of a sequence.
  bool Pending() const { return !buf_.empty(); }
  // The waiting bytes as keys: a lone Escape, or Escape and what followed.
  std::vector<KeyMsg> Flush();

 private:
  // Decodes one key at the start of buf_; 0 when more bytes are needed, else the bytes used
  // (the key may be empty for sequences that are not keys, such as terminal answers).
  size_t DecodeOne(KeyMsg& out, bool final);
  std::string buf_;
};

struct Binding {
  std::vector<std::string> keys;
  std::string helpKey, helpDesc;
  bool enabled = true;
  Binding() = default;
  Binding(std::vector<std::string> k, std::string hk = "", std::string hd = "")
      : keys(std::move(k)), helpKey(std::move(hk)), helpDesc(std::move(hd)) {}
  // Enabled and holding keys: what matches and what the help shows.
  bool Enabled() const { return enabled && !keys.empty(); }
  void SetEnabled(bool on) { enabled = on; }
  bool Matches(const KeyMsg& k) const;
};
bool Matches(const KeyMsg& k, std::initializer_list<const Binding*> bindings);

// What the help line shows.
class HelpKeyMap {
 public:
  virtual ~HelpKeyMap() = default;
  virtual std::vector<Binding> ShortHelp() const = 0;
  virtual std::vector<std::vector<Binding>> FullHelp() const = 0;
};

struct HelpStyles {
  Style ShortKey, ShortDesc, ShortSeparator, Ellipsis, FullKey, FullDesc, FullSeparator;
};
HelpStyles DefaultHelpStyles();

// The help line: the short form in one line, the full form in columns; bindings that are not
// enabled are left out. With a width, what does not fit is replaced by an ellipsis.
struct Help {
  int Width = 0;
  bool ShowAll = false;
  std::string ShortSeparator = " • ";
  std::string FullSeparator = "    ";
  std::string Ellipsis = "…";
  HelpStyles Styles = DefaultHelpStyles();

  std::string View(const HelpKeyMap& keys) const;
  std::string ShortHelpView(const std::vector<Binding>& bindings) const;
  std::string FullHelpView(const std::vector<std::vector<Binding>>& groups) const;
};

}  // namespace qorsa::toolkit

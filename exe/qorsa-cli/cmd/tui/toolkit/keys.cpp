/*
 * Turns raw terminal bytes into named key presses, matches them against bindings and draws help
 * from the same bindings. Feed appends bytes to the buffer and lets DecodeOne take one key at a
 * time from its front until the buffer is empty or holds an unfinished sequence; Flush forces a
 * decision on what is left. Bytes that decode to no key, such as terminal answers, are consumed
 * and yield an empty name, which both callers drop. Matching and help both go by Binding::Enabled,
 * so a disabled binding neither fires nor shows.
 */
#include "exe/qorsa-cli/cmd/tui/toolkit/keys.h"

#include <algorithm>

#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"

namespace qorsa::toolkit {

KeyMsg Key(std::string name) {
  KeyMsg k;
  k.name = std::move(name);
  // A name of one visible character is also its typed text: "k" gets the text "k", while "enter"
  // has five characters and gets none.
  if (StringWidth(k.name) > 0 && Runes(k.name).size() == 1) k.text = k.name;
  return k;
}

namespace {

KeyMsg Named(std::string name) {
  KeyMsg k;
  k.name = std::move(name);
  return k;
}

std::string Modified(int mod, const std::string& name) {
  // xterm's modifier parameter: 1 + (shift 1, alt 2, ctrl 4).
  if (mod <= 1) return name;
  // In ESC [ 1 ; 5 A the parameter is 5, so bits is 4 and the name becomes ctrl+up. The prefixes
  // come in a fixed order: ctrl with shift gives ctrl+shift+up, and a binding must spell it that
  // way.
  int bits = mod - 1;
  std::string prefix;
  if (bits & 4) prefix += "ctrl+";
  if (bits & 2) prefix += "alt+";
  if (bits & 1) prefix += "shift+";
  return prefix + name;
}

std::string TildeKey(int n) {
  switch (n) {
    case 1: case 7: return "home";
    case 2: return "insert";
    case 3: return "delete";
    case 4: case 8: return "end";
    case 5: return "pgup";
    case 6: return "pgdown";
    case 11: return "f1";
    case 12: return "f2";
    case 13: return "f3";
    case 14: return "f4";
    case 15: return "f5";
    case 17: return "f6";
    case 18: return "f7";
    case 19: return "f8";
    case 20: return "f9";
    case 21: return "f10";
    case 23: return "f11";
    case 24: return "f12";
  }
  return "";
}

std::string LetterKey(char c) {
  switch (c) {
    case 'A': return "up";
    case 'B': return "down";
    case 'C': return "right";
    case 'D': return "left";
    case 'H': return "home";
    case 'F': return "end";
    case 'P': return "f1";
    case 'Q': return "f2";
    case 'R': return "f3";
    case 'S': return "f4";
    case 'Z': return "shift+tab";
  }
  return "";
}

KeyMsg Control(unsigned char c) {
  switch (c) {
    case '\r': case '\n': return Named("enter");
    case '\t': return Named("tab");
    case 0x7f: case 0x08: return Named("backspace");
    case 0x1b: return Named("esc");
    case 0x00: return Named("ctrl+@");
    case 0x1c: return Named("ctrl+\\");
    case 0x1d: return Named("ctrl+]");
    case 0x1e: return Named("ctrl+^");
    case 0x1f: return Named("ctrl+_");
  }
  // DecodeOne sends only bytes below 0x20 and 0x7f here, so what is left is 0x01 to 0x1a: 0x03
  // gives 'a' + 2, hence ctrl+c.
  return Named(std::string("ctrl+") + static_cast<char>('a' + c - 1));
}

// Bytes of the UTF-8 sequence that starts with b.
size_t Utf8Length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xe0) == 0xc0) return 2;
  if ((b & 0xf0) == 0xe0) return 3;
  if ((b & 0xf8) == 0xf0) return 4;
  // A continuation or invalid byte counts as one, so the decoder moves past it instead of waiting
  // for more.
  return 1;
}

}  // namespace

// Needs a buffer that is not empty, since b[0] is read at once. With final set the result is not
// 0: an unfinished sequence is settled with the bytes at hand.
size_t KeyDecoder::DecodeOne(KeyMsg& out, bool final) {
  const std::string& b = buf_;
  auto c = static_cast<unsigned char>(b[0]);
  if (c == 0x1b) {
    if (b.size() == 1) {
      if (!final) return 0;
      out = Named("esc");
      return 1;
    }
    char kind = b[1];
    if (kind == '[') {
      size_t j = 2;
      while (j < b.size() && !(b[j] >= 0x40 && b[j] <= 0x7e)) ++j;
      if (j >= b.size()) {
        if (!final) return 0;
        out = Named("esc");  // a broken sequence: the Escape alone, the rest as typed
        return 1;
      }
      std::string params = b.substr(2, j - 2);
      char fin = b[j];
      size_t used = j + 1;
      if (!params.empty() && (params[0] == '?' || params[0] == '>' || params[0] == '<')) return used;  // answers
      if (params == "200" && fin == '~') return used;  // paste brackets carry no key
      if (params == "201" && fin == '~') return used;
      int first = 0, mod = 1;
      size_t semi = params.find(';');
      try {
        // stoi throws on text that is not a number or is too large; the sequence is then consumed
        // without a key.
        if (!params.empty()) first = std::stoi(params.substr(0, semi));
        if (semi != std::string::npos) mod = std::stoi(params.substr(semi + 1));
      } catch (...) {
        return used;
      }
      std::string name = fin == '~' ? TildeKey(first) : LetterKey(fin);
      // An unknown sequence leaves out empty and so yields no key. The name shift+tab already
      // holds its modifier, which Modified would put in front again.
      if (!name.empty()) out = Named(name == "shift+tab" ? name : Modified(mod, name));
      return used;
    }
    if (kind == 'O') {
      if (b.size() < 3) {
        if (!final) return 0;
        out = Named("alt+O");
        return 2;
      }
      std::string name = LetterKey(b[2]);
      if (!name.empty()) out = Named(name);
      return 3;
    }
    if (kind == ']' || kind == 'P' || kind == '_') {  // terminal answers (OSC, DCS): no key
      for (size_t j = 2; j < b.size(); ++j) {
        if (b[j] == '\a') return j + 1;
        if (b[j] == '\x1b' && j + 1 < b.size() && b[j + 1] == '\\') return j + 2;
      }
      if (!final) return 0;
      return b.size();
    }
    // Escape then a key: that key with alt.
    std::string saved = buf_;
    // DecodeOne reads from the start of buf_, so the Escape is cut off for the nested call and the
    // buffer is put back after it. The caller erases the bytes used, n plus one for the Escape:
    // ESC x gives alt+x and uses 2.
    buf_ = buf_.substr(1);
    KeyMsg inner;
    size_t n = DecodeOne(inner, final);
    buf_ = saved;
    if (n == 0) return 0;
    if (!inner.name.empty()) {
      out = Named("alt+" + inner.name);
    }
    return n + 1;
  }
  if (c < 0x20 || c == 0x7f) {
    out = Control(c);
    return 1;
  }
  size_t n = Utf8Length(c);
  if (b.size() < n) {
    if (!final) return 0;
    n = b.size();
  }
  out.name = b.substr(0, n);
  out.text = out.name;
  return n;
}

std::vector<KeyMsg> KeyDecoder::Feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<KeyMsg> out;
  while (!buf_.empty()) {
    KeyMsg k;
    size_t n = DecodeOne(k, false);
    if (n == 0) break;
    buf_.erase(0, n);
    if (!k.name.empty()) out.push_back(std::move(k));
  }
  return out;
}

std::vector<KeyMsg> KeyDecoder::Flush() {
  std::vector<KeyMsg> out;
  while (!buf_.empty()) {
    KeyMsg k;
    size_t n = DecodeOne(k, true);
    // At least one byte goes in each round, so the loop ends.
    buf_.erase(0, std::max<size_t>(n, 1));
    if (!k.name.empty()) out.push_back(std::move(k));
  }
  return out;
}

bool Binding::Matches(const KeyMsg& k) const {
  return Enabled() && std::find(keys.begin(), keys.end(), k.name) != keys.end();
}

bool Matches(const KeyMsg& k, std::initializer_list<const Binding*> bindings) {
  for (const Binding* b : bindings)
    if (b->Matches(k)) return true;
  return false;
}

HelpStyles DefaultHelpStyles() {
  HelpStyles s;
  Color keyColor = Color::Adaptive("#909090", "#626262");
  Color descColor = Color::Adaptive("#B2B2B2", "#4A4A4A");
  Color sepColor = Color::Adaptive("#DDDADA", "#3C3C3C");
  s.ShortKey.Foreground(keyColor);
  s.ShortDesc.Foreground(descColor);
  s.ShortSeparator.Foreground(sepColor);
  s.Ellipsis.Foreground(sepColor);
  s.FullKey = s.ShortKey;
  s.FullDesc = s.ShortDesc;
  s.FullSeparator = s.ShortSeparator;
  return s;
}

std::string Help::View(const HelpKeyMap& keys) const {
  return ShowAll ? FullHelpView(keys.FullHelp()) : ShortHelpView(keys.ShortHelp());
}

std::string Help::ShortHelpView(const std::vector<Binding>& bindings) const {
  std::string out;
  int total = 0;
  bool first = true;
  for (const auto& b : bindings) {
    if (!b.Enabled()) continue;
    std::string sep = first ? "" : Styles.ShortSeparator.RenderInline(ShortSeparator);
    std::string item = sep + Styles.ShortKey.RenderInline(b.helpKey) + " " +
                       Styles.ShortDesc.RenderInline(b.helpDesc);
    int w = StringWidth(item);
    // w includes the separator. At width 10, "↑/k up" takes 6 and " • ↓ down" would add 9, so the
    // list stops there; the ellipsis with its space needs 2 and still fits.
    if (Width > 0 && total + w > Width) {
      std::string tail = " " + Styles.Ellipsis.RenderInline(Ellipsis);
      if (total + StringWidth(tail) <= Width) out += tail;
      break;
    }
    total += w;
    out += item;
    first = false;
  }
  return out;
}

std::string Help::FullHelpView(const std::vector<std::vector<Binding>>& groups) const {
  std::vector<std::string> columns;
  int total = 0;
  for (const auto& g : groups) {
    std::vector<std::string> keys, descs;
    for (const auto& b : g) {
      if (!b.Enabled()) continue;
      keys.push_back(b.helpKey);
      descs.push_back(b.helpDesc);
    }
    // A group with no enabled binding gets neither a column nor a separator.
    if (keys.empty()) continue;
    std::string sep = columns.empty() ? "" : Styles.FullSeparator.Render(FullSeparator);
    std::string col = JoinHorizontal(Top, {sep, Styles.FullKey.Render(JoinLines(keys)), " ",
                                           Styles.FullDesc.Render(JoinLines(descs))});
    // Qualified because the member Width hides the function of that name.
    int w = toolkit::Width(col);
    if (this->Width > 0 && total + w > this->Width) {
      columns.push_back(" " + Styles.Ellipsis.Render(Ellipsis));
      break;
    }
    total += w;
    columns.push_back(col);
  }
  return JoinHorizontal(Top, columns);
}

}  // namespace qorsa::toolkit

/*
 * Measures, splits and cuts UTF-8 terminal text by walking it from the front. StringWidth, Strip
 * and Truncate step over escape sequences as whole units with EscapeLength, while Decode supplies
 * code points and RuneWidth their cells. Both length helpers return at least 1 for a position
 * inside the text, which is what makes the loops end. No state is kept between calls.
 */
#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"

#include <utf8proc.h>

namespace qorsa::toolkit {

namespace {

// Length of the escape sequence at s[i] (s[i] == ESC): CSI up to its final byte, OSC/DCS up to
// BEL or ST, otherwise ESC and one byte.
size_t EscapeLength(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return 1;
  char kind = s[i + 1];
  if (kind == '[') {
    // For "\x1b[31m" the scan starts at '3' and stops at 'm', index 4, giving length 5. A sequence
    // without a final byte takes the rest of the text.
    size_t j = i + 2;
    while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
    return (j < s.size() ? j + 1 : j) - i;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^') {
    for (size_t j = i + 2; j < s.size(); ++j) {
      if (s[j] == '\a') return j + 1 - i;
      if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') return j + 2 - i;
    }
    // Without a terminator the whole rest counts as the sequence, line feeds included.
    return s.size() - i;
  }
  return 2;
}

// One code point at s[i]: its value and byte length (an invalid byte is itself, length 1).
std::pair<char32_t, size_t> Decode(std::string_view s, size_t i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // Going through unsigned char keeps a byte such as 0xFF at 255 instead of a sign-extended value,
  // and length 1 moves the caller on.
  if (n <= 0) return {static_cast<unsigned char>(s[i]), 1};
  return {static_cast<char32_t>(cp), static_cast<size_t>(n)};
}

int RuneWidth(char32_t r) {
  // Control characters, tab and line feed among them, count as no cells.
  if (r < 0x20 || r == 0x7f) return 0;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  return w < 0 ? 0 : w;
}

}  // namespace

int StringWidth(std::string_view line) {
  int w = 0;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b') {
      i += EscapeLength(line, i);
      continue;
    }
    auto [r, n] = Decode(line, i);
    w += RuneWidth(r);
    i += n;
  }
  return w;
}

// The result has at least one entry: "" gives one empty line and "a\n" gives "a" and "". This
// matches Height, and JoinLines restores the text exactly.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

int Width(std::string_view text) {
  int w = 0;
  for (const auto& l : Lines(text)) w = std::max(w, StringWidth(l));
  return w;
}

int Height(std::string_view text) {
  int n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

std::string Strip(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b') {
      i += EscapeLength(text, i);
      continue;
    }
    out += text[i++];
  }
  return out;
}

// With "abcdef", width 4 and tail "…", the tail needs 1 cell, so room is 3 and the result is
// "abc…".
std::string Truncate(std::string_view line, int width, std::string_view tail) {
  if (StringWidth(line) <= width) return std::string(line);
  int room = width - StringWidth(tail);
  if (room < 0) return "";
  std::string out;
  int w = 0;
  bool done = false;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b') {
      size_t n = EscapeLength(line, i);
      out.append(line.substr(i, n));  // keeps the styling state, costs no room
      i += n;
      continue;
    }
    auto [r, n] = Decode(line, i);
    int rw = RuneWidth(r);
    // Once a character fails to fit, done blocks all later ones. Otherwise a narrow character
    // after a wide one could slip into the last cell and leave a gap in the text. The loop still
    // runs on to collect the remaining escape sequences.
    if (!done && w + rw <= room) {
      out.append(line.substr(i, n));
      w += rw;
    } else if (!done) {
      done = true;
      out += tail;
    }
    i += n;
  }
  if (!done) out += tail;
  return out;
}

// Escape sequences are not skipped here; their characters appear in the result like any others.
std::vector<char32_t> Runes(std::string_view text) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = Decode(text, i);
    out.push_back(r);
    i += n;
  }
  return out;
}

std::string EncodeRune(char32_t r) {
  // Four bytes hold the longest UTF-8 encoding of a code point.
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  if (n <= 0) return std::string(1, static_cast<char>(r));
  return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

}  // namespace qorsa::toolkit

// Unicode helpers: normalisation forms, simple lower-case mapping and UTF-8 decoding.
//
// Every function accepts arbitrary bytes. Text that is not valid UTF-8 is never normalised (it is
// returned unchanged), and ToLower leaves bytes that do not form a valid sequence as they are.
// Text made only of ASCII bytes skips the Unicode tables entirely.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qorsa::strings {

// True when every byte is below 0x80.
bool IsASCII(std::string_view s);

// True when s is valid UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool IsValidUTF8(std::string_view s);

// s with every byte that does not start a valid sequence replaced by U+FFFD (as JSON writers do).
std::string ToValidUTF8(std::string_view s);

// s with every byte that does not start a valid sequence written as \xNN (lower-case hex), so
// that a person can tell the bytes apart and the text stays valid UTF-8.
std::string EscapeInvalidUTF8(std::string_view s);

// Normalisation form C (composed) and D (decomposed).
std::string ToNFC(std::string_view s);
std::string ToNFD(std::string_view s);

// True when ToNFC(s) == s; cheap for ASCII.
bool IsNFC(std::string_view s);

// Unicode simple lower-case mapping of every character.
std::string ToLower(std::string_view s);

// A-Z lowered, every other byte kept: for keywords, flags and hexadecimal text.
std::string ToLowerASCII(std::string_view s);

// One character read from UTF-8: the code point and the bytes it took. An invalid or truncated
// sequence reads as U+FFFD taking one byte; the end of the text reads as U+FFFD taking none.
struct Rune {
  char32_t cp;
  std::size_t size;
};
inline constexpr char32_t kRuneError = 0xFFFD;
Rune DecodeRune(std::string_view s, std::size_t pos);

// Appends the UTF-8 encoding of cp (U+FFFD for a value that is no scalar value).
void AppendRune(std::string& out, char32_t cp);

// Byte-wise helpers with the meaning of Go's strings package.
inline bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
inline bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
// s without one leading prefix / one trailing suffix, when present.
inline std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}
inline std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}
// s without every leading and trailing byte that is in cutset.
inline std::string_view Trim(std::string_view s, std::string_view cutset) {
  while (!s.empty() && cutset.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cutset.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// s without leading and trailing ASCII white space, as Go's strings.TrimSpace for ASCII text.
inline std::string_view TrimSpace(std::string_view s) { return Trim(s, " \t\n\v\f\r"); }

// Equal when ASCII letters are compared without regard to case (keys of JSON documents).
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace qorsa::strings

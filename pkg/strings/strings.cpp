/*
 * Decodes and encodes UTF-8, and builds validation, repair, normalisation and lower-casing on top.
 * DecodeRune is the judge of validity: the loops advance by the size it returns and take U+FFFD
 * with size 1 as an invalid byte, since a real U+FFFD is three bytes long. Normalisation and
 * non-ASCII case mapping come from utf8proc. No state is kept between calls.
 */
#include "pkg/strings/strings.h"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

namespace qorsa::strings {

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

Rune DecodeRune(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t n = s.size() - pos;
  const unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  // Tests the bound before reading, so a sequence cut off at the end of s fails instead of reading
  // past it.
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms, so they fall through to the error at the end, as do
  // stray continuation bytes and F5 to FF.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    // E2 82 AC gives 2000 + 80 + 2C = 20AC, all in hex.
    char32_t cp = ((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    // E0 80 80 would decode to 0 and ED A0 80 to D800; both have the right shape, so the value
    // itself must be tested.
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {kRuneError, 1};
    return {cp, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    char32_t cp = ((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return {kRuneError, 1};
    return {cp, 4};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kRuneError;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 (C0 | 3) and A9 (80 | 29).
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.cp == kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

namespace {

// s with each byte that does not start a valid sequence given to put instead of being copied.
template <typename Put>
std::string ReplaceInvalid(std::string_view s, Put put) {
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.cp == kRuneError && r.size == 1) {
      put(out, static_cast<unsigned char>(s[i]));
    } else {
      out.append(s.substr(i, r.size));
    }
    // An invalid byte advances by one, so the truncated pair E2 82 calls put twice.
    i += r.size;
  }
  return out;
}

}  // namespace

std::string ToValidUTF8(std::string_view s) {
  return ReplaceInvalid(s, [](std::string& out, unsigned char) { AppendRune(out, kRuneError); });
}

std::string EscapeInvalidUTF8(std::string_view s) {
  return ReplaceInvalid(s, [](std::string& out, unsigned char b) {
    static constexpr char kHex[] = "0123456789abcdef";
    // A backslash already in s is copied as it is, so the original bytes cannot always be
    // recovered from the result.
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  });
}

namespace {

std::string Normalise(std::string_view s, int options) {
  if (IsASCII(s) || !IsValidUTF8(s)) return std::string(s);
  utf8proc_uint8_t* out = nullptr;
  // The length is passed and no null-termination option is set, so a zero byte inside s does not
  // end the text.
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &out,
                                    static_cast<utf8proc_option_t>(options | UTF8PROC_STABLE));
  if (n < 0) return std::string(s);
  // utf8proc_map hands over malloc memory; the guard frees it even if building the string throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> guard(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

}  // namespace

std::string ToNFC(std::string_view s) { return Normalise(s, UTF8PROC_COMPOSE); }
std::string ToNFD(std::string_view s) { return Normalise(s, UTF8PROC_DECOMPOSE); }

bool IsNFC(std::string_view s) {
  if (IsASCII(s)) return true;
  // Invalid UTF-8 counts as NFC here, since ToNFC returns it unchanged.
  return ToNFC(s) == s;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.cp == kRuneError && r.size == 1) {
      // Copied raw, because AppendRune would write U+FFFD in its place.
      out.push_back(static_cast<char>(c));
    } else {
      // The encoded length may change: E1 BA 9E, three bytes, becomes C3 9F, two.
      AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.cp))));
    }
    i += r.size;
  }
  return out;
}

}  // namespace qorsa::strings

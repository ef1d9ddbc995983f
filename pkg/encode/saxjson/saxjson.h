// A quick reader of JSON text that hands a SAX handler the same calls, in the same order, as
// nlohmann's sax_parse (strict, no comments) does for the text it accepts. It takes only the
// common forms: integers that fit 64 bits, strings of well-formed UTF-8 and the standard
// escapes, whitespace, literals. Anything else (a fraction or exponent, a longer integer, a
// byte-order mark, any syntax error) it leaves to nlohmann: the caller then reads the text again
// from the start with a fresh handler, so that every error and every rarer form is nlohmann's
// own. Large stored documents (tree dumps, database records) read several times faster this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/strings/strings.h"

namespace qorsa::saxjson {

enum class Outcome {
  Done,     // the whole text was read; every call returned true
  Stopped,  // a call of the handler returned false, as it would have under nlohmann
  Unsure,   // read it with nlohmann instead, from the start and with a fresh handler
};

namespace detail {

inline bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the well-formed UTF-8 sequence at p (RFC 3629), 0 when there is none.
inline std::size_t Utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }
  bool AtEnd() const { return p_ == end_; }
  bool Next(char c) const { return p_ < end_ && *p_ == c; }
  char Peek() const { return *p_; }
  void Skip() { ++p_; }

  // The string whose opening quote is at the position, decoded into out; false when it is not
  // one this reader takes.
  bool String(std::string& out) {
    out.clear();
    ++p_;
    const char* run = p_;
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        out.append(run, p_);
        if (!Escape(out)) return false;
        run = p_;
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      const std::size_t n = Utf8Length(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return false;
      p_ += n;
    }
    return false;
  }

  // The literal word at the position.
  bool Word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }

  // An integer at the position: negative as int64, others as uint64. False for forms left to
  // nlohmann (fractions, exponents, leading zeros, more than 19 digits).
  bool Integer(bool& negative, std::uint64_t& magnitude) {
    negative = Next('-');
    if (negative) ++p_;
    const char* start = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    const std::size_t digits = static_cast<std::size_t>(p_ - start);
    if (digits == 0 || digits > 19 || (digits > 1 && *start == '0')) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    std::uint64_t v = 0;
    for (const char* q = start; q < p_; ++q) v = v * 10 + static_cast<std::uint64_t>(*q - '0');
    if (negative && v > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
    magnitude = v;
    return true;
  }

 private:
  bool Escape(std::string& out) {
    if (end_ - p_ < 2) return false;
    const char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t cp = 0;
    if (!Hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    strings::AppendRune(out, static_cast<char32_t>(cp));
    return true;
  }

  bool Hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(p_[i]);
      if (h < 0) return false;
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    out = v;
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace detail

// Sax is nlohmann::json_sax<...> or anything with its calls (string_t = std::string, integer
// types int64 and uint64).
template <class Sax>
Outcome Parse(std::string_view text, Sax& sax) {
  constexpr std::size_t kUnknownSize = static_cast<std::size_t>(-1);
  detail::Reader in(text);
  // nlohmann skips a byte-order mark.
  if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF) return Outcome::Unsure;
  std::vector<bool> inObject;  // the open containers, innermost last
  std::string s;
  // A key and its colon, the reader at the key's opening quote.
  auto key = [&]() -> Outcome {
    if (!in.Next('"') || !in.String(s)) return Outcome::Unsure;
    in.SkipSpace();
    if (!in.Next(':')) return Outcome::Unsure;
    in.Skip();
    in.SkipSpace();
    return sax.key(s) ? Outcome::Done : Outcome::Stopped;
  };
  in.SkipSpace();
  for (;;) {
    // A value starts here.
    if (in.AtEnd()) return Outcome::Unsure;
    bool opened = false;
    switch (in.Peek()) {
      case '{':
      case '[': {
        const bool object = in.Peek() == '{';
        in.Skip();
        if (!(object ? sax.start_object(kUnknownSize) : sax.start_array(kUnknownSize))) return Outcome::Stopped;
        in.SkipSpace();
        if (in.Next(object ? '}' : ']')) {
          in.Skip();
          if (!(object ? sax.end_object() : sax.end_array())) return Outcome::Stopped;
          break;
        }
        inObject.push_back(object);
        if (object) {
          if (Outcome o = key(); o != Outcome::Done) return o;
        }
        opened = true;
        break;
      }
      case '"':
        if (!in.String(s)) return Outcome::Unsure;
        if (!sax.string(s)) return Outcome::Stopped;
        break;
      case 't':
        if (!in.Word("true")) return Outcome::Unsure;
        if (!sax.boolean(true)) return Outcome::Stopped;
        break;
      case 'f':
        if (!in.Word("false")) return Outcome::Unsure;
        if (!sax.boolean(false)) return Outcome::Stopped;
        break;
      case 'n':
        if (!in.Word("null")) return Outcome::Unsure;
        if (!sax.null()) return Outcome::Stopped;
        break;
      default: {
        bool negative = false;
        std::uint64_t v = 0;
        if (!in.Integer(negative, v)) return Outcome::Unsure;
        const bool ok = negative ? sax.number_integer(static_cast<std::int64_t>(0 - v)) : sax.number_unsigned(v);
        if (!ok) return Outcome::Stopped;
        break;
      }
    }
    if (opened) continue;
    // After a value: a separator, or the ends of containers.
    for (;;) {
      in.SkipSpace();
      if (inObject.empty()) return in.AtEnd() ? Outcome::Done : Outcome::Unsure;
      if (in.AtEnd()) return Outcome::Unsure;
      if (in.Next(',')) {
        in.Skip();
        in.SkipSpace();
        if (inObject.back()) {
          if (Outcome o = key(); o != Outcome::Done) return o;
        }
        break;
      }
      const bool object = inObject.back();
      if (!in.Next(object ? '}' : ']')) return Outcome::Unsure;
      in.Skip();
      inObject.pop_back();
      if (!(object ? sax.end_object() : sax.end_array())) return Outcome::Stopped;
    }
  }
}

}  // namespace qorsa::saxjson

/*
 * Turns an nlohmann value into JSON text by walking it recursively and appending to one output
 * string. Marshal starts Append, the compact walk; MarshalIndent starts AppendIndent, which lays
 * out non-empty containers itself and hands other values to Append. Both walks send keys through
 * AppendString, so keys and string values are escaped alike. The walks are templates shared by
 * ordered_json and json, and key order is simply the order in which the object iterates. Nothing
 * is kept between calls: the output string and the depth are passed down.
 */
#include "pkg/encode/gojson/gojson.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

namespace qorsa::gojson {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are not one.
// Same rules as Go's utf8.DecodeRune: no overlongs, no surrogates, nothing above U+10FFFF.
size_t ValidRuneLen(std::string_view s, size_t i, uint32_t& rune) {
  // Needs i < s.size(). rune is set only when the result is not 0.
  auto b0 = static_cast<unsigned char>(s[i]);
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // ASCII gives 0 here too, so a caller must deal with bytes below 0x80 first, as AppendString
  // does.
  if (b0 < 0xC2) return 0;  // continuation byte or overlong two-byte lead
  if (b0 < 0xE0) {
    if (n < 2 || (cont(1) & 0xC0) != 0x80) return 0;
    rune = (b0 & 0x1Fu) << 6 | (cont(1) & 0x3Fu);
    return 2;
  }
  if (b0 < 0xF0) {
    // The length is tested before cont reads ahead, so a sequence cut off by the end of s gives 0
    // without reading past it.
    if (n < 3) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // The second byte's range carries the remaining rules: after 0xE0, anything below 0xA0 would
    // encode a value under U+0800, which is overlong.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // surrogates
    if (cont(1) < lo || cont(1) > hi || (cont(2) & 0xC0) != 0x80) return 0;
    rune = (b0 & 0x0Fu) << 12 | (cont(1) & 0x3Fu) << 6 | (cont(2) & 0x3Fu);
    return 3;
  }
  if (b0 < 0xF5) {
    if (n < 4) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // After 0xF0, a second byte below 0x90 would be overlong (under U+10000); after 0xF4, one
    // above 0x8F would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    if (cont(1) < lo || cont(1) > hi || (cont(2) & 0xC0) != 0x80 || (cont(3) & 0xC0) != 0x80) return 0;
    rune = (b0 & 0x07u) << 18 | (cont(1) & 0x3Fu) << 12 | (cont(2) & 0x3Fu) << 6 | (cont(3) & 0x3Fu);
    return 4;
  }
  return 0;
}

void AppendBase64(std::string& out, const std::vector<std::uint8_t>& data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes from the top: "foo" is 0x666F6F, giving
    // 25, 38, 61, 47, so "Zm9v".
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 0x3F]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes are left. Absent bytes count as zero bits and "=" pads the group to four
    // characters: "f" gives 25 and 32, so "Zg==".
    uint32_t v = uint32_t{data[i]} << 16 | (rest == 2 ? uint32_t{data[i + 1]} << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  out.push_back('"');
}

// Recurses once per nesting level and writes no white space. AppendString and AppendFloat are
// defined further down and come into view through the header.
template <class Json>
void Append(std::string& out, const Json& v) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    // Kept apart from the signed case: read as int64_t, 18446744073709551615 would come out as -1.
    case value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case value_t::number_float:
      AppendFloat(out, v.template get<double>());
      return;
    case value_t::string:
      AppendString(out, v.template get_ref<const std::string&>());
      return;
    case value_t::binary:
      AppendBase64(out, v.get_binary());
      return;
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        Append(out, e);
      }
      out.push_back(']');
      return;
    }
    case value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, it.key());
        out.push_back(':');
        Append(out, it.value());
      }
      out.push_back('}');
      return;
    }
  }
}

void Newline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out.push_back('\n');
  out.append(prefix);
  for (int i = 0; i < depth; ++i) out.append(indent);
}

// depth is the level of the line on which v starts: members go one level deeper, and the closing
// bracket returns to depth.
template <class Json>
void AppendIndent(std::string& out, const Json& v, std::string_view prefix, std::string_view indent, int depth) {
  if (v.is_array() && !v.empty()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      Newline(out, prefix, indent, depth + 1);
      AppendIndent(out, e, prefix, indent, depth + 1);
    }
    Newline(out, prefix, indent, depth);
    out.push_back(']');
    return;
  }
  if (v.is_object() && !v.empty()) {
    out.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      Newline(out, prefix, indent, depth + 1);
      AppendString(out, it.key());
      out += ": ";
      AppendIndent(out, it.value(), prefix, indent, depth + 1);
    }
    Newline(out, prefix, indent, depth);
    out.push_back('}');
    return;
  }
  // Scalars and empty containers have no inner lines, so the compact form serves for them, giving
  // "[]" and "{}".
  Append(out, v);
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = ValidRuneLen(s, i, rune);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      flush();
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
  out.push_back('"');
}

void AppendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // The shortest round-trip digits come from the scientific form; the plain form is laid out
  // from them, since a fixed-form to_chars writes the exact binary value of large numbers
  // (12345678901234567168) where Go writes the shortest digits padded with zeros.
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back to f. The longest
  // such text has 24 characters, so buf cannot overflow; no terminator is written, hence the
  // length from res.ptr.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  double abs = std::fabs(f);
  // Zero is excluded by hand, since it is below 1e-6 and would otherwise print as "0e+00".
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    size_t n = sci.size();
    // Only negative exponents need this: positive ones are at least 21 here, so they have no
    // padding zero.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      // Go writes a one-digit negative exponent without the padding zero: 1e-07 -> 1e-7.
      out.append(sci.substr(0, n - 2));
      out.push_back(sci[n - 1]);
    } else {
      out.append(sci);
    }
    return;
  }
  size_t pos = 0;
  // The sign is taken from the text, not from f < 0, so negative zero keeps it and prints "-0".
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exp10 = 0;
  // from_chars accepts "-" but not a leading "+", so a plus sign is stepped over.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  if (digits == "0") exp10 = 0;
  // The decimal point goes after dp digits.
  int dp = exp10 + 1;
  int nd = static_cast<int>(digits.size());
  // 123.45 has digits 12345 and dp 3, so "123" goes before the point and "45" after it. For 1e20,
  // dp is 21 with one digit, so twenty zeros follow and no point is written.
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) out.push_back(i < nd ? digits[static_cast<size_t>(i)] : '0');
  } else {
    out.push_back('0');
  }
  if (nd > dp) {
    out.push_back('.');
    // i starts below zero for small numbers and pads with zeros: 1.2e-06 has dp -5, so five zeros
    // precede "12", giving 0.0000012.
    for (int i = dp; i < nd; ++i) out.push_back(i < 0 ? '0' : digits[static_cast<size_t>(i)]);
  }
}

std::string Marshal(const nlohmann::ordered_json& value) {
  std::string out;
  Append(out, value);
  return out;
}

std::string Marshal(const nlohmann::json& value) {
  std::string out;
  Append(out, value);
  return out;
}

// The top-level value is written without a Newline before it, which is why the first line carries
// no prefix.
std::string MarshalIndent(const nlohmann::ordered_json& value, std::string_view prefix, std::string_view indent) {
  std::string out;
  AppendIndent(out, value, prefix, indent, 0);
  return out;
}

std::string MarshalIndent(const nlohmann::json& value, std::string_view prefix, std::string_view indent) {
  std::string out;
  AppendIndent(out, value, prefix, indent, 0);
  return out;
}

}  // namespace qorsa::gojson

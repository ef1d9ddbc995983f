#include "pkg/encode/bytejson/bytejson.h"

#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "pkg/encode/gojson/gojson.h"

namespace qorsa::bytejson {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// Bounds the recursion in Parser::Value and Reader::Skip, so deep nesting ends in an error before
// the stack runs out.
constexpr int kMaxDepth = 512;

// Length of the valid UTF-8 sequence at s[i] (0 when there is none) and its code point.
size_t RuneLen(std::string_view s, size_t i, uint32_t& rune) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  size_t n = s.size() - i;
  auto c = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // 80 to BF cannot start a sequence, and C0 or C1 would only spell ASCII in two bytes.
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) {
    if (n < 2 || (c(1) & 0xC0) != 0x80) return 0;
    rune = (b0 & 0x1Fu) << 6 | (c(1) & 0x3Fu);
    return 2;
  }
  if (b0 < 0xF0) {
    if (n < 3) return 0;
    // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
    // encode a surrogate, which UTF-8 does not allow.
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    if (c(1) < lo || c(1) > hi || (c(2) & 0xC0) != 0x80) return 0;
    rune = (b0 & 0x0Fu) << 12 | (c(1) & 0x3Fu) << 6 | (c(2) & 0x3Fu);
    return 3;
  }
  if (b0 < 0xF5) {
    if (n < 4) return 0;
    // F0 needs at least 90 next to avoid an overlong form, and F4 at most 8F to stay within
    // U+10FFFF.
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (c(1) < lo || c(1) > hi || (c(2) & 0xC0) != 0x80 || (c(3) & 0xC0) != 0x80) return 0;
    rune = (b0 & 0x07u) << 18 | (c(1) & 0x3Fu) << 12 | (c(2) & 0x3Fu) << 6 | (c(3) & 0x3Fu);
    return 4;
  }
  return 0;
}

void AppendU(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 15];
  out += kHex[(v >> 8) & 15];
  out += kHex[(v >> 4) & 15];
  out += kHex[v & 15];
}

// Encodes a code point as UTF-8 with six bits in each trailing byte: U+00B5 splits into 2 and 0x35
// and gives C2 B5.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

void Write(std::string& out, const Json& v, std::string_view prefix, std::string_view indent, bool pretty,
           int depth) {
  // The prefix follows each line break, so the first line of the result goes without it.
  auto newline = [&](int level) {
    out += '\n';
    out += prefix;
    for (int i = 0; i < level; ++i) out += indent;
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      gojson::AppendFloat(out, v.get<double>());
      return;
    case Json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::binary:
      out += gojson::Marshal(v);
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        Write(out, e, prefix, indent, pretty, depth + 1);
      }
      if (pretty) newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        AppendString(out, it.key());
        out += pretty ? ": " : ":";
        Write(out, it.value(), prefix, indent, pretty, depth + 1);
      }
      if (pretty) newline(depth);
      out += '}';
      return;
    }
  }
}

// Strict recursive-descent reader over a borrowed text, which must outlive it. The reading methods
// start at pos_ and on success leave it just past what they took; after an error the output may be
// half filled.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Json> Document() {
    Json v;
    if (Error e = Value(v, 0)) return errors::Fail(e);
    SkipSpace();
    if (pos_ != s_.size()) return errors::Fail(Fail("after top-level value"));
    return v;
  }

 private:
  Error Fail(std::string_view what) const {
    return errors::Errorf("invalid JSON at offset {}: {}", pos_, what);
  }

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Skips space before the value but leaves any after it to the caller. depth is 0 for the
  // outermost value and grows by one per container.
  Error Value(Json& out, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deeply");
    SkipSpace();
    if (pos_ >= s_.size()) return Fail("unexpected end");
    char c = s_[pos_];
    switch (c) {
      case '{': {
        ++pos_;
        out = Json::object();
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == '}') {
          ++pos_;
          return {};
        }
        // The empty object was dealt with above, so each round requires a key; that refuses a
        // trailing comma as in {"a":1,}.
        for (;;) {
          SkipSpace();
          if (pos_ >= s_.size() || s_[pos_] != '"') return Fail("expected a key");
          std::string key;
          if (Error e = String(key)) return e;
          SkipSpace();
          if (pos_ >= s_.size() || s_[pos_] != ':') return Fail("expected ':'");
          ++pos_;
          Json member;
          if (Error e = Value(member, depth + 1)) return e;
          // A repeated key overwrites the earlier value, so the last one wins.
          out[key] = std::move(member);
          SkipSpace();
          if (pos_ < s_.size() && s_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            return {};
          }
          return Fail("expected ',' or '}'");
        }
      }
      case '[': {
        ++pos_;
        out = Json::array();
        SkipSpace();
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          return {};
        }
        for (;;) {
          Json element;
          // After a comma another value must follow, so [1,] fails at the bracket.
          if (Error e = Value(element, depth + 1)) return e;
          out.push_back(std::move(element));
          SkipSpace();
          if (pos_ < s_.size() && s_[pos_] == ',') {
            ++pos_;
            continue;
          }
          if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            return {};
          }
          return Fail("expected ',' or ']'");
        }
      }
      case '"': {
        std::string str;
        if (Error e = String(str)) return e;
        out = std::move(str);
        return {};
      }
      case 't':
        if (!Literal("true")) return Fail("bad literal");
        out = true;
        return {};
      case 'f':
        if (!Literal("false")) return Fail("bad literal");
        out = false;
        return {};
      case 'n':
        if (!Literal("null")) return Fail("bad literal");
        out = nullptr;
        return {};
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return Number(out);
        return Fail("unexpected character");
    }
  }

  // Checks the JSON grammar by hand first, because from_chars is laxer and would take 01. Here a
  // leading 0 ends the integer part, so the 1 is left over and the caller reports it.
  Error Number(Json& out) {
    size_t start = pos_;
    bool integral = true;
    if (s_[pos_] == '-') ++pos_;
    auto digits = [&] {
      size_t d = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - d;
    };
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return Fail("bad number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      integral = false;
      if (digits() == 0) return Fail("bad number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      integral = false;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return Fail("bad number");
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + pos_;
    // Tries int64, then uint64, then double. 9223372036854775808 is one past int64 and becomes
    // unsigned; -9223372036854775809 fits neither and becomes a double. A dot or an exponent
    // always means double, so 1.0 is not stored as an integer.
    if (integral) {
      int64_t i = 0;
      if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) {
        out = i;
        return {};
      }
      uint64_t u = 0;
      if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) {
        out = u;
        return {};
      }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec != std::errc() || r.ptr != e) return Fail("number out of range");
    out = d;
    return {};
  }

  // Takes exactly four hex digits of either case and moves pos_ only when all of them are good.
  bool Hex4(uint32_t& v) {
    if (s_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    pos_ += 4;
    return true;
  }

  // At the opening quote.
  Error String(std::string& out) {
    ++pos_;
    for (;;) {
      // Plain stretches are appended in one go. Bytes of 80 and above pass without a UTF-8 check,
      // and the cast to unsigned char matters: as signed char they would be below 0x20 and look
      // like control characters.
      size_t run = pos_;
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' && static_cast<unsigned char>(s_[pos_]) >= 0x20) {
        ++pos_;
      }
      out.append(s_.substr(run, pos_ - run));
      if (pos_ >= s_.size()) return Fail("unterminated string");
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c != '\\') return Fail("control character in string");
      ++pos_;
      if (pos_ >= s_.size()) return Fail("unterminated string");
      char esc = s_[pos_++];
      switch (esc) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t u = 0;
          if (!Hex4(u)) return Fail("bad \\u escape");
          if (u >= 0xD800 && u < 0xDC00) {
            uint32_t lo = 0;
            size_t save = pos_;
            if (s_.substr(pos_, 2) == "\\u") {
              pos_ += 2;
              if (Hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
                AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                break;
              }
            }
            pos_ = save;
            AppendRune(out, 0xFFFD);
          } else if (u >= 0xDC80 && u <= 0xDCFF) {
            out += static_cast<char>(u - 0xDC00);  // a raw byte, as the writer escaped it
          } else if (u >= 0xDC00 && u < 0xE000) {
            AppendRune(out, 0xFFFD);
          } else {
            AppendRune(out, u);
          }
          break;
        }
        default:
          return Fail("bad escape");
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;

  // Reader starts a Parser in the middle of the same text, so error offsets still count from the
  // start of the whole text.
  friend class qorsa::bytejson::Reader;
  Parser(std::string_view s, size_t pos) : s_(s), pos_(pos) {}
};

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r = 0;
    size_t n = RuneLen(s, i, r);
    if (n == 0) {
      AppendU(out, 0xDC00 + static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Legal in JSON strings, but escaped as Go's encoder does by default, so that the text can
        // be placed inside HTML.
        case '<':
        case '>':
        case '&': AppendU(out, static_cast<unsigned char>(c)); break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) AppendU(out, static_cast<unsigned char>(c));
          else out += c;
      }
    } else if (r == 0x2028 || r == 0x2029) {
      // Also legal in JSON, but older JavaScript takes these two as line ends inside a string.
      AppendU(out, r);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

std::string Marshal(const Json& value) {
  std::string out;
  Write(out, value, "", "", false, 0);
  return out;
}

std::string MarshalIndent(const Json& value, std::string_view prefix, std::string_view indent) {
  std::string out;
  Write(out, value, prefix, indent, true, 0);
  return out;
}

Result<Json> Parse(std::string_view text) { return Parser(text).Document(); }

// --- Reader ------------------------------------------------------------------------------------

Error Reader::Fail(std::string_view what) const {
  return errors::Errorf("invalid JSON at offset {}: {}", pos_, what);
}

void Reader::SkipSpace() {
  while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
}

// Judges by the first byte alone: tru is Bool here and fails later in ReadBool. Invalid also
// stands for the end of the text. pos_ is left on that first byte.
Reader::Kind Reader::Peek() {
  SkipSpace();
  if (pos_ >= s_.size()) return Kind::Invalid;
  char c = s_[pos_];
  switch (c) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    default: return (c == '-' || (c >= '0' && c <= '9')) ? Kind::Number : Kind::Invalid;
  }
}

Error Reader::BeginObject() {
  if (Peek() != Kind::Object) return Fail("expected an object");
  if (++depth_ > kMaxDepth) return Fail("nested too deeply");
  ++pos_;
  // Each open container has one mark on this stack: '1' until its first member, '0' afterwards.
  // The kind is not recorded, so the caller must use NextKey for objects and NextElement for
  // lists.
  open_ += '1';
  return {};
}

Error Reader::BeginArray() {
  if (Peek() != Kind::Array) return Fail("expected a list");
  if (++depth_ > kMaxDepth) return Fail("nested too deeply");
  ++pos_;
  open_ += '1';
  return {};
}

// Before the next member of the innermost open object or array.
Error Reader::Separator(char close, bool& more) {
  if (open_.empty()) return Fail("nothing open");
  SkipSpace();
  if (pos_ < s_.size() && s_[pos_] == close) {
    ++pos_;
    open_.pop_back();
    --depth_;
    more = false;
    return {};
  }
  // The first member has no comma before it and only flips the mark. For [1,2] the first call
  // flips it, the second takes the comma, and the third takes the bracket above and pops the mark.
  if (open_.back() == '1') {
    open_.back() = '0';
  } else {
    if (pos_ >= s_.size() || s_[pos_] != ',') return Fail(close == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
    ++pos_;
  }
  more = true;
  return {};
}

// False means the closing brace has been taken. After true, pos_ is just behind the colon, and the
// caller must read or Skip the value before asking for the next key.
Result<bool> Reader::NextKey(std::string& key) {
  bool more = false;
  if (Error e = Separator('}', more)) return errors::Fail(e);
  if (!more) return false;
  SkipSpace();
  if (pos_ >= s_.size() || s_[pos_] != '"') return errors::Fail(Fail("expected a key"));
  key.clear();
  if (Error e = ReadString(key)) return errors::Fail(e);
  SkipSpace();
  if (pos_ >= s_.size() || s_[pos_] != ':') return errors::Fail(Fail("expected ':'"));
  ++pos_;
  return true;
}

Result<bool> Reader::NextElement() {
  bool more = false;
  if (Error e = Separator(']', more)) return errors::Fail(e);
  return more;
}

Error Reader::ReadString(std::string& out) {
  if (Peek() != Kind::String) return Fail("expected a string");
  out.clear();
  Parser p(s_, pos_);
  Error e = p.String(out);
  pos_ = p.pos_;
  return e;
}

// A value that is not an integer, such as "x", 1.5 or 1e3, gives no error but ok = false, with
// pos_ still on it so that the caller can read it another way or Skip it. A malformed number is an
// error.
Error Reader::ReadInt(int64_t& out, bool& ok) {
  ok = false;
  if (Peek() != Kind::Number) return {};
  Parser p(s_, pos_);
  Json v;
  if (Error e = p.Number(v)) return e;
  if (!v.is_number_integer()) return {};
  pos_ = p.pos_;
  out = v.get<int64_t>();
  ok = true;
  return {};
}

// Expects pos_ on the first letter, as does ReadNull, so call Peek first when space may precede
// the value.
Error Reader::ReadBool(bool& out) {
  if (s_.substr(pos_, 4) == "true") {
    pos_ += 4;
    out = true;
    return {};
  }
  if (s_.substr(pos_, 5) == "false") {
    pos_ += 5;
    out = false;
    return {};
  }
  return Fail("bad literal");
}

Error Reader::ReadNull() {
  if (s_.substr(pos_, 4) != "null") return Fail("bad literal");
  pos_ += 4;
  return {};
}

// Still checks the grammar of what it passes over, strings and numbers included. The depth limit
// in BeginObject and BeginArray bounds the recursion.
Error Reader::Skip() {
  switch (Peek()) {
    case Kind::Object: {
      if (Error e = BeginObject()) return e;
      std::string key;
      for (;;) {
        auto more = NextKey(key);
        if (!more) return more.error();
        if (!*more) return {};
        if (Error e = Skip()) return e;
      }
    }
    case Kind::Array: {
      if (Error e = BeginArray()) return e;
      for (;;) {
        auto more = NextElement();
        if (!more) return more.error();
        if (!*more) return {};
        if (Error e = Skip()) return e;
      }
    }
    case Kind::String: {
      std::string ignored;
      return ReadString(ignored);
    }
    case Kind::Number: {
      Parser p(s_, pos_);
      Json v;
      Error e = p.Number(v);
      pos_ = p.pos_;
      return e;
    }
    case Kind::Bool: {
      bool ignored = false;
      return ReadBool(ignored);
    }
    case Kind::Null: return ReadNull();
    case Kind::Invalid: break;
  }
  return Fail(pos_ >= s_.size() ? "unexpected end" : "unexpected character");
}

// Fails both when a container is still open and when anything but space is left, so call it after
// the outermost value has been read to its end.
Error Reader::Finish() {
  SkipSpace();
  if (!open_.empty() || pos_ != s_.size()) return Fail("after top-level value");
  return {};
}

}  // namespace qorsa::bytejson

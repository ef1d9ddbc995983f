// JSON text whose strings carry any bytes, for stored records that hold file names: a name that
// is not valid UTF-8 must read back byte for byte, or every scan would see a different file.
//
// Writing follows Go's encoding/json layout and escaping (see pkg/encode/gojson), with one
// difference: a byte that is not part of valid UTF-8 is written as the escape of a lone low
// surrogate, \udc80 to \udcff, instead of \ufffd. Valid UTF-8 never holds a surrogate, so the
// form is unambiguous, and the text stays plain ASCII-safe JSON.
//
// Reading accepts standard JSON and gives those escapes back as the raw bytes; raw bytes that
// are not valid UTF-8 inside a string are kept as they are. Other lone surrogates read as U+FFFD.
// Nesting deeper than 512 levels is refused.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"

namespace qorsa::bytejson {

using Json = nlohmann::ordered_json;

// One line.
std::string Marshal(const Json& value);
// Every line after the first starts with prefix, one indent per nesting level.
std::string MarshalIndent(const Json& value, std::string_view prefix, std::string_view indent);
// Appends the quoted form of s.
void AppendString(std::string& out, std::string_view s);

// One JSON value, optionally surrounded by white space.
Result<Json> Parse(std::string_view text);

// Reads one JSON text value by value, with Parse's rules, without building a Json: for records
// read often, whose fields the caller takes one at a time.
class Reader {
 public:
  enum class Kind { Object, Array, String, Number, Bool, Null, Invalid };
  explicit Reader(std::string_view text) : s_(text) {}

  // The kind of the next value; Invalid at the end or at anything else.
  Kind Peek();
  // At an object: consumes its "{". Then NextKey gives each key in turn, the reader standing
  // at its value, and false once the closing "}" has been consumed.
  Error BeginObject();
  Result<bool> NextKey(std::string& key);
  // At an array: consumes its "[". Then NextElement is true before each element and false
  // once the closing "]" has been consumed.
  Error BeginArray();
  Result<bool> NextElement();
  Error ReadString(std::string& out);
  // An integral number; false in ok (nothing consumed) when the value is another kind.
  Error ReadInt(int64_t& out, bool& ok);
  Error ReadBool(bool& out);
  Error ReadNull();
  // Reads over one whole value, checking it.
  Error Skip();
  // Only white space is left.
  Error Finish();

 private:
  Error Fail(std::string_view what) const;
  void SkipSpace();
  Error Separator(char close, bool& more);

  std::string_view s_;
  size_t pos_ = 0;
  // One entry per open object or array: whether no member was read yet.
  std::string open_;
  int depth_ = 0;
};

}  // namespace qorsa::bytejson

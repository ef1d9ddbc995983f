// The JSON forms of the model's records: a writer that lays text out as the stored forms have
// it (keys in a fixed order, Go's escaping and indentation) and readers from a parsed document
// that follow Go's decoding rules (member names matched without regard to case, null leaves a
// field as it was, a number that does not fit is an error).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/errors/errors.h"
#include "sync/model/file.h"

namespace qorsa::model {
class Folder;
}

namespace qorsa::model::json {

class DumpReader;

// indent "" writes the compact form.
struct Layout {
  std::string_view indent;
  int depth = 0;
};

class Writer {
 public:
  Writer(std::string& out, Layout layout) : out_(out), indent_(layout.indent), base_(layout.depth) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Bool(bool v);
  void Null();
  // A value already in JSON form, laid out at the current depth by whoever made it.
  Layout Nested();
  void Raw(std::string_view text);

 private:
  void Pre();
  void Newline(std::size_t depth);
  std::string& out_;
  std::string_view indent_;
  int base_;
  struct Level {
    bool array;
    bool first;
  };
  std::vector<Level> levels_;
};

void WriteFile(Writer& w, const File& f);
void WriteFile(std::string& out, const File& f, Layout layout);
void WriteFolder(Writer& w, const Folder& f);

// Readers. Each gives a decoding error in the words of Go's decoder where it has one.
Result<std::int64_t> ReadInt(const nlohmann::json& j, std::string_view what);
Result<std::uint64_t> ReadUint(const nlohmann::json& j, std::string_view what);
Error ReadString(const nlohmann::json& j, std::string_view what, std::string& out);
Error ReadBool(const nlohmann::json& j, std::string_view what, bool& out);
Error TypeError(const nlohmann::json& j, std::string_view what);

Result<FileRef> ReadFile(const nlohmann::json& j);
// Decodes into an existing record: fields the document does not name keep their values. A
// path reads as relative paths read ("/" stays, anything else loses one trailing "/").
Error ReadFolder(const nlohmann::json& j, Folder& f);
// A record as decoding makes one from nothing: both lists absent until the document has them.
Ref<Folder> NewDecodedFolder();

// Parses text; a syntax error becomes an Error.
Result<nlohmann::json> Parse(std::string_view text);

}  // namespace qorsa::model::json

/*
 * Converts file and folder records to JSON text and back. Writer appends straight to the caller's
 * string and keeps a stack of open containers, from which it decides on commas, line breaks and
 * indentation; WriteFile and WriteFolder drive it. In the other direction Parse makes a document
 * and ReadFile and ReadFolder walk it, using the small typed readers for single values. Failures
 * there come back as errors, and the first one ends the reading.
 */
#include "sync/model/json.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "pkg/encode/gojson/gojson.h"
#include "pkg/strings/strings.h"
#include "sync/model/folder.h"

namespace qorsa::model::json {

// --- Writer ------------------------------------------------------------------------------

void Writer::Newline(std::size_t depth) {
  // The compact form has no line breaks at all, so an empty indent ends it here.
  if (indent_.empty()) return;
  out_.push_back('\n');
  // base_ is the depth at which this text sits inside an outer document. With a two-blank indent,
  // base 1 and one open container, a line starts with four blanks.
  const std::size_t n = depth + static_cast<std::size_t>(base_);
  // A dump writes this for every line: blanks go in one step.
  if (indent_.find_first_not_of(' ') == std::string_view::npos) {
    out_.append(n * indent_.size(), ' ');
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out_ += indent_;
}

// Runs before every value but acts only inside an array. In an object Key has already written the
// comma, the line break and the colon, and at the top level nothing is due.
void Writer::Pre() {
  if (levels_.empty() || !levels_.back().array) return;
  if (!levels_.back().first) out_.push_back(',');
  levels_.back().first = false;
  Newline(levels_.size());
}

void Writer::BeginObject() {
  // Must come before the push, since Pre looks at the container this object is a value of, not at
  // the new one.
  Pre();
  out_.push_back('{');
  levels_.push_back({false, true});
}

void Writer::EndObject() {
  // Needs an open object. The flag is read before the pop, and the line break comes after it, so
  // that the brace lines up with the parent's depth. An object without keys stays "{}" on one
  // line.
  bool empty = levels_.back().first;
  levels_.pop_back();
  if (!empty) Newline(levels_.size());
  out_.push_back('}');
}

void Writer::BeginArray() {
  Pre();
  out_.push_back('[');
  levels_.push_back({true, true});
}

void Writer::EndArray() {
  bool empty = levels_.back().first;
  levels_.pop_back();
  if (!empty) Newline(levels_.size());
  out_.push_back(']');
}

// Must be called inside an open object and be followed by exactly one value. Clearing first here
// is also what tells EndObject that the object is not empty.
void Writer::Key(std::string_view key) {
  if (!levels_.back().first) out_.push_back(',');
  levels_.back().first = false;
  Newline(levels_.size());
  gojson::AppendString(out_, key);
  out_ += indent_.empty() ? ":" : ": ";
}

void Writer::String(std::string_view s) {
  Pre();
  gojson::AppendString(out_, s);
}

void Writer::Int(std::int64_t v) {
  Pre();
  // The longest values, the smallest int64 and the largest uint64, take 20 characters, so to_chars
  // has room for any number.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::Uint(std::uint64_t v) {
  Pre();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::Bool(bool v) {
  Pre();
  out_ += v ? "true" : "false";
}

void Writer::Null() {
  Pre();
  out_ += "null";
}

// Writes the separator that is due and returns the depth for the inner text: base 1 with two open
// containers gives 3. Call it before Raw, which adds no separator of its own.
Layout Writer::Nested() {
  Pre();
  return Layout{indent_, base_ + static_cast<int>(levels_.size())};
}

void Writer::Raw(std::string_view text) { out_ += text; }

// --- Records -----------------------------------------------------------------------------

void WriteFile(Writer& w, const File& f) {
  w.BeginObject();
  w.Key("modified");
  w.Int(f.Mod.UnixMilli());
  w.Key("created");
  w.Int(f.Cre().UnixMilli());
  w.Key("filename");
  w.String(f.Name);
  w.Key("size");
  w.Int(f.Size);
  w.Key("checksum");
  w.String(f.Checksum());
  // The key is left out when there is no separate remote name, and ReadFile then leaves the field
  // empty.
  if (!f.RemoteName().empty()) {
    w.Key("remote-name");
    w.String(f.RemoteName());
  }
  w.EndObject();
}

void WriteFile(std::string& out, const File& f, Layout layout) {
  Writer w(out, layout);
  WriteFile(w, f);
}

void WriteFolder(Writer& w, const Folder& f) {
  w.BeginObject();
  w.Key("generation");
  w.Uint(f.Generation);
  w.Key("path");
  w.String(f.Path.String());
  w.Key("files");
  // An absent list and an empty one are written differently, as null and []. ReadFolder restores
  // the difference through filesNull_ and foldersNull_.
  if (f.FilesNull()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const FileRef& file : f.Files()) WriteFile(w, *file);
    w.EndArray();
  }
  w.Key("folders");
  if (f.FoldersNull()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const std::string& name : f.Folders()) w.String(name);
    w.EndArray();
  }
  if (!f.Attributes().empty()) {
    w.Key("attrs");
    w.BeginObject();
    for (const auto& [k, v] : f.Attributes()) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  w.EndObject();
}

// --- Readers -----------------------------------------------------------------------------

Error TypeError(const nlohmann::json& j, std::string_view what) {
  return errors::Errorf("json: cannot unmarshal {} into {}", j.type_name(), what);
}

Result<std::int64_t> ReadInt(const nlohmann::json& j, std::string_view what) {
  // In this library is_number_integer is true for unsigned numbers too, so they are excluded here
  // and get the range check below. The parser stores 5 as unsigned and -5 as signed.
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
  if (j.is_number_unsigned()) {
    std::uint64_t u = j.get<std::uint64_t>();
    // 9223372036854775807 still fits; one more is an error instead of turning negative.
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return errors::Fail(errors::Errorf("json: cannot unmarshal number {} into {} of type int64", u, what));
  }
  // A number written with a fraction or exponent is refused even if its value is whole, such as
  // 5.0.
  if (j.is_number_float()) return errors::Fail(errors::Errorf("json: cannot unmarshal number {} into {} of type int64", j.dump(), what));
  return errors::Fail(TypeError(j, what));
}

Result<std::uint64_t> ReadUint(const nlohmann::json& j, std::string_view what) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer()) {
    std::int64_t v = j.get<std::int64_t>();
    // A negative number falls through to the error below, which quotes it.
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  if (j.is_number()) return errors::Fail(errors::Errorf("json: cannot unmarshal number {} into {} of type uint64", j.dump(), what));
  return errors::Fail(TypeError(j, what));
}

Error ReadString(const nlohmann::json& j, std::string_view what, std::string& out) {
  // Success without touching out, so the caller's value stays.
  if (j.is_null()) return {};
  if (!j.is_string()) return TypeError(j, what);
  out = j.get<std::string>();
  return {};
}

Error ReadBool(const nlohmann::json& j, std::string_view what, bool& out) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return TypeError(j, what);
  out = j.get<bool>();
  return {};
}

Result<FileRef> ReadFile(const nlohmann::json& j) {
  if (!j.is_object()) return errors::Fail(TypeError(j, "model.File"));
  FileRef f = NewFile();
  // A time missing from the document thus reads as 0 ms since the epoch.
  f->Mod = Time::FromUnixMilli(0);
  f->SetCre(Time::FromUnixMilli(0));
  // Keys come in sorted order, capitals first. If a document has both "Size" and "size", the
  // second is read last and wins. Unknown keys are skipped.
  for (const auto& [key, v] : j.items()) {
    auto number = [&](std::string_view what) -> Result<std::int64_t> {
      if (v.is_null()) return 0;
      return ReadInt(v, what);
    };
    if (strings::EqualFoldASCII(key, "modified")) {
      auto ms = number("File.modified");
      if (!ms) return errors::Fail(ms.error());
      f->Mod = Time::FromUnixMilli(*ms);
    } else if (strings::EqualFoldASCII(key, "created")) {
      auto ms = number("File.created");
      if (!ms) return errors::Fail(ms.error());
      f->SetCre(Time::FromUnixMilli(*ms));
    } else if (strings::EqualFoldASCII(key, "size")) {
      if (v.is_null()) continue;
      auto n = ReadInt(v, "File.size");
      if (!n) return errors::Fail(n.error());
      f->Size = *n;
    } else if (strings::EqualFoldASCII(key, "filename")) {
      if (Error e = ReadString(v, "File.filename", f->Name)) return errors::Fail(e);
    } else if (strings::EqualFoldASCII(key, "checksum")) {
      std::string sum;
      if (Error e = ReadString(v, "File.checksum", sum)) return errors::Fail(e);
      if (!v.is_null()) f->SetChecksum(sum);
    } else if (strings::EqualFoldASCII(key, "remote-name")) {
      std::string name;
      if (Error e = ReadString(v, "File.remote-name", name)) return errors::Fail(e);
      // Stored as it is for now; whether it equals the name can be told only when all keys have
      // been read.
      f->SetRemoteName(name);
    }
  }
  // The remote spelling is kept only where it differs from the name.
  if (f->RemoteName() == f->Name) f->SetRemoteName("");
  return f;
}

// An error returns at once and leaves f with the fields read up to then.
Error ReadFolder(const nlohmann::json& j, Folder& f) {
  if (!j.is_object()) return TypeError(j, "model.Folder");
  for (const auto& [key, v] : j.items()) {
    if (strings::EqualFoldASCII(key, "generation")) {
      if (v.is_null()) continue;
      auto g = ReadUint(v, "Folder.generation");
      if (!g) return g.error();
      f.Generation = *g;
    } else if (strings::EqualFoldASCII(key, "path")) {
      if (v.is_null()) continue;
      if (!v.is_string()) return TypeError(v, "Folder.path");
      f.Path = *relativepath::Path::FromJSON(v);
    } else if (strings::EqualFoldASCII(key, "files")) {
      // The list is replaced, not merged, and the index goes with it because it describes the old
      // entries.
      f.files_.clear();
      f.fileIndex_.Drop();
      f.filesNull_ = v.is_null();
      if (v.is_null()) continue;
      if (!v.is_array()) return TypeError(v, "Folder.files");
      f.files_.reserve(v.size());
      for (const auto& e : v) {
        // A null file is an error, whereas a null in the folder list below reads as an empty name.
        if (e.is_null()) return errors::New("json: a file of folder " + f.Path.String() + " is null");
        auto file = ReadFile(e);
        if (!file) return file.error();
        f.files_.push_back(std::move(*file));
      }
    } else if (strings::EqualFoldASCII(key, "folders")) {
      f.folders_.clear();
      f.folderIndex_.Drop();
      f.foldersNull_ = v.is_null();
      if (v.is_null()) continue;
      if (!v.is_array()) return TypeError(v, "Folder.folders");
      f.folders_.reserve(v.size());
      for (const auto& e : v) {
        std::string name;
        if (!e.is_string() && !e.is_null()) return TypeError(e, "Folder.folders");
        if (Error err = ReadString(e, "Folder.folders", name)) return err;
        f.folders_.push_back(std::move(name));
      }
    } else if (strings::EqualFoldASCII(key, "attrs")) {
      if (v.is_null()) {
        // Null empties the attributes, while an object is merged: keys it does not name keep their
        // values, and a null value is stored as an empty string.
        if (!f.Attributes().empty()) f.MutableAttributes().clear();
        continue;
      }
      if (!v.is_object()) return TypeError(v, "Folder.attrs");
      for (const auto& [k, value] : v.items()) {
        std::string s;
        if (Error e = ReadString(value, "Folder.attrs", s)) return e;
        f.MutableAttributes()[k] = std::move(s);
      }
    }
  }
  // Comes after the loop, when both lists are filled; the error returns above skip it.
  f.NormaliseNames();
  return {};
}

Ref<Folder> NewDecodedFolder() {
  Ref<Folder> f = NewFolder(relativepath::Path());
  // With both flags set, a document that lacks "files" or "folders" is written back with null
  // there, not [].
  f->filesNull_ = true;
  f->foldersNull_ = true;
  return f;
}

Result<nlohmann::json> Parse(std::string_view text) {
  try {
    // The library reports syntax errors by throwing, so the exception is caught here and callers
    // see only a Result. Text after the end of the document is a syntax error too.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::New(e.what()));
  }
}

}  // namespace qorsa::model::json

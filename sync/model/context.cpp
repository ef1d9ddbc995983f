/*
 * Keeps a checksum cache keyed by file path and a list of shared folders, and turns both into JSON
 * and back. Entries gathered through Add leave as text through ChecksumData or Save, and
 * LoadChecksumData restores them into a Context. Both loaders decode into a local container and
 * move it into place at the end, so input that fails to decode leaves the earlier contents
 * standing. DefaultContext supplies a starting Context whose callbacks a caller can replace.
 */
#include "sync/model/context.h"

#include <ctime>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/file/fsutil/fsutil.h"
#include "pkg/strings/strings.h"
#include "sync/model/json.h"

namespace qorsa::model {

// A second Add for the same path replaces the cache entry but still counts in Checksummed: adding
// "/b" with size 2 and again with size 5 leaves one entry, two files and 7 bytes.
void Context::Add(std::string_view filePath, std::string_view checksum, std::int64_t size) {
  checksums_[std::string(filePath)] = Filedata{std::string(checksum), size};
  Checksummed.AddFile(size);
}

std::pair<std::string, bool> Context::Get(std::string_view filePath) const {
  // The map's transparent comparator (std::less<>) lets find take the string_view directly,
  // without building a std::string for each lookup.
  auto it = checksums_.find(filePath);
  if (it == checksums_.end()) return {std::string(), false};
  return {it->second.Checksum, true};
}

Context& Context::SetUsername(std::string name) {
  Username = std::move(name);
  return *this;
}

Context& Context::SetTracer(std::shared_ptr<trace::Tracer> t) {
  Trace = std::move(t);
  return *this;
}

Context& Context::SetDate(std::string date) {
  Date = std::move(date);
  return *this;
}

std::string Context::ChecksumData() const {
  std::string out;
  json::Writer w(out, json::Layout{"", 0});
  w.BeginObject();
  for (const auto& [path, data] : checksums_) {
    w.Key(path);
    w.BeginObject();
    w.Key("Checksum");
    w.String(data.Checksum);
    w.Key("Size");
    w.Int(data.Size);
    w.EndObject();
  }
  w.EndObject();
  return out;
}

Error Context::LoadChecksumData(std::string_view bytes) {
  auto doc = json::Parse(bytes);
  if (!doc) return doc.error();
  // A JSON null is accepted as an empty cache, unlike an array or a number, which is a type error.
  if (doc->is_null()) {
    checksums_.clear();
    return {};
  }
  if (!doc->is_object()) return json::TypeError(*doc, "map[string]model.Filedata");
  std::map<std::string, Filedata, std::less<>> read;
  for (const auto& [key, v] : doc->items()) {
    Filedata d;
    if (!v.is_object() && !v.is_null()) return json::TypeError(v, "model.Filedata");
    // An entry that is null skips this block and is stored with an empty checksum and size 0.
    // Inside an object, field names match in either ASCII case and unknown fields are ignored.
    if (v.is_object()) {
      for (const auto& [k, field] : v.items()) {
        if (strings::EqualFoldASCII(k, "Checksum")) {
          if (Error e = json::ReadString(field, "Filedata.Checksum", d.Checksum)) return e;
        } else if (strings::EqualFoldASCII(k, "Size") && !field.is_null()) {
          auto n = json::ReadInt(field, "Filedata.Size");
          if (!n) return n.error();
          d.Size = *n;
        }
      }
    }
    read[key] = std::move(d);
  }
  checksums_ = std::move(read);
  return {};
}

Error Context::Save(fsenv::Env& env, const localpath::LPath& file) const {
  if (auto dir = file.Dir()) {
    if (Error e = fsutil::EnsureExists(*dir, env)) return e;
  }
  return fsutil::SafeReplaceFile(file, ChecksumData(), env);
}

std::shared_ptr<Context> DefaultContext() {
  auto c = std::make_shared<Context>();
  c->FileDiff = [](const File& a, const File& b) { return difffile(a, b); };
  // Checksumming fails until the caller assigns a real callback, while FileDiff and Trace work
  // from the start.
  c->Checksum = [](const relativepath::Path&, File&) { return errors::New("no checksum algoritm specified"); };
  c->Trace = trace::NewDevnullTracer();
  return c;
}

std::string DateOf(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so the values 124, 2 and 1 print as "2024-03-01".
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// --- Shared folders ----------------------------------------------------------------------

void SharedFolders::Add(relativepath::Path path, std::string owner) {
  entries_.push_back(SharedFolder{std::move(path), std::move(owner)});
}

Error SharedFolders::Load(std::string_view bytes) {
  auto doc = json::Parse(bytes);
  if (!doc) return doc.error();
  if (doc->is_null()) {
    entries_.clear();
    // Remembers that the input was null rather than [], so that Save can write the same form back.
    null_ = true;
    return {};
  }
  if (!doc->is_array()) return json::TypeError(*doc, "model.SharedFolders");
  std::vector<SharedFolder> read;
  for (const auto& e : *doc) {
    SharedFolder s;
    if (!e.is_object() && !e.is_null()) return json::TypeError(e, "model.SharedFolder");
    if (e.is_object()) {
      for (const auto& [k, v] : e.items()) {
        if (strings::EqualFoldASCII(k, "Path")) {
          // The type is checked first because the result of FromJSON is dereferenced without a
          // test on the next line.
          if (!v.is_null() && !v.is_string()) return json::TypeError(v, "SharedFolder.Path");
          if (v.is_string()) s.Path = *relativepath::Path::FromJSON(v);
        } else if (strings::EqualFoldASCII(k, "Owner")) {
          if (Error err = json::ReadString(v, "SharedFolder.Owner", s.Owner)) return err;
        }
      }
    }
    read.push_back(std::move(s));
  }
  entries_ = std::move(read);
  null_ = false;
  return {};
}

void SharedFolders::ForEach(const std::function<void(const relativepath::Path&, const std::string&)>& f) const {
  for (const SharedFolder& s : entries_) f(s.Path, s.Owner);
}

std::string SharedFolders::Save() const {
  // Both conditions count: an Add after loading null leaves null_ set, but the list is no longer
  // empty and is written as an array.
  if (null_ && entries_.empty()) return "null";
  std::string out;
  json::Writer w(out, json::Layout{" ", 0});
  w.BeginArray();
  for (const SharedFolder& s : entries_) {
    w.BeginObject();
    w.Key("Path");
    w.String(s.Path.String());
    w.Key("Owner");
    w.String(s.Owner);
    w.EndObject();
  }
  w.EndArray();
  return out;
}

// Each path is looked up by a linear scan of the opposite list, so the cost grows with the product
// of the two lengths. Added follows the order of other, Removed the order of this list.
SharedFolders::Changes SharedFolders::Diff(const SharedFolders& other) const {
  auto holds = [](const std::vector<SharedFolder>& list, const relativepath::Path& p) {
    for (const SharedFolder& s : list) {
      if (s.Path.Equal(p)) return true;
    }
    return false;
  };
  Changes c;
  for (const SharedFolder& s : other.entries_) {
    if (!holds(entries_, s.Path)) c.Added.push_back(s);
  }
  for (const SharedFolder& s : entries_) {
    if (!holds(other.entries_, s.Path)) c.Removed.push_back(s);
  }
  return c;
}

}  // namespace qorsa::model

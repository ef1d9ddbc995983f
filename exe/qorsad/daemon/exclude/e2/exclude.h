// The ignore rules of each backed-up folder: built-in patterns, the user's patterns and the
// hidden-files switch, kept as one JSON record per root by a storage the caller provides.
//
// Decisions take no lock: each reads its excluder's model once, and a reload publishes whole
// new models only at its end, so a decision never sees a half-built record.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/patternmatch/patternmatch.h"
#include "pkg/proto/ignores/ignores.pb.h"

namespace qorsa::exclude {

using localpath::LPath;

// The storage of the records, keyed by the root's path text.
class Database {
 public:
  virtual ~Database() = default;
  // Empty when there is no record.
  virtual Result<std::string> Get(std::string_view key) = 0;
  virtual Result<std::vector<std::string>> List() = 0;
  virtual Error Remove(std::string_view key) = 0;
  virtual Error Save(std::string_view key, std::string_view data) = 0;
};

// One built-in rule. With systempath, line is an absolute path that applies, relative to the
// root, only to roots above it.
struct AutoIgnore {
  std::string line;
  bool systempath = false;
};

// One pattern: its text as stored and shown (also the reason when it matches), and its compiled
// form (none when the text no longer compiles: it then matches nothing).
struct Pattern {
  std::string line;
  std::optional<patternmatch::Pattern> p;
  bool Match(std::string_view rel) const { return p && p->Match(rel); }
};

// The record of one root.
struct ModelData {
  int Version = 0;  // 1 once loaded and sanitised
  std::string Root;
  std::vector<Pattern> Patterns;
  bool IgnoreHiddenFiles = false;
};

// Indented JSON: keys "version", "root", "patterns", "ignoreHidden".
std::string WriteModel(const ModelData& m);
// Fills m from the JSON (compiles nothing); on an error what was read stays.
Error ReadModel(std::string_view data, ModelData& m);

// Every pattern line in NFC, the record written again. Empty data is an empty record.
Result<std::string> PatchNFCData(std::string_view data);

// One root's rule set.
class Excluder {
 public:
  Excluder(LPath root, std::vector<Pattern> always, std::shared_ptr<const ModelData> model);

  const LPath& Root() const { return root_; }
  // (ignored, reason) for a folder or a file below the root.
  std::pair<bool, std::string> IgnoreFolder(const LPath& path, const fsenv::FileInfo& info) const;
  std::pair<bool, std::string> IgnoreFile(const LPath& path, const fsenv::FileInfo& info) const;
  // The common rules on a path relative to the root.
  bool Match(std::string_view text) const;
  ::ignores::Root Export() const;
  std::string String() const;

  std::shared_ptr<const ModelData> Model() const { return model_.load(); }
  void SetModel(std::shared_ptr<const ModelData> m) { model_.store(std::move(m)); }

 private:
  std::pair<bool, std::string> Common(const std::string& rel, const ModelData& m) const;
  Result<std::string> Relative(const LPath& path) const;

  LPath root_;
  std::vector<Pattern> always_;
  std::atomic<std::shared_ptr<const ModelData>> model_;
};

// "pattern is always matched"
const Error& ErrAlwaysMatched();

// The registry of every root's excluder.
class Root {
 public:
  // Builds the registry and loads every record.
  static Result<std::unique_ptr<Root>> New(std::shared_ptr<Database> db, bool ignoreHiddenFiles);

  Error AddRoot(const LPath& root);
  Error RemoveRoot(const LPath& root);
  Error IgnoreHiddenFiles(bool on);
  Error AddPattern(std::string_view pattern, const LPath& root);
  Error RemovePattern(std::string_view pattern, const LPath& root);
  // Null (logged) when the registry does not hold the root.
  std::shared_ptr<Excluder> Get(const LPath& root);
  bool Contains(const LPath& root);
  std::vector<std::shared_ptr<Excluder>> All();

  const std::vector<AutoIgnore>& Always() const { return always_; }

 private:
  Root(std::shared_ptr<Database> db, bool ignoreHiddenFiles);
  Error reload();
  std::shared_ptr<Excluder> newExcluder(const std::string& root) const;
  std::shared_ptr<const ModelData> defaultModel() const;
  Error saveCopy(const std::string& key, const ModelData& copy);

  std::mutex mu_;
  std::shared_ptr<Database> db_;
  std::map<std::string, std::shared_ptr<Excluder>> excluders_;
  std::vector<AutoIgnore> always_;
  std::vector<std::string> defaults_;
  bool ignoreHiddenFiles_ = false;
};

// The pattern with the root's own path replaced by "/" (when it starts with it), in NFC, and
// whether the root prefix was there.
std::pair<std::string, bool> SanitizeRootExclude(std::string_view pattern, std::string_view root);
// Drops empty and repeated lines and turns "\" into "/"; true when anything changed.
bool Dirty(ModelData& m);

}  // namespace qorsa::exclude

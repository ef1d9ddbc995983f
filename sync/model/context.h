// Context of one sync round, and the shared-folder list.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/measure/measure.h"
#include "pkg/path/relativepath/relativepath.h"
#include "pkg/report/trace/trace.h"
#include "sync/model/file.h"

namespace qorsa::model {

struct Filedata {
  std::string Checksum;
  std::int64_t Size = 0;
  friend bool operator==(const Filedata&, const Filedata&) = default;
};

class Context {
 public:
  // True when two versions of a file count as unchanged.
  std::function<bool(const File&, const File&)> FileDiff;
  // Fills in the checksum of the file that lies in the folder.
  std::function<Error(const relativepath::Path& folder, File& f)> Checksum;
  std::shared_ptr<trace::Tracer> Trace;
  // The user's name that conflicted-copy names carry.
  std::string Username;
  // Today's local date as conflicted-copy names carry it ("2024-03-01"); the runner sets it
  // from its clock at the start of a round (DateOf).
  std::string Date;
  measure::Count Checksummed;

  void Add(std::string_view filePath, std::string_view checksum, std::int64_t size);
  // The stored checksum, or empty and false.
  std::pair<std::string, bool> Get(std::string_view filePath) const;
  Context& SetUsername(std::string name);
  Context& SetTracer(std::shared_ptr<trace::Tracer> t);
  Context& SetDate(std::string date);

  // The checksum cache as one compact JSON object, keys in byte order.
  std::string ChecksumData() const;
  // Reads a cache dump back, replacing the cache (Checksummed is not changed).
  Error LoadChecksumData(std::string_view bytes);
  // Writes the cache dump as a state file (0600, its folder 0700 when created).
  Error Save(fsenv::Env& env, const localpath::LPath& file) const;
  const std::map<std::string, Filedata, std::less<>>& Checksums() const { return checksums_; }

 private:
  std::map<std::string, Filedata, std::less<>> checksums_;
};

// difffile as comparison, a checksum callback that always fails, the silent tracer, no user
// name, no date, an empty cache.
std::shared_ptr<Context> DefaultContext();
// The local calendar date of t as "YYYY-MM-DD".
std::string DateOf(std::chrono::system_clock::time_point t);

struct SharedFolder {
  relativepath::Path Path;
  std::string Owner;
  friend bool operator==(const SharedFolder&, const SharedFolder&) = default;
};

class SharedFolders {
 public:
  std::size_t Count() const { return entries_.size(); }
  void Add(relativepath::Path path, std::string owner);
  // Replaces the entries with a decoded JSON array.
  Error Load(std::string_view bytes);
  void ForEach(const std::function<void(const relativepath::Path&, const std::string&)>& f) const;
  // The JSON array with a one-space indent.
  std::string Save() const;
  struct Changes {
    std::vector<SharedFolder> Added, Removed;
  };
  // Entries of other whose path is in no entry of this list, and the reverse; owners ignored.
  Changes Diff(const SharedFolders& other) const;
  const std::vector<SharedFolder>& Entries() const { return entries_; }

 private:
  std::vector<SharedFolder> entries_;
  bool null_ = false;
};

}  // namespace qorsa::model

// The path filter of sync: one chain that answers, for a path inside the sync root, whether sync
// leaves it alone. Members, first match decides: the selective-sync entries, the default
// patterns, the default file names, the download folder (and two neighbours of it), and last
// the names rule, which reports each bad name to the error handler.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/relativepath/relativepath.h"
#include "pkg/report/trace/trace.h"
#include "sync/pathfilter/names.h"

namespace qorsa::pathfilter {

struct Answer {
  bool filtered = false;
  // Only meaningful when filtered: the path's change events are still delivered (the names rule).
  bool keepEvent = false;
  friend bool operator==(const Answer&, const Answer&) = default;
};

class Filter {
 public:
  virtual ~Filter() = default;
  // second is the target of a remote move, else empty; remote goes to the error handler.
  virtual Answer Check(const Path& path, const Path& second, bool remote) = 0;
};

// Receives each name the names rule refuses, with the remote flag of the question.
using ErrorHandler = std::function<void(const Error& err, bool remote)>;

// "*" matches any run of characters, "/" included; every other character only itself.
bool MatchPattern(std::string_view pattern, std::string_view text);

// One selective-sync entry: a path excluded with everything below it, or else a pattern.
struct SelectiveFilterData {
  Path PathValue;
  std::string Pattern;
  bool Valid() const { return PathValue.IsEmpty() != Pattern.empty(); }
  friend bool operator==(const SelectiveFilterData& a, const SelectiveFilterData& b) {
    return a.PathValue.String() == b.PathValue.String() && a.Pattern == b.Pattern;
  }
};

class SyncSelectiveFilter final : public Filter {
 public:
  explicit SyncSelectiveFilter(std::shared_ptr<trace::Tracer> log) : log_(std::move(log)) {}
  // Keeps only valid entries.
  void AddPath(SelectiveFilterData d);
  Answer Check(const Path& path, const Path& second, bool remote) override;
  std::vector<SelectiveFilterData> Paths;

 private:
  std::shared_ptr<trace::Tracer> log_;
};

class PatternFilter final : public Filter {
 public:
  PatternFilter(std::vector<std::string> patterns, std::shared_ptr<trace::Tracer> log)
      : patterns_(std::move(patterns)), log_(std::move(log)) {}
  Answer Check(const Path& path, const Path& second, bool remote) override;

 private:
  std::vector<std::string> patterns_;
  std::shared_ptr<trace::Tracer> log_;
};

// Compares the last component, exactly.
class FileNameFilter final : public Filter {
 public:
  FileNameFilter(std::set<std::string, std::less<>> names, std::shared_ptr<trace::Tracer> log)
      : filenames_(std::move(names)), log_(std::move(log)) {}
  void Add(std::string name) { filenames_.insert(std::move(name)); }
  Answer Check(const Path& path, const Path& second, bool remote) override;

 private:
  std::set<std::string, std::less<>> filenames_;
  std::shared_ptr<trace::Tracer> log_;
};

class IllegalPathFilter final : public Filter {
 public:
  IllegalPathFilter(ErrorHandler handler, std::shared_ptr<trace::Tracer> log)
      : errHandler_(std::move(handler)), log_(std::move(log)) {}
  Answer Check(const Path& path, const Path& second, bool remote) override;

 private:
  ErrorHandler errHandler_;
  std::shared_ptr<trace::Tracer> log_;
};

// An ordered list without a lock of its own; the first member that filters decides.
class MultiFilter final : public Filter {
 public:
  explicit MultiFilter(std::vector<std::shared_ptr<Filter>> filters) : filters_(std::move(filters)) {}
  Answer Check(const Path& path, const Path& second, bool remote) override;

 private:
  std::vector<std::shared_ptr<Filter>> filters_;
};

// The chain, shared by the tree and event sources, which check from their own tasks. The members
// are a list replaced whole on Add, so a check reads them without waiting; the members never
// change once added, and each may be checked from several tasks at once.
class Filters final : public Filter {
 public:
  explicit Filters(std::shared_ptr<trace::Tracer> tracer) : tracer_(std::move(tracer)) {}
  Answer Check(const Path& path, const Path& second, bool remote) override;
  void Add(std::shared_ptr<Filter> f);
  // The members as they are now.
  std::shared_ptr<Filter> Get();

 private:
  using Members = std::vector<std::shared_ptr<Filter>>;
  std::atomic<std::shared_ptr<const Members>> filters_{std::make_shared<const Members>()};
  std::shared_ptr<trace::Tracer> tracer_;
};

// Never filters.
std::shared_ptr<Filter> NullFilter();
// Get of an absent chain: logs and answers a filter that never filters.
std::shared_ptr<Filter> Get(Filters* chain);

// The chain of a sync root, downloadFolder relative to it (/.qorsaclouddownload).
std::shared_ptr<Filters> New(std::shared_ptr<trace::Tracer> tracer, const Path& downloadFolder, ErrorHandler handler,
                             const std::vector<SelectiveFilterData>& selective);

// The selective-sync file "selective.dat": a JSON array of {"path", "pattern"} objects.
// Empty input (or JSON null) gives no entries; anything else that is not such an array fails.
Result<std::vector<SelectiveFilterData>> ParseSelectiveData(std::string_view bytes);
// The stored form of entries, one-space indent.
std::string FormatSelectiveData(const std::vector<SelectiveFilterData>& entries);
// Entries for the user's chosen folders: relative paths in NFC, empty patterns.
std::vector<SelectiveFilterData> SelectiveEntriesFromPaths(const std::vector<std::string>& paths);
// The entries of the file; a missing, unreadable or unparsable file gives none and a log line.
std::vector<SelectiveFilterData> LoadSelectiveData(fsenv::Env& env, const localpath::LPath& file);
// Writes the file as a state file (0600, its folder made 0700 when missing, replaced in one
// step); an empty list removes it.
Error SaveSelectiveData(fsenv::Env& env, const localpath::LPath& file, const std::vector<SelectiveFilterData>& entries);

}  // namespace qorsa::pathfilter

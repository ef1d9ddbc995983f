// The sync application's selective-sync list: kept in memory, stored in "selective.dat", and
// turned on demand into a fresh path filter chain for the tree and event sources.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/relativepath/relativepath.h"
#include "pkg/report/trace/trace.h"
#include "sync/pathfilter/pathfilter.h"

namespace qorsa::sync::app {

using localpath::LPath;
using pathfilter::SelectiveFilterData;
using relativepath::Path;

struct FilterConfig {
  // Given to every chain; the application passes the silent tracer.
  std::shared_ptr<trace::Tracer> tracer;
  // Always filtered out (/.qorsaclouddownload).
  Path downloadroot;
  // The error store's Add, for names that cannot be synced.
  pathfilter::ErrorHandler errHandler;
  // "selective.dat" in the sync data folder.
  LPath selectiveSyncPath;
  LPath localRoot;
  // Where "selective.dat" is read and written.
  fsenv::Env* env = nullptr;
};

// The entries of the file; a missing, unreadable or unparsable file gives none (and a log line).
std::vector<SelectiveFilterData> LoadSelectiveSyncData(fsenv::Env& env, const LPath& file);

// Held by the sync application alone, which calls it only from its service's calls, one at a time
// (a triggered round's start among them, while the service waits for it), so it has no lock. The
// tree and event sources each get a chain of their own from ToPathFilter and never call it.
class Filter {
 public:
  Filter(FilterConfig cfg, std::vector<SelectiveFilterData> data);

  // Replaces the list (texts made relative paths in NFC) and stores it; an empty list removes
  // the file. On a failure the list stays as it was.
  Error SetSelectiveSyncPaths(const std::vector<std::string>& paths);
  // Appends to the list and stores it; nothing happens for an empty list. A failed write keeps
  // the appended entries in memory.
  Error AddSelectiveSyncPaths(const std::vector<std::string>& paths);
  // The paths of the entries that have one, in list order.
  std::vector<Path> GetSelectiveSyncPaths();
  // A new chain from the current entries; the Filter keeps none.
  std::shared_ptr<pathfilter::Filters> ToPathFilter();

  LPath LocalRoot();
  // The root moved.
  void SetLocalRoot(LPath root);
  std::vector<SelectiveFilterData> Data();

 private:
  // Stores entries and makes what reads back from the stored bytes the current list.
  Error store(std::vector<SelectiveFilterData> entries);

  FilterConfig cfg_;
  std::vector<SelectiveFilterData> data_;
};

}  // namespace qorsa::sync::app

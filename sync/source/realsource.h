// The tree sources of one sync root over the sync database, the local disk and the cloud.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "pkg/concurrent/clock.h"
#include "pkg/report/trace/trace.h"
#include "sync/db/db.h"
#include "sync/filesystem/filesystem.h"
#include "sync/source/namechange/namechange.h"
#include "sync/source/remote.h"
#include "sync/source/source.h"

namespace qorsa::source {

struct Dependencies {
  localpath::LPath localRoot;
  std::shared_ptr<RemoteAPI> remote;
  std::shared_ptr<db::DB> db;
  std::shared_ptr<trace::Tracer> trace;
  std::shared_ptr<Cache> cache;
  std::shared_ptr<filesystem::FileSystem> fs;
  std::shared_ptr<pathfilter::Filter> filter;
  // Times the waits before a listing is tried again.
  concurrent::Clock* clock = nullptr;
  // The scanner's own non-blocking errors (a local name it cannot change); traced when unset.
  pathfilter::ErrorHandler onScanError;
};

// Fails when a dependency is missing.
Result<std::unique_ptr<Root>> NewRealSource(Dependencies deps);

// Removes from the folder every subfolder and file that the filter excludes; true when anything
// went.
bool FilterFolder(pathfilter::Filter& filter, model::Folder& folder, bool remote);
struct FilteredTree {
  model::FolderSlice removed, changed;
};
// Drops the excluded folders of the tree and filters the others.
FilteredTree FilterTree(pathfilter::Filter& filter, model::Tree& tree, bool remote);

// The listing of a remote folder as a record: names in NFC, the service's spelling kept.
model::FolderRef FolderFromListing(const relativepath::Path& path, const qftp::PathItem& item);

// Tries before a remote whole tree gives up on an authentication failure, and the wait between.
inline constexpr int kRemoteTreeTries = 4;
inline constexpr concurrent::Duration kAuthRetryWait = std::chrono::seconds(15);

}  // namespace qorsa::source

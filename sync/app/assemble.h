// The parts of one sync root between the cloud client and the engine: file-system layer, cursor
// cache, download cache, remote API adapter, shared-folder manager, change-log tracer, performer
// and tree sources. The application builds them from its record; the whole-round test harness
// builds them over its own disk and database, so both run the same assembly.
#pragma once

#include <atomic>
#include <memory>

#include "pkg/errors/errors.h"
#include "sync/app/cloud.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/relativepath/relativepath.h"
#include "pkg/report/trace/trace.h"
#include "pkg/runtime/runtime.h"

namespace qorsa::changelist {
class IChangeList;
}
namespace qorsa::db {
class Database;
}
namespace qorsa::download {
class DownloadCache;
class ILoop;
}  // namespace qorsa::download
namespace qorsa::filesystem {
class FileSystem;
}
namespace qorsa::localfiles {
class LocalFileDB;
}
namespace qorsa::observe {
class Observer;
}
namespace qorsa::pathfilter {
class Filter;
}
namespace qorsa::perform {
class Performer;
}
namespace qorsa::qftp {
class Uploader;
}  // namespace qorsa::qftp
namespace qorsa::shared {
class SharedFolders;
}
namespace qorsa::source {
class Cache;
class Root;
}  // namespace qorsa::source
namespace qorsa::syncerrors {
class ErrorStore;
}

namespace qorsa::sync::app {

class RemoteApi;
class Tracer;

// Below the root; downloads wait there, and the path filter keeps it out of sync both ways.
const relativepath::Path& DownloadStaging();

// Creates a missing data folder; a failure to look at it other than a refused permission is
// passed over, as the opens that follow report it better.
Error EnsureDataFolder(fsenv::Env& env, const localpath::LPath& appdata);

// The error store of a root, reading the name rules of the path filter's errors.
std::shared_ptr<syncerrors::ErrorStore> NewErrorStore(fsenv::Env& env, const localpath::LPath& root,
                                                      std::shared_ptr<trace::Tracer> log);

// The root the parts work in now: it changes when the root moves, while rounds may read it. A
// snapshot replaced whole, so readers never wait for the move.
class CurrentRoot {
 public:
  explicit CurrentRoot(localpath::LPath root) : root_(std::make_shared<const localpath::LPath>(std::move(root))) {}
  localpath::LPath Get() const { return *root_.load(); }
  void Set(localpath::LPath root) { root_.store(std::make_shared<const localpath::LPath>(std::move(root))); }

 private:
  std::atomic<std::shared_ptr<const localpath::LPath>> root_;
};

struct PartsDeps {
  // The disk of the root and the cursor cache, the clock of every wait, the shared-folder
  // checks' tasks.
  runtime::Runtime rt;
  localpath::LPath root;
  // Holds the cursor cache folder.
  localpath::LPath appdata;
  CloudClients api;
  localfiles::LocalFileDB* localFiles = nullptr;
  download::ILoop* downloader = nullptr;
  std::shared_ptr<qftp::Uploader> uploader;
  observe::Observer* observer = nullptr;
  std::shared_ptr<db::Database> database;
  // Where completed actions are recorded.
  std::shared_ptr<changelist::IChangeList> changes;
  // The path filter chain of the tree sources.
  std::shared_ptr<pathfilter::Filter> filter;
  // Marks shared folders; empty leaves them unmarked.
  localpath::LPath sharedFolderIcon;
  // The tree sources' lines.
  std::shared_ptr<trace::Tracer> sourceTracer;
  // The performer's informational lines and its failure lines.
  std::shared_ptr<trace::Tracer> performerLog;
  std::shared_ptr<trace::Tracer> performerErrors;
  // The root, shared with whatever else follows it (the change log's bucket).
  std::shared_ptr<CurrentRoot> current;
};

struct Parts {
  std::shared_ptr<filesystem::FileSystem> fs;
  std::shared_ptr<source::Cache> cursors;
  std::shared_ptr<download::DownloadCache> downloads;
  std::shared_ptr<RemoteApi> remote;
  std::shared_ptr<shared::SharedFolders> shares;
  // Runs the shared-folder check after each completed round.
  std::shared_ptr<Tracer> tracer;
  std::shared_ptr<perform::Performer> performer;
  std::shared_ptr<source::Root> sources;
  std::shared_ptr<CurrentRoot> current;

  // The staging folder and the last-synced records the performer consults follow the root; the
  // performer and sources are moved by their own calls.
  void MoveRoot(const localpath::LPath& root);
};

// Fails when a dependency is missing or a part cannot be made; what was made is released.
Result<Parts> BuildParts(const PartsDeps& d);

}  // namespace qorsa::sync::app

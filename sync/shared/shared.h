// The shared folders of one sync root: folders of the sync area shared with other users, each
// with the user who owns it. The list comes from the service, is kept in the sync database and
// answers whether a path is, or lies inside, a shared folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/executor.h"
#include "pkg/errors/errors.h"
#include "pkg/network/qftp/remote.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/relativepath/relativepath.h"
#include "sync/db/db.h"
#include "sync/model/context.h"
#include "sync/perform/performer.h"

namespace qorsa::shared {

using perform::SharedFolder;

// Where the list comes from.
class CustomFolderApi {
 public:
  virtual ~CustomFolderApi() = default;
  virtual Result<std::vector<qftp::CollaborativeFolder>> ListCollaborativeFolders() = 0;
};

// What the performer asks.
class SharedFolderChecker {
 public:
  virtual ~SharedFolderChecker() = default;
  // The first listed folder that holds the path; the folder itself does not count.
  virtual std::optional<SharedFolder> HasSharedFolderParent(const relativepath::Path& path) = 0;
  // The first listed folder at the path.
  virtual std::optional<SharedFolder> IsSharedFolder(const relativepath::Path& path) = 0;
};

// The push events after which the list is refreshed.
inline constexpr int kAcceptShareFolderInvite = 37;
inline constexpr int kInitShareFolder = 39;
inline constexpr int kLeaveShareFolder = 40;
inline constexpr int kUnshareSharedFolder = 42;

// What the sync application holds.
class SharedFolders : public SharedFolderChecker {
 public:
  // Refreshes the list; a changed list is stored and the folders' marks follow it.
  virtual void Check() = 0;
  // A push event of the given type: the share events start a check one second later.
  virtual void OnRemoteEvent(int eventType) = 0;
};

struct Dependencies {
  std::shared_ptr<CustomFolderApi> api;
  localpath::LPath root;
  // The file that marks a shared folder; empty when the edition has none, which leaves the
  // store and the marks alone.
  localpath::LPath icon;
  db::SharedFolderDB* store = nullptr;
  // Existence tests of marked folders.
  fsenv::Env* env = nullptr;
  concurrent::Clock* clock = nullptr;
  // Runs the checks that push events start.
  concurrent::Executor* executor = nullptr;
};

// Fails when a dependency is missing.
Result<std::shared_ptr<SharedFolders>> Folders(Dependencies deps);

}  // namespace qorsa::shared

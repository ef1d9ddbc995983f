// The file manager extension's calls: the overlay status of a local path, the watches of open
// folders, and the context menu with the remote path of a chosen command.
//
// Answers come from the sync service first and the backup manager after it; watches follow the
// busy-path trees of the sync root and of the backups (see watches.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exe/qorsad/daemon/filebrowser/backupside.h"
#include "exe/qorsad/daemon/filebrowser/watches.h"
#include "exe/qorsad/daemon/localapi/localapi.h"
#include "exe/qorsad/daemon/syncapp/port.h"
#include "pkg/report/trace/trace.h"

namespace qorsa::filebrowser {

// The user's switches of the extension.
struct UserSwitches {
  bool OverlayIconsOff = false;
  bool ContextMenuOff = false;
  std::string Language;
};

// The user settings as they stand, read at each call.
class UserSettings {
 public:
  virtual ~UserSettings() = default;
  // The switches as the user settings hold them; none without settings.
  virtual std::optional<UserSwitches> Switches() = 0;
  // The whole daemon is paused.
  virtual bool Paused() = 0;
};

// Where the calls trace what they do, as the debug settings choose it now.
class TraceChoice {
 public:
  virtual ~TraceChoice() = default;
  // None: the discarding tracer.
  virtual std::shared_ptr<trace::Tracer> Current() = 0;
};

// No tracing of the extension's calls.
class NoTracing final : public TraceChoice {
 public:
  std::shared_ptr<trace::Tracer> Current() override { return nullptr; }
};

struct Deps {
  fsenv::Env& Env;
  syncapp::Sync& Sync;
  std::shared_ptr<BackupSide> Backup;
  UserSettings& Settings;
  TraceChoice& Trace;
  // Changes one watch may have waiting before it is dropped.
  size_t QueueLimit = 1 << 16;
};

struct Menu {
  std::vector<api::ContextMenuCommand> Commands;
  api::ContextMenuRoot Root;
};

class FileBrowser final : public localapi::FileBrowserApi, private TreeSource {
 public:
  explicit FileBrowser(Deps d);

  Error StartObservingPath(const concurrent::Context& ctx, const api::StartObservingPathRequest& r,
                           const localapi::Sender<api::ObservePathResponse>& send) override;
  Result<api::StopObservingPathResponse> StopObservingPath(const api::StopObservingPathRequest& r) override;
  Result<api::QueryPathStatusResponse> QueryPathStatus(const api::QueryPathStatusRequest& r) override;
  Result<api::QueryContextMenuResponse> QueryContextMenu(const api::QueryContextMenuRequest& r) override;
  Error ContextMenuCommand(const api::ContextMenuCommandRequest& r,
                           const std::function<void(const api::AwaitCommandResponse&)>& forward) override;
  Result<api::IsBlackListedBackupPathResponse> IsBlackListedBackupPath(
      const api::IsBlackListedBackupPathRequest& r) override;

  // The backup manager put a backup root in place.
  void AddBackupRootToWatchers(const LPath& root, std::shared_ptr<workingtree::WorkingTree> tree);

  // The overlay status of a path: the sync status where it has one, else the backup status.
  Result<api::NodeStatus> PathStatus(const LPath& path, bool isFolder);
  // The status a watch reports for a path that stopped being worked on; none when the path has gone.
  Result<std::optional<api::NodeStatus>> StoppedStatus(const LPath& path);
  Result<Menu> ContextMenu(const LPath& path, bool isFolder);
  Result<remotepath::RPath> RemotePathFromRoot(const LPath& path, const api::ContextMenuRoot& root);

  Watches& watches() { return watches_; }

 private:
  std::optional<RootTree> TreeFor(const LPath& path) override;
  std::shared_ptr<trace::Tracer> tracer();

  Deps d_;
  Watches watches_;
};

}  // namespace qorsa::filebrowser

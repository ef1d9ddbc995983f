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

struct Deps {
  fsenv::Env* Env = nullptr;
  syncapp::Sync* Sync = nullptr;
  std::shared_ptr<BackupSide> Backup;
  // The switches as the user settings hold them; none without settings.
  std::function<std::optional<UserSwitches>()> Switches;
  // The whole daemon is paused.
  std::function<bool()> Paused;
  // Where the calls trace what they do; the discarding tracer when empty.
  std::function<std::shared_ptr<trace::Tracer>()> Tracer;
  // Changes one watch may have waiting before it is dropped.
  size_t QueueLimit = 1 << 16;
};

struct Menu {
  std::vector<api::ContextMenuCommand> Commands;
  api::ContextMenuRoot Root;
};

class FileBrowser final : public localapi::FileBrowserApi {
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
  std::optional<RootTree> treeFor(const LPath& path);
  std::shared_ptr<trace::Tracer> tracer();

  Deps d_;
  Watches watches_;
};

}  // namespace qorsa::filebrowser

// The daemon's side of what the backup manager needs of it.
#pragma once

#include <functional>
#include <memory>

#include "exe/qorsad/daemon/backup/app/external.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "pkg/events/fswatch/fswatch.h"

namespace qorsa::daemon {

struct BackupExternalDeps {
  std::function<std::shared_ptr<const config::UserConfig>()> Settings;
  // Changes the schedule mode through the settings commit, which applies it.
  std::function<void(settings::ScheduleMode)> SetScheduleMode;
  std::shared_ptr<fswatch::FSWatch> Watcher;  // may be null
  std::function<bool()> LoggedIn;
  // Refreshes the account and answers whether it is out of space.
  std::function<bool()> OutOfSpace;
  std::shared_ptr<backupapp::BackupCloud> Cloud;
  std::function<std::string()> Username;
  bool IsDesktopApp = false;
  fsenv::Env* Env = nullptr;  // required by BackupStat: the disk its checks ask
  // The application state's watch registration.
  std::function<void(backupapp::AppStateFilter, backupapp::AppStateCallback)> WatchForChange;
  // The file manager's watches; may be empty.
  std::function<void(const localpath::LPath&, std::shared_ptr<workingtree::WorkingTree>)> AddRootToWatchers;
};

class BackupExternal final : public backupapp::External {
 public:
  explicit BackupExternal(BackupExternalDeps d) : d_(std::move(d)) {}
  bool AllBackupsPaused() override;
  std::pair<backupapp::StatResult, Error> BackupStat(const localpath::LPath& path, bool ignoreWarning) override;
  backup::WatchFactory Events() override;
  bool LoggedIn() override { return d_.LoggedIn(); }
  bool OutOfSpace() override { return d_.OutOfSpace(); }
  Result<backupapp::JobStatus> QueryBackgroundJobStatus(const std::string& id) override {
    return d_.Cloud->QueryBackgroundJobStatus(id);
  }
  Result<std::string> RemoveRemoteBackup(const remotepath::RPath& path) override {
    return d_.Cloud->RemoveRemoteBackup(path);
  }
  Result<std::string> RenameRemoteBackup(const concurrent::Context& ctx, const remotepath::RPath& from,
                                         const remotepath::RPath& to) override {
    return d_.Cloud->RenameRemoteBackup(ctx, from, to);
  }
  void ScheduleRevertedToInterval() override;
  std::string Username() override { return d_.Username(); }
  void WatchForChange(backupapp::AppStateFilter filter, backupapp::AppStateCallback callback) override {
    d_.WatchForChange(std::move(filter), std::move(callback));
  }
  void AddBackupRootToWatchers(const localpath::LPath& root, std::shared_ptr<workingtree::WorkingTree> tree) override {
    if (d_.AddRootToWatchers) d_.AddRootToWatchers(root, std::move(tree));
  }

 private:
  BackupExternalDeps d_;
};

}  // namespace qorsa::daemon

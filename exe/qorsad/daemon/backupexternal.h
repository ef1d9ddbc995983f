// The daemon's side of what the backup manager needs of it.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "exe/qorsad/daemon/account/port.h"
#include "exe/qorsad/daemon/appstate.h"
#include "exe/qorsad/daemon/backup/app/external.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "pkg/auth/port.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/events/fswatch/fswatch.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/report/workingtree/workingtree.h"

namespace qorsa::daemon {

// Where changes of the settings record go to be committed on the daemon's loop, which applies them.
using SettingsEditBox = loop::Mailbox<std::function<bool(config::UserConfig*)>>;
// Where a backup root in place goes, for the file manager's watches to follow its tree.
using BackupRootBox = loop::Mailbox<std::pair<localpath::LPath, std::shared_ptr<workingtree::WorkingTree>>>;

class BackupExternal final : public backupapp::External {
 public:
  // The settings and the session's logged-in and account feeds as published; the account manager
  // refreshes the account before an out-of-space answer; auth knows the user's name; the state
  // watchers hear of the application state. watcher may be null: no event watches.
  BackupExternal(std::shared_ptr<config::SettingsFeed> settings, std::shared_ptr<SettingsEditBox> edits,
                 std::shared_ptr<loop::Feed<bool>> loggedIn, std::shared_ptr<account::AccountManager> accounts,
                 std::shared_ptr<loop::Feed<account::Account>> account, std::shared_ptr<auth::Auth> auth,
                 std::shared_ptr<AppStateWatchers> watchers, std::shared_ptr<BackupRootBox> roots,
                 std::shared_ptr<backupapp::BackupCloud> cloud, std::shared_ptr<fswatch::FSWatch> watcher,
                 fsenv::Env& env, bool isDesktopApp)
      : settings_(std::move(settings)),
        edits_(std::move(edits)),
        loggedIn_(std::move(loggedIn)),
        accounts_(std::move(accounts)),
        account_(std::move(account)),
        auth_(std::move(auth)),
        watchers_(std::move(watchers)),
        roots_(std::move(roots)),
        cloud_(std::move(cloud)),
        watcher_(std::move(watcher)),
        env_(env),
        isDesktopApp_(isDesktopApp) {}
  bool AllBackupsPaused() override;
  std::pair<backupapp::StatResult, Error> BackupStat(const localpath::LPath& path, bool ignoreWarning) override;
  backup::WatchFactory Events() override;
  bool LoggedIn() override { return *loggedIn_->Get(); }
  // Refreshes the account and answers whether it is out of space.
  bool OutOfSpace() override;
  Result<backupapp::JobStatus> QueryBackgroundJobStatus(const std::string& id) override {
    return cloud_->QueryBackgroundJobStatus(id);
  }
  Result<std::string> RemoveRemoteBackup(const remotepath::RPath& path) override {
    return cloud_->RemoveRemoteBackup(path);
  }
  Result<std::string> RenameRemoteBackup(const concurrent::Context& ctx, const remotepath::RPath& from,
                                         const remotepath::RPath& to) override {
    return cloud_->RenameRemoteBackup(ctx, from, to);
  }
  // Changes the schedule mode through the settings commit, which applies it.
  void ScheduleRevertedToInterval() override;
  std::string Username() override { return auth_->Username(); }
  void WatchForChange(backupapp::AppStateFilter filter, backupapp::AppStateCallback callback) override;
  void AddBackupRootToWatchers(const localpath::LPath& root, std::shared_ptr<workingtree::WorkingTree> tree) override {
    roots_->Post({root, std::move(tree)});
  }

 private:
  std::shared_ptr<config::SettingsFeed> settings_;
  std::shared_ptr<SettingsEditBox> edits_;
  std::shared_ptr<loop::Feed<bool>> loggedIn_;
  std::shared_ptr<account::AccountManager> accounts_;
  std::shared_ptr<loop::Feed<account::Account>> account_;
  std::shared_ptr<auth::Auth> auth_;
  std::shared_ptr<AppStateWatchers> watchers_;
  std::shared_ptr<BackupRootBox> roots_;
  std::shared_ptr<backupapp::BackupCloud> cloud_;
  std::shared_ptr<fswatch::FSWatch> watcher_;
  fsenv::Env& env_;  // the disk BackupStat's checks ask
  bool isDesktopApp_;
};

}  // namespace qorsa::daemon

/*
 * Answers the backup manager's questions about settings, disk, account and application state, and
 * carries its requests back to the daemon. Reads come from published feeds, such as the settings
 * snapshot. A settings change is posted as an edit and not made here. Errors and callbacks are
 * converted to the forms the manager expects.
 */
#include "exe/qorsad/daemon/backupexternal.h"

#include "exe/qorsad/daemon/backup/app/port.h"
#include "exe/qorsad/daemon/remote/stat.h"
#include "exe/qorsad/daemon/status.h"
#include "pkg/log/log.h"

namespace qorsa::daemon {

bool BackupExternal::AllBackupsPaused() {
  // Holding one snapshot makes both flags come from the same record.
  const std::shared_ptr<const config::UserConfig> cfg = settings_->Get();
  return cfg->user().paused() || cfg->user().backuppaused();
}

std::pair<backupapp::StatResult, Error> BackupExternal::BackupStat(const localpath::LPath& path, bool ignoreWarning) {
  auto [st, err] = remote::Stat(env_, path, ignoreWarning, isDesktopApp_);
  const bool warning = err && errors::Is(err, remote::ErrMountableFilesystem());
  // Even on failure the caller learns whether the path exists; the file system is filled in only
  // for success or the warning.
  if (err && !warning) return {backupapp::StatResult{st.Exists, std::nullopt}, err};
  backupapp::StatResult out{st.Exists, st.fs};
  // The manager knows the warning by its own value.
  if (warning) return {out, errors::WithInner(err.Message(), backupapp::ErrMountableFilesystem())};
  return {out, {}};
}

backup::WatchFactory BackupExternal::Events() {
  // The factory holds the watcher weakly, so it does not keep it alive; once the watcher is gone,
  // the factory returns null.
  std::weak_ptr<fswatch::FSWatch> weak = watcher_;
  if (!watcher_) return {};
  return [weak](const localpath::LPath& root) -> std::shared_ptr<events::Watcher> {
    auto w = weak.lock();
    if (!w) return nullptr;
    return w->NewWatch(root);
  };
}

void BackupExternal::ScheduleRevertedToInterval() {
  log::Print("Settings reverted to interval");
  edits_->Post([](config::UserConfig* cfg) {
    // When the mode is already interval, the edit changes nothing and returns false.
    if (cfg->user().backupschedulemode() == settings::Interval) return false;
    cfg->mutable_user()->set_backupschedulemode(settings::Interval);
    return true;
  });
}

bool BackupExternal::OutOfSpace() {
  // Waits for the refresh before reading; if the manager has no account, the session's published
  // one decides.
  accounts_->UpdateAndWait();
  auto acc = accounts_->Get();
  return AccountFull(acc ? *acc : *account_->Get());
}

void BackupExternal::WatchForChange(backupapp::AppStateFilter filter, backupapp::AppStateCallback callback) {
  (void)watchers_->Add(std::move(filter),
                       [callback = std::move(callback)](AppState old, AppState now, const std::string& text,
                                                        const std::optional<qerror::Error>& err) {
                         // The pointer refers to the notification's own error, so the callback
                         // must not keep it.
                         return callback(old, now, text, err ? &*err : nullptr);
                       });
}

}  // namespace qorsa::daemon

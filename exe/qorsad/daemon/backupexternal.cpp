#include "exe/qorsad/daemon/backupexternal.h"

#include "exe/qorsad/daemon/backup/app/port.h"
#include "exe/qorsad/daemon/remote/stat.h"
#include "pkg/log/log.h"

namespace qorsa::daemon {

bool BackupExternal::AllBackupsPaused() {
  auto cfg = d_.Settings();
  return cfg && (cfg->user().paused() || cfg->user().backuppaused());
}

std::pair<backupapp::StatResult, Error> BackupExternal::BackupStat(const localpath::LPath& path, bool ignoreWarning) {
  auto [st, err] = remote::Stat(*d_.Env, path, ignoreWarning, d_.IsDesktopApp);
  const bool warning = err && errors::Is(err, remote::ErrMountableFilesystem());
  if (err && !warning) return {backupapp::StatResult{st.Exists, std::nullopt}, err};
  backupapp::StatResult out{st.Exists, st.fs};
  // The manager knows the warning by its own value.
  if (warning) return {out, errors::WithInner(err.Message(), backupapp::ErrMountableFilesystem())};
  return {out, {}};
}

backup::WatchFactory BackupExternal::Events() {
  std::weak_ptr<fswatch::FSWatch> weak = d_.Watcher;
  if (!d_.Watcher) return {};
  return [weak](const localpath::LPath& root) -> std::shared_ptr<events::Watcher> {
    auto w = weak.lock();
    if (!w) return nullptr;
    return w->NewWatch(root);
  };
}

void BackupExternal::ScheduleRevertedToInterval() {
  log::Print("Settings reverted to interval");
  d_.SetScheduleMode(settings::Interval);
}

}  // namespace qorsa::daemon

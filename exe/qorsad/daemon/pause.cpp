// Pause and resume of the whole daemon and of single backed-up folders; runs on the request loop.
#include "exe/qorsad/daemon/daemon.h"
#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"
#include "pkg/errors/coded/coded.h"

namespace qorsa::daemon {

void Daemon::changeSettings(const std::function<void(config::UserConfig*)>& change, bool save) {
  std::lock_guard lock(settingsMutex_);
  config::UserConfig next = usersettings::Copy(*settings());
  change(&next);
  if (Error err = save ? config::Save(next, runtimeConfig_.AppdataPath, s_.PasswordKey) : Error()) {
    log::Printf("Error saving config: {}", err.Message());
  }
  setSettings(std::move(next));
}

Error Daemon::handlePauseRequest(std::chrono::nanoseconds duration, bool on) {
  if (Error locked = currentAccount().IsLocked()) return locked;
  bool paused = settings()->user().paused();
  if (on) {
    if (!paused) return coded::Errorf(qerror::Error::AlreadyResumed, "already running");
    doResume();
    return {};
  }
  if (paused) return coded::Errorf(qerror::Error::AlreadyPaused, "already paused");
  doPause(duration);
  return {};
}

Error Daemon::handlePauseBackupRequest(const localpath::LPath& path, bool on) {
  if (Error locked = currentAccount().IsLocked()) return locked;
  return on ? doResumeBackup(path) : doPauseBackup(path);
}

void Daemon::doPause(std::chrono::nanoseconds duration) {
  concurrent::Time resumeAt = clock_->Now() + duration;
  const std::string& host = runtimeConfig_.Hostname;
  if (duration.count() != 0) {
    s_.Hooks->Post(fmt::format("qorsad is pausing for {} on {}", datetime::DurationString(duration), host));
    log::Printf("Pausing for {}. Resume @ {}", datetime::DurationString(duration), datetime::LocalTimeString(resumeAt));
  } else {
    s_.Hooks->Post(fmt::format("qorsad is pausing indefinitely on {}", host));
    log::Print("Pausing indefinitely");
  }
  changeSettings([&](config::UserConfig* cfg) {
    if (duration.count() != 0) {
      cfg->mutable_user()->set_resumeatunix(
          std::chrono::duration_cast<std::chrono::seconds>(resumeAt.time_since_epoch()).count());
    }
    cfg->mutable_user()->set_paused(true);
  });
  if (Error err = s_.Transfers->Pause()) log::Printf("Error pausing batch transfer manager: {}", err.Message());
  if (Error err = s_.Backup->Pause()) log::Printf("Error stopping backup scheduler: {}", err.Message());
  if (settings()->sync().enabled()) {
    if (Error err = s_.Sync->Stop()) log::Printf("Error stopping sync: {}", err.Message());
  }
  s_.ClearIOStatsTag("backup");
  log::Print("Paused");
}

void Daemon::doResume() {
  log::Print("Resuming");
  s_.Hooks->Post(fmt::format("qorsad is resuming on {}", runtimeConfig_.Hostname));
  changeSettings([](config::UserConfig* cfg) {
    cfg->mutable_user()->set_paused(false);
    cfg->mutable_user()->set_resumeatunix(0);
  });
  if (Error err = s_.Transfers->Resume()) {
    log::Printf("Error resuming batch transfer manager after resume: {}", err.Message());
  }
  if (Error err = s_.Backup->Resume()) log::Printf("Error starting backup scheduler after resume: {}", err.Message());
  if (Error err = s_.Sync->StartIfNotDisabled()) log::Printf("Error starting sync after resume: {}", err.Message());
  log::Print("Resumed");
}

Error Daemon::doPauseBackup(const localpath::LPath& path) {
  auto folder = s_.Backup->GetBackupForPath(path);
  if (!folder) return coded::Errorf(qerror::Error::BackupDoesNotExist, "can't find backup at path {}", path.String());
  return folder->Pause();
}

Error Daemon::doResumeBackup(const localpath::LPath& path) {
  auto folder = s_.Backup->GetBackupForPath(path);
  if (!folder) return coded::Errorf(qerror::Error::BackupDoesNotExist, "can't find backup at path {}", path.String());
  // While the whole daemon is paused only the mark is cleared; the next resume starts it.
  return folder->Resume(!settings()->user().paused());
}

}  // namespace qorsa::daemon

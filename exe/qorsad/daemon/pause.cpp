/*
 * Stops and restarts the daemon's transfers, backup and sync as one unit, with the paused flag in
 * the settings as the shared state. Request checks the account lock and that flag before it calls
 * DoPause or DoResume; these two check neither. Tick ends a timed pause by comparing the saved
 * resume time with the clock. In both directions the settings are changed before the services, and
 * a failing service is logged without stopping the remaining steps.
 */
#include "exe/qorsad/daemon/pause.h"

#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"
#include "pkg/errors/coded/coded.h"

namespace qorsa::daemon {

Error Pause::Request(std::chrono::nanoseconds duration, bool resume) {
  if (Error locked = d_.Account.Get()->IsLocked()) return locked;
  bool paused = d_.Settings.Get()->user().paused();
  if (resume) {
    if (!paused) return coded::Errorf(qerror::Error::AlreadyResumed, "already running");
    DoResume();
    return {};
  }
  if (paused) return coded::Errorf(qerror::Error::AlreadyPaused, "already paused");
  DoPause(duration);
  return {};
}

Error Pause::RequestFolder(const localpath::LPath& path, bool resume) {
  if (Error locked = d_.Account.Get()->IsLocked()) return locked;
  // The lookup comes after the lock check, so a locked account gets the lock error even for a path
  // without a backup.
  auto folder = d_.Backup.GetBackupForPath(path);
  if (!folder) return coded::Errorf(qerror::Error::BackupDoesNotExist, "can't find backup at path {}", path.String());
  if (!resume) return folder->Pause();
  // While the whole daemon is paused only the mark is cleared; the next resume starts it.
  return folder->Resume(!d_.Settings.Get()->user().paused());
}

void Pause::Tick() {
  auto cfg = d_.Settings.Get();
  // A resume time of 0 stands for a pause without end, which a tick must leave alone.
  if (!cfg->user().paused() || cfg->user().resumeatunix() == 0) return;
  auto resumeAt = concurrent::Time(std::chrono::seconds(cfg->user().resumeatunix()));
  auto now = d_.Clock.Now();
  // Strictly later: a tick at exactly the resume time still waits for the next one.
  if (now > resumeAt) {
    DoResume();
    return;
  }
  auto left = resumeAt - now;
  double m = std::chrono::duration<double>(left).count() / 60.0;
  // Logs once per hour while much time is left, then on every tick below ten minutes. With 120.5
  // minutes left, 120 % 60 is 0 and it logs; with 125.5 the remainder is 5 and it stays quiet.
  if (static_cast<int64_t>(m) % 60 == 0 || m < 10) log::Printf("paused: resuming in ~{}", datetime::DurationString(left));
}

void Pause::DoPause(std::chrono::nanoseconds duration) {
  concurrent::Time resumeAt = d_.Clock.Now() + duration;
  const std::string& host = d_.Hostname;
  if (duration.count() != 0) {
    d_.Hooks.Post(fmt::format("qorsad is pausing for {} on {}", datetime::DurationString(duration), host));
    log::Printf("Pausing for {}. Resume @ {}", datetime::DurationString(duration), datetime::LocalTimeString(resumeAt));
  } else {
    d_.Hooks.Post(fmt::format("qorsad is pausing indefinitely on {}", host));
    log::Print("Pausing indefinitely");
  }
  d_.Effects.ChangeSettings([&](config::UserConfig* cfg) {
    // Without a duration, resumeAt is just the present time and must not be stored, or the next
    // tick would end the pause.
    if (duration.count() != 0) {
      cfg->mutable_user()->set_resumeatunix(
          std::chrono::duration_cast<std::chrono::seconds>(resumeAt.time_since_epoch()).count());
    }
    cfg->mutable_user()->set_paused(true);
  });
  if (Error err = d_.Transfers.Pause()) log::Printf("Error pausing batch transfer manager: {}", err.Message());
  if (Error err = d_.Backup.Pause()) log::Printf("Error stopping backup scheduler: {}", err.Message());
  // Sync is stopped only if the settings enable it; on resume that decision is left to
  // StartIfNotDisabled.
  if (d_.Settings.Get()->sync().enabled()) {
    if (Error err = d_.Sync.Stop()) log::Printf("Error stopping sync: {}", err.Message());
  }
  d_.Effects.ClearIOStatsTag("backup");
  log::Print("Paused");
}

void Pause::DoResume() {
  log::Print("Resuming");
  d_.Hooks.Post(fmt::format("qorsad is resuming on {}", d_.Hostname));
  // Flag and time are cleared in one change, so a later pause without end does not inherit an old
  // resume time.
  d_.Effects.ChangeSettings([](config::UserConfig* cfg) {
    cfg->mutable_user()->set_paused(false);
    cfg->mutable_user()->set_resumeatunix(0);
  });
  if (Error err = d_.Transfers.Resume()) {
    log::Printf("Error resuming batch transfer manager after resume: {}", err.Message());
  }
  if (Error err = d_.Backup.Resume()) log::Printf("Error starting backup scheduler after resume: {}", err.Message());
  if (Error err = d_.Sync.StartIfNotDisabled()) log::Printf("Error starting sync after resume: {}", err.Message());
  log::Print("Resumed");
}

}  // namespace qorsa::daemon

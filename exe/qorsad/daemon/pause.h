// Pause and resume of the whole daemon and of single backed-up folders, and the timed resume.
// Runs on the request loop: the pause is part of the settings record that the loop owns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "exe/qorsad/daemon/account/port.h"
#include "exe/qorsad/daemon/backup/app/port.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "exe/qorsad/daemon/hook/hook.h"
#include "exe/qorsad/daemon/syncapp/port.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/errors/errors.h"
#include "pkg/network/transfer/port.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::daemon {

// What a pause changes beside the services: the settings record it is part of (changed and saved
// by the settings store, on the request loop) and the input/output statistics.
class PauseEffects {
 public:
  virtual ~PauseEffects() = default;
  // Changes fields of the current settings and saves them.
  virtual void ChangeSettings(const std::function<void(config::UserConfig*)>& change) = 0;
  // Clears the input/output statistics kept under a tag.
  virtual void ClearIOStatsTag(std::string_view tag) = 0;
};

struct PauseDeps {
  concurrent::Clock& Clock;
  hook::Manager& Hooks;
  transfer::TransferBatchManager& Transfers;
  backupapp::Backup& Backup;
  syncapp::Sync& Sync;
  std::string Hostname;
  // The settings record as the settings store publishes it.
  const config::SettingsFeed& Settings;
  // The session's account snapshot: while it is locked a pause or resume is refused.
  const loop::Feed<account::Account>& Account;
  PauseEffects& Effects;
};

class Pause {
 public:
  explicit Pause(PauseDeps deps) : d_(std::move(deps)) {}

  // A pause of duration (0: until resumed), or with resume a resume: refused while the account
  // is locked, 320 when already paused, 321 when already running.
  Error Request(std::chrono::nanoseconds duration, bool resume);
  // Pause or resume of the backed-up folder holding path: 110 when there is none.
  Error RequestFolder(const localpath::LPath& path, bool resume);
  // The minute tick: resumes once the resume time has passed, else notes the time left.
  void Tick();

  void DoPause(std::chrono::nanoseconds duration);
  void DoResume();

 private:
  PauseDeps d_;
};

}  // namespace qorsa::daemon

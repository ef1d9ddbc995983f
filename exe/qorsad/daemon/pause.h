// Pause and resume of the whole daemon and of single backed-up folders, and the timed resume.
// Runs on the request loop: the pause is part of the settings record that the loop owns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "exe/qorsad/daemon/backup/app/port.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "exe/qorsad/daemon/hook/hook.h"
#include "exe/qorsad/daemon/syncapp/port.h"
#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/network/transfer/port.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::daemon {

// Every member is set.
struct PauseDeps {
  concurrent::Clock* Clock = nullptr;
  hook::Manager* Hooks = nullptr;
  transfer::TransferBatchManager* Transfers = nullptr;
  backupapp::Backup* Backup = nullptr;
  syncapp::Sync* Sync = nullptr;
  std::string Hostname;
  std::function<std::shared_ptr<const config::UserConfig>()> Settings;
  // Changes fields of the current settings and saves them.
  std::function<void(const std::function<void(config::UserConfig*)>&)> ChangeSettings;
  // Clears the input/output statistics kept under a tag.
  std::function<void(std::string_view tag)> ClearIOStatsTag;
  // The account's lock error, none when it is not locked.
  std::function<Error()> AccountLock;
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

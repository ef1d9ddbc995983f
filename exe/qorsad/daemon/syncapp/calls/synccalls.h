// The daemon's side of sync: the operations that change the sync part of the user settings
// together with a call to the sync service, the diagnostics the user asks for, and the local
// API's sync calls built on them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exe/qorsad/daemon/backup/device/device.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "exe/qorsad/daemon/localapi/localapi.h"
#include "exe/qorsad/daemon/syncapp/port.h"
#include "pkg/auth/port.h"
#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/report/crash/crash.h"

namespace qorsa::synccalls {

// One top-level entry of the remote sync area: name, folder flag, bytes.
using RemoteEntry = std::function<Error(const std::string& name, bool isFolder, int64_t bytes)>;

// The settings record as the sync operations read and change it: the daemon's settings store,
// changed on its loop.
class Settings {
 public:
  virtual ~Settings() = default;
  virtual std::shared_ptr<const config::UserConfig> Get() = 0;
  // Changes the live settings and, with save, saves them; the save's error is the answer.
  virtual Error Edit(const std::function<void(config::UserConfig*)>& change, bool save) = 0;
  // Commits a changed copy of the settings (none when mutate answers false).
  virtual Error Update(const std::function<bool(config::UserConfig*)>& mutate) = 0;
};

// The settings import's outcome.
class ImportState {
 public:
  virtual ~ImportState() = default;
  // The error the import left pending; none when it had none.
  virtual Error Pending() = 0;
};

// The remote sync area.
class RemoteTop {
 public:
  virtual ~RemoteTop() = default;
  // The top level of the area; the total byte count when sizes are asked for.
  virtual std::pair<int64_t, Error> SelectiveMetadata(bool includeSizes, const RemoteEntry& entry) = 0;
};

// The diagnostic report of reason at the full level, uploaded to the diagnostics log collector
// under user (the post's failure is the answer) or written as a zip archive at zip.
class DiagnosticReports {
 public:
  virtual ~DiagnosticReports() = default;
  virtual Error Upload(const Error& reason, const std::string& user, const localpath::LPath& dataDir) = 0;
  virtual Error Write(const localpath::LPath& zip, const localpath::LPath& dataDir, const Error& reason) = 0;
};

struct Deps {
  syncapp::Sync& Sync;
  bool IsDesktopApp = false;
  synccalls::Settings& Settings;
  // Told when a desktop daemon finds sync stopped by accident.
  crash::CrashReporter& Crash;

  // The diagnostics: the data directory, who reports, and the settings import's pending error.
  concurrent::Clock& Clock;
  localpath::LPath Appdata;
  auth::Auth& Auth;
  device::Device& Device;
  ImportState& Import;
  // Uploads and writes the diagnostic reports of the log calls.
  DiagnosticReports& Reports;
  // The program file as the entry read it (ExecutableOf).
  Result<localpath::LPath> Executable;

  RemoteTop& Remote;
};

class SyncOps {
 public:
  explicit SyncOps(Deps deps) : d_(std::move(deps)) {}

  // A set-up leaves sync enabled and triggered: it runs only once started.
  Error Setup(const localpath::LPath& root, const std::vector<std::string>& excluded);
  Error SetupWithNonExistingRoot(const localpath::LPath& root);
  // force also confirms the deletions a mass-deletion stop holds back, for the next round.
  Error Start(bool force);
  Error Reset();
  // Saves the level, then hands it to the running sync. The answer tells what happened: a
  // failed save (the old level back) is the error; without a sync application the saved level
  // waits for the next one, which is no failure.
  Error SetDebugUploadFlags(settings::DebugUploadFlags flags);
  // A desktop daemon found enabled but triggered was left so by accident: sync runs again.
  void EnsureDesktopSyncIsRunning();
  // The user asked for it and waits: a failed upload is the answer, not only a log line.
  Error UploadLogs();
  Error ExportLogsZip(const std::string& path);
  // Empty outside the desktop edition and when the executable's path is unknown.
  localpath::LPath SharedFolderIconPath();
  void AccountSpaceIncreased();

  syncapp::Sync& service() { return d_.Sync; }
  const Deps& deps() const { return d_; }

 private:
  Error markSetUp(Error setup, bool warnWithoutRecord);

  Deps d_;
};

// "SharedFolderIcon.icns" in "Resources" beside the folder of the executable; empty when its
// path is unknown.
localpath::LPath SharedFolderIconPathOf(const Result<localpath::LPath>& executable);
// The program file as the entry read it; an error when it could not.
Result<localpath::LPath> ExecutableOf(const std::string& path);

// The local API's sync calls over ops.
std::unique_ptr<localapi::SyncApi> NewSyncCalls(SyncOps& ops);

}  // namespace qorsa::synccalls

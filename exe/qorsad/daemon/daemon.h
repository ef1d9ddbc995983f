// The daemon core: the one Daemon object, its request loop, the settings commit and the update
// check. Services of other subsystems arrive as ports at construction; until a subsystem is
// built, its stand-in answers "not available".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "exe/qorsad/daemon/account/port.h"
#include "exe/qorsad/daemon/backup/app/port.h"
#include "exe/qorsad/daemon/config/runtimeconfig.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "exe/qorsad/daemon/db/port.h"
#include "exe/qorsad/daemon/hook/port.h"
#include "exe/qorsad/daemon/syncapp/port.h"
#include "exe/qorsad/daemon/update.h"
#include "pkg/auth/port.h"
#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/ready/ready.h"
#include "pkg/concurrent/throttler/port.h"
#include "pkg/errors/errors.h"
#include "pkg/localfiles/port.h"
#include "pkg/network/qftp/port.h"
#include "pkg/network/transfer/port.h"

namespace qorsa::daemon {

Error ErrNotLoggedIn();
Error ErrAccountLocked();
Error ErrCouldNotFind();

// The crash-report hub as the core uses it.
class CrashReporter {
 public:
  virtual ~CrashReporter() = default;
  virtual void Breadcrumb(std::string_view category, std::string_view message, std::string_view level) = 0;
  virtual void Capture(std::string_view failure, std::string_view stack) = 0;
  // True when everything was sent within timeout.
  virtual bool Flush(std::chrono::nanoseconds timeout) = 0;
};

// The services the Daemon drives. Every member is set: NewDaemon fills the missing ones with
// stand-ins.
struct Services {
  std::shared_ptr<auth::Auth> Auth;
  std::shared_ptr<backupapp::Backup> Backup;
  std::shared_ptr<syncapp::Sync> Sync;
  std::shared_ptr<transfer::TransferBatchManager> Transfers;
  std::shared_ptr<qftp::Uploader> Uploader;
  std::shared_ptr<qftp::Downloader> Downloader;
  std::shared_ptr<throttler::SimpleThrottler> DownloadThrottler;
  std::shared_ptr<throttler::SimpleThrottler> UploadThrottler;
  std::shared_ptr<throttler::SimpleThrottler> ChecksumThrottler;
  std::shared_ptr<localfiles::LocalFileDB> LocalFiles;
  std::shared_ptr<database::Database> Database;
  std::function<Error()> CloseCache;
  std::shared_ptr<hook::Manager> Hooks;
  std::shared_ptr<account::AccountManager> AccountManager;
  std::shared_ptr<CrashReporter> Sentry;
  // Builds the full status snapshot and posts it to the web hooks.
  std::function<void()> PostStatus;
  // The process-wide proxy choice: the manual proxy (none clears it) and the system-proxy switch.
  std::function<Error(const settings::ProxySettings*)> SetManualProxy;
  std::function<void(bool)> SetUseSystemProxy;
  // Whether the account is locked (read from the cached account).
  std::function<bool()> AccountLocked;
  // Free bytes of the data directory's file system, -1 when unknown.
  std::function<int64_t()> FreeSpace;
  config::KeySource PasswordKey;
};

// Settings of the daemon itself; tests shorten the waits.
struct Options {
  concurrent::Clock* Clock = nullptr;  // the real clock when null
  UpdateOptions Update;
  std::chrono::nanoseconds UpdateTickPeriod = std::chrono::hours(2);
  std::chrono::nanoseconds CrashFlush = std::chrono::seconds(2);
  std::chrono::nanoseconds CrashPause = std::chrono::seconds(1);
  int CrashExitCode = 333;
  // Runs inside the loop before each input is handled; lets tests provoke a crash there.
  std::function<void()> BeforeHandle;
};

// The reply of the start-up information.
struct StartupInfo {
  std::string DataDir;
  std::string HostName;
  int64_t Pid = 0;
  std::string Version;
  std::string RemoteVersion;
  std::string Channel;
  bool LoggedIn = false;
  bool HasConnectedToInternet = false;
  config::UserConfig Settings;
};

class Daemon {
 public:
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts the request loop; returns once it runs on its own task.
  Error Start();
  // Runs the stop handling on the loop and waits for it. Safe to call more than once.
  Error Stop();

  // Commits cfg through the loop, as the configuration update call does.
  Error UpdateUserConfig(config::UserConfig cfg);
  Result<StartupInfo> GetStartupInfo();
  // A consistent copy of the current settings.
  config::UserConfig GetUserConfig();
  Error SaveSettings();
  // Through the loop and its guard.
  Error AddBackup(backupapp::AddBackupPathRequest req);
  Error RemoveBackup(localpath::LPath path);
  // The service reported this device as deleted; backups cannot change until a reset.
  void SetDeviceDeleted(Error err);
  bool Ready() const { return loggedin_.load(); }
  bool Stopped() const { return stopped_.load(); }
  std::optional<Version> NewVersion();

  // Validates, saves and applies a new settings record; see settings.cpp.
  Error commitSettings(config::UserConfig next);
  Error updateSettings(const std::function<bool(config::UserConfig*)>& mutate);
  void resetSettingsToDefault();

 private:
  friend Result<std::unique_ptr<Daemon>> NewDaemon(config::RunTimeConfig, Services, Options);
  Daemon(config::RunTimeConfig rt, Services s, Options o);

  struct ConfigUpdateRequest {
    config::UserConfig cfg;
    concurrent::Chan<Error> ret;
  };
  struct StartupInfoRequest {
    concurrent::Chan<Result<StartupInfo>> ret;
  };
  struct SimpleRequest {
    concurrent::Chan<Error> ret;
  };
  struct AddBackupRequest {
    backupapp::AddBackupPathRequest req;
    concurrent::Chan<Error> ret;
  };
  struct RemoveBackupPathRequest {
    localpath::LPath path;
    concurrent::Chan<Error> ret;
  };
  Error loopGuard();

  void loop();
  void serve();
  void handleUpdateTick();
  void handleMinuteTick();
  void handleWebhookTimer();
  Error handleStopRequest();
  Result<StartupInfo> handleGetStartupInfoRequest();
  [[noreturn]] void crashed(const std::string& failure);
  void applyChanges(const config::UserConfig& old, const config::UserConfig& next);
  void commitProxySettings(const config::UserConfig& old);
  void breadcrumb(std::string_view message);
  std::shared_ptr<const config::UserConfig> settings();
  void setSettings(config::UserConfig next);

  config::RunTimeConfig runtimeConfig_;
  Services s_;
  Options opt_;
  concurrent::Clock* clock_;

  std::mutex settingsPtrMu_;  // guards the pointer swap only
  std::shared_ptr<const config::UserConfig> settings_;
  std::mutex settingsMutex_;  // serialises replacements of the record

  std::atomic<bool> loggedin_{false};
  bool connectedToInternet_ = false;  // set once, touched only on the loop
  std::atomic<bool> loopstarted_{false};
  std::atomic<bool> stopped_{false};
  std::mutex newversionMu_;
  std::optional<Version> newversion_;
  concurrent::Time lastUpdateCheck_{};

  concurrent::Chan<ConfigUpdateRequest> userConfigUpdate_;
  concurrent::Chan<StartupInfoRequest> startupInfo_;
  concurrent::Chan<SimpleRequest> stop_;
  concurrent::Chan<AddBackupRequest> addBackupPath_;
  concurrent::Chan<RemoveBackupPathRequest> removeBackupPath_;
  std::mutex deviceDeletedMu_;
  Error deviceDeleted_;
  concurrent::Chan<concurrent::Unit> updateTick_;
  concurrent::Chan<concurrent::Unit> quit_;  // closed when the loop ends
  concurrent::Timer webhookTimer_;

  ready::Ready onReady_;
  std::jthread loopTask_;
  std::jthread updateTickTask_;
  concurrent::Chan<concurrent::Unit> watchQuit_;
  std::jthread watchTask_;
};

// Builds the Daemon: loads the settings from the data directory (the defaults when none are
// usable) and sets the throttlers from them.
Result<std::unique_ptr<Daemon>> NewDaemon(config::RunTimeConfig rt, Services services = {}, Options options = {});

}  // namespace qorsa::daemon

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
#include "exe/qorsad/daemon/backup/device/port.h"
#include "exe/qorsad/daemon/config/runtimeconfig.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "exe/qorsad/daemon/db/port.h"
#include "exe/qorsad/daemon/hook/hook.h"
#include "exe/qorsad/daemon/screencapture/screencapture.h"
#include "exe/qorsad/daemon/syncapp/port.h"
#include "exe/qorsad/daemon/update.h"
#include "pkg/auth/port.h"
#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/context.h"
#include "pkg/concurrent/ready/ready.h"
#include "pkg/concurrent/throttler/port.h"
#include "pkg/errors/errors.h"
#include "pkg/localfiles/port.h"
#include "pkg/network/connectionstate/port.h"
#include "pkg/network/qftp/port.h"
#include "pkg/network/transfer/port.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/proto/qorsad/qorsad.pb.h"
#include "pkg/proto/status/status.pb.h"
#include "pkg/report/workingtree/port.h"

namespace qorsa::daemon {

Error ErrNotLoggedIn();
Error ErrAccountLocked();
Error ErrCouldNotFind();

class ApplicationState;
class SettingsImporter;
struct StatusSources;
struct StatusGate;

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
  std::shared_ptr<device::Device> Device;
  std::shared_ptr<workingtree::WorkWatcher> Work;
  std::shared_ptr<connectionstate::State> Connection;
  std::shared_ptr<qftp::Devices> Cloud;
  std::shared_ptr<CrashReporter> Sentry;
  // Builds the full status snapshot and posts it to the web hooks; the daemon's own when unset.
  std::function<void()> PostStatus;
  // Clears the input/output statistics kept under a tag.
  std::function<void(std::string_view tag)> ClearIOStatsTag;
  // The screenshot upload and share of the request handlers.
  std::function<Error(const localpath::LPath&, const remotepath::RPath&)> UploadScreenshot;
  std::function<Error(const localpath::LPath&, const remotepath::RPath&)> UploadFileToArchive;
  std::function<Result<std::string>(const remotepath::RPath&, bool folder, const std::string& password)> SharePath;
  std::function<Error(const std::string& text)> CopyToClipboard;
  // Sends the account activity report on a task of its own.
  std::function<void()> PushIntercomAccountUpdate;
  // The process-wide proxy choice: the manual proxy (none clears it) and the system-proxy switch.
  std::function<Error(const settings::ProxySettings*)> SetManualProxy;
  std::function<void(bool)> SetUseSystemProxy;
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
  std::chrono::nanoseconds HookFlush = std::chrono::seconds(10);
  // The discovery address of the development identity provider.
  std::string DevDiscoveryURL = "https://id.dev.qorsa.invalid/.well-known/openid-configuration";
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
  status::User UserInfo;
  status::SettingsImportConsentType ConsentType = status::NoImportConsentRequired;
  // The stored authentication error, answered beside the information.
  Error AuthError;
};

using NotificationQueue = concurrent::Chan<api::Notification>;

class Daemon {
 public:
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts the request loop; returns once it runs on its own task.
  Error Start();
  // Runs the stop handling on the loop and waits for it. Safe to call more than once.
  Error Stop();

  // --- Operations of the local API (apiops.cpp). Those marked guarded refuse while an
  // authentication error is stored or the request loop has not started.
  Error hasAPIBlockingError();
  Result<status::Status> Status(bool verbose);            // guarded
  Result<status::User> UserStatus(bool forceRefresh);     // guarded
  Result<status::BackupStatus> BackupStatus(bool verbose);  // guarded
  Result<status::Sync> SyncStatus();                      // guarded
  Result<status::State> DaemonStatus();                   // guarded
  // Commits cfg through the loop, as the configuration update call does (guarded).
  Error UpdateUserConfig(config::UserConfig cfg);
  // The start-up information and, beside it, the stored authentication error.
  Result<StartupInfo> GetStartupInfo();
  // A consistent copy of the current settings.
  config::UserConfig GetUserConfig();
  Error SaveSettings();
  Error PauseFor(std::chrono::nanoseconds duration);      // guarded
  Error Resume();                                         // guarded
  Error PauseBackup(localpath::LPath path);               // guarded
  Error ResumeBackup(localpath::LPath path);              // guarded
  // Guarded, then the account lock; through the loop and its own guard.
  Error AddBackup(backupapp::AddBackupPathRequest req);
  Error RemoveBackup(localpath::LPath path);              // guarded
  Error Scan(std::vector<localpath::LPath> paths);        // guarded, then the account lock
  Error Repair(std::vector<localpath::LPath> paths);      // guarded, then the account lock
  Error ResetLocalDevice();                               // guarded
  Error RestoreLocalDevice();                             // guarded
  Result<std::vector<std::string>> GetRemoteDeviceNames(bool matchingLocalDevice);  // guarded
  Error AddHook(const std::string& url, const std::string& method);  // guarded
  Error RemoveHook(const std::string& url);               // guarded
  Result<std::vector<std::string>> ListHooks();           // guarded
  // The user name and a new login token.
  Result<std::pair<std::string, std::string>> GetToken();
  Error GetAuthInfo(auth::AuthInfo* out) { return s_.Auth->GetAuthInfo(out); }
  Result<std::string> GetAccessToken() { return s_.Auth->GetAccessToken(); }
  Error StreamAppState(const std::function<Error(const api::StreamAppStateResponse&)>& send);
  Error StreamBackupState(const backupapp::BackupStateSender& send);
  Error StreamSyncState(const syncapp::SyncStateSender& send);
  NotificationQueue AddNotificationChannel();
  void RemoveNotificationChannel(const NotificationQueue& queue);
  // Hands the notification to every subscriber in turn (desktop edition only).
  void SendNotification(const api::Notification& n);
  using AppState = api::StreamAppStateResponse::State;
  // Tells callback of every change of the application state that filter accepts.
  void WatchForChange(std::function<bool(AppState, AppState)> filter,
                      std::function<Error(AppState, AppState, const std::string&, const std::optional<qerror::Error>&)> callback);
  SettingsImporter& settingsImporter() { return *importer_; }

  // The authentication facade reports an error, or none once it clears.
  void handleAuthError(const Error& err);
  // The service reported this device as deleted; backups cannot change until a reset.
  void SetDeviceDeleted(Error err);
  // Stores a new account snapshot (the account manager's subscriber).
  void UpdateAccount(const account::Account& acc);
  account::Account currentAccount();
  Error authError();
  Error deviceDeletedError();
  void setAuthError(Error err);
  void api_used();
  void screenshotdetected(const localpath::LPath& path);
  screencapture::ScreenShowCapture& screenCapture() { return screencapture_; }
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
  struct ScanRequest {
    std::vector<localpath::LPath> pathsToScan;
    concurrent::Chan<Error> ret;
  };
  struct PauseRequest {
    std::chrono::nanoseconds duration;
    bool on;  // true asks to resume
    concurrent::Chan<Error> ret;
  };
  struct PauseBackupRequest {
    localpath::LPath path;
    bool on;
    concurrent::Chan<Error> ret;
  };
  struct StatusRequest {
    bool verbose;
    concurrent::Chan<Result<status::Status>> ret;
  };
  struct UserStatusRequest {
    bool forceRefresh;
    concurrent::Chan<Result<status::User>> ret;
  };
  struct DaemonStatusRequest {
    concurrent::Chan<Result<status::State>> ret;
  };
  struct SyncStatusRequest {
    concurrent::Chan<Result<status::Sync>> ret;
  };
  Error loopGuard();
  Result<status::Status> handleStatusRequest(bool verbose);
  Result<status::User> handleUserStatusRequest(bool forceRefresh);
  Result<status::State> handleDaemonStatusRequest();
  StatusSources statusSources();
  StatusGate statusGate();
  Error handleRepairRequest(const std::vector<localpath::LPath>& paths);
  Error handlePauseRequest(std::chrono::nanoseconds duration, bool on);
  Error handlePauseBackupRequest(const localpath::LPath& path, bool on);
  void doPause(std::chrono::nanoseconds duration);
  void doResume();
  Error doPauseBackup(const localpath::LPath& path);
  Error doResumeBackup(const localpath::LPath& path);
  Error handleRestoreLocalDevice();
  Error handleResetLocalDevice();
  // Changes single fields of the current settings in place, and saves them unless told not to.
  void changeSettings(const std::function<void(config::UserConfig*)>& change, bool save = true);
  void startApplicationStateLoop();
  void wireServices();
  Error checkSettingsImports();
  void handleUnexpectedLogout();
  localpath::LPath hooksPath() const;
  void registerStartWork();
  void postStatusToHooks();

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
  std::mutex autherrorMu_;
  Error autherror_;
  std::mutex accountMu_;
  account::Account account_;
  std::shared_ptr<ApplicationState> applicationState_;
  std::atomic<int64_t> streamIDSeed_{0};
  std::mutex notifyMu_;
  std::vector<NotificationQueue> userNotifications_;
  std::mutex accountUpdateMu_;
  std::optional<concurrent::Time> accountUpdateTime_;
  screencapture::ScreenShowCapture screencapture_;
  std::shared_ptr<SettingsImporter> importer_;
  bool authErrorPosted_ = false;  // touched only by the authentication error callback
  std::atomic<bool> loggedOutPosted_{false};
  concurrent::CancelFunc appStateCancel_;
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
  concurrent::Chan<ScanRequest> addScans_;
  concurrent::Chan<ScanRequest> repairBackup_;
  concurrent::Chan<PauseRequest> pause_;
  concurrent::Chan<PauseBackupRequest> pauseBackup_;
  concurrent::Chan<StatusRequest> status_;
  concurrent::Chan<UserStatusRequest> userStatus_;
  concurrent::Chan<DaemonStatusRequest> daemonStatus_;
  concurrent::Chan<SyncStatusRequest> syncStatus_;
  concurrent::Chan<SimpleRequest> resetDevice_;
  concurrent::Chan<SimpleRequest> restoreDevice_;
  std::mutex deviceDeletedMu_;
  Error deviceDeleted_;
  concurrent::Chan<concurrent::Unit> updateTick_;
  concurrent::Chan<concurrent::Unit> quit_;  // closed when the loop ends
  concurrent::Timer webhookTimer_;

  ready::Ready onReady_;
  ready::OnEvent onLoggedIn_;
  ready::OnEventBool onDeviceDeleted_;
  ready::OnEventBool onMaintenance_;
  std::jthread appStateTask_;
  std::jthread loopTask_;
  std::jthread updateTickTask_;
  concurrent::Chan<concurrent::Unit> watchQuit_;
  std::jthread watchTask_;
};

// Builds the Daemon: loads the settings from the data directory (the defaults when none are
// usable) and sets the throttlers from them.
Result<std::unique_ptr<Daemon>> NewDaemon(config::RunTimeConfig rt, Services services = {}, Options options = {});

}  // namespace qorsa::daemon

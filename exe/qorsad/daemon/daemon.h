// The one Daemon object: takes the modules the service run built on the services, runs the request
// loop that owns the central state, serves its own areas of the local API and stops all in order.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "exe/qorsad/daemon/config/runtimeconfig.h"
#include "exe/qorsad/daemon/fixederrors.h"
#include "exe/qorsad/daemon/localapi/localapi.h"
#include "exe/qorsad/daemon/services.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/concurrent/ready/ready.h"

namespace qorsa::daemon {

class SettingsStore;
struct StatusGate; struct StatusSources;

class Daemon final : public localapi::Host,
                     public localapi::SystemApi,
                     public localapi::SettingsApi,
                     public localapi::StatusApi,
                     public localapi::BackupApi {
 public:
  ~Daemon() override;

  // Loads the backups and starts the request loop; returns once the loop serves.
  Error Start() override;
  // Runs the stop handling on the loop and waits for it. Safe to call more than once.
  Error Stop() override;
  localapi::Backends Faces() override;
  void SetDeviceDeleted(Error err);  // backups cannot change until a reset
  std::shared_ptr<const config::UserConfig> Settings() const;  // the settings record as it stands
  // The local API's areas (systemcalls, statuscalls, backupcalls.cpp); the API-side guard refuses
  // most while an authentication error is stored or the loop waits.
  Result<api::HelloResponse> Hello(const api::HelloRequest& r) override;
  Result<api::SystemStatusUpdateResponse> SystemStatusUpdate(const api::SystemStatusUpdateRequest& r) override;
  Result<api::GetConfigResponse> GetConfig(const api::GetConfigRequest& r) override;
  Result<api::SetConfigResponse> SetConfig(const api::SetConfigRequest& r) override;
  Result<api::PauseAllResponse> PauseAll(const api::PauseAllRequest& r) override;
  Result<api::ResumeAllResponse> ResumeAll(const api::ResumeAllRequest& r) override;

  Result<api::StatusResponse> Status(const api::StatusRequest& r) override;
  Result<api::UserStatusResponse> UserStatus(const api::UserStatusRequest& r) override;
  Result<api::BackupStatusResponse> BackupStatus(const api::BackupStatusRequest& r) override;
  Result<api::SyncStatusResponse> SyncStatus(const api::SyncStatusRequest& r) override;
  Result<api::DaemonStatusResponse> DaemonStatus(const api::DaemonStatusRequest& r) override;
  Error StreamAppState(const concurrent::Context& ctx, const api::StreamAppStateRequest& r,
                       const localapi::Sender<api::StreamAppStateResponse>& send) override;
  Error StreamBackupState(const concurrent::Context& ctx, const api::StreamBackupStateRequest& r,
                          const localapi::Sender<api::StreamBackupStateResponse>& send) override;
  Error StreamSyncState(const concurrent::Context& ctx, const api::StreamSyncStateRequest& r,
                        const localapi::Sender<api::StreamSyncStateResponse>& send) override;
  Error GetUserNotifications(const concurrent::Context& ctx, const api::GetUserNotificationsRequest& r,
                             const localapi::Sender<api::GetUserNotificationsResponse>& send) override;

  // The service pushed an event about a device; confirms this one still exists.
  void OnDeviceDeleted(const std::string& path);
  Result<api::AddBackupResponse> AddBackup(const api::AddBackupRequest& r) override;
  Result<api::RemoveBackupResponse> RemoveBackup(const api::RemoveBackupRequest& r) override;
  Result<api::ScanResponse> Scan(const api::ScanRequest& r) override;
  Result<api::RepairResponse> Repair(const api::RepairRequest& r) override;
  Result<api::PauseBackupResponse> PauseBackup(const api::PauseBackupRequest& r) override;
  Result<api::ResumeBackupResponse> ResumeBackup(const api::ResumeBackupRequest& r) override;

 private:
  friend Result<std::unique_ptr<Daemon>> NewDaemon(config::RunTimeConfig, Services, Modules, Options);
  Daemon(config::RunTimeConfig startup, Services s, Modules m, Options o);

  // The gate's guard; with used, a passing call counts as a use.
  Error guard(bool used = false);
  // The loop's own guard of adding and removing backups.
  Error loopGuard();
  void apiUsed();
  // Posts a change of the published state through the gate.
  void report(std::function<void()> change);
  class BackupManagerFace;
  std::unique_ptr<localapi::BackupManagerApi> makeBackupManagerFace();
  StatusSources statusSources();
  StatusGate statusGate();
  void loop(const std::function<void()>& serving);
  // The logged-in work of a start, once the service's web address answers (task of its own).
  void startLoggedInOnceOnline();
  void handleUpdateTick();
  void handleMinuteTick();
  Error handleStopRequest();
  [[noreturn]] void crashed(const std::string& failure);
  void breadcrumb(std::string_view message);

  config::RunTimeConfig startup_;
  Services s_;
  Modules m_;
  Options opt_;
  loop::Loop& loop_;  // the gate's
  SettingsStore& settings_;  // on loop_
  session::Session* session_;  // the modules'
  // Touched only on the loop.
  std::optional<Version> newVersion_;
  concurrent::Time lastUpdateCheck_{};
  bool connectedToInternet_ = false, quit_ = false, updateChecking_ = false;
  concurrent::Timer webhookTimer_;
  std::atomic<int64_t> streamIDSeed_{0};
  ready::Ready onReady_;
  concurrent::CancelFunc stopAppState_;
  concurrent::Chan<concurrent::Unit> stopWatch_ = concurrent::Chan<concurrent::Unit>::Make();
  std::jthread loopTask_;
  concurrent::TaskGroup tasks_;  // the state poll, the free-space watch, the ready work
  std::unique_ptr<localapi::BackupManagerApi> backupManagerFace_;
};

// Builds the Daemon on its services and modules, every one made by the caller. A runtime without
// its Env, clock or executor is refused, and so are services or modules left out, by their name.
Result<std::unique_ptr<Daemon>> NewDaemon(config::RunTimeConfig startup, Services services, Modules modules,
                                          Options options);

}  // namespace qorsa::daemon

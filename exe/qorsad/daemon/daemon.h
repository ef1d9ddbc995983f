// The daemon core: the one Daemon object. It builds the modules and hands each its ports, runs
// the request loop that owns the central state, serves the local API's areas that it owns, and
// stops everything in order. Behaviour lives in the modules; the Daemon owns and wires.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "exe/qorsad/daemon/config/runtimeconfig.h"
#include "exe/qorsad/daemon/fixederrors.h"
#include "exe/qorsad/daemon/localapi/localapi.h"
#include "exe/qorsad/daemon/services.h"
#include "pkg/concurrent/go.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/concurrent/ready/ready.h"

namespace qorsa::daemon {

class AccountState;
class ApplicationState;
class AuthErrors;
class BackupExternal;
class HookOps;
class Notifications;
class Pause;
class RemoteCalls;
class TransferCalls;
class CompletionCalls;
class ThumbnailCalls;
class Screenshots;
class SettingsImporter;
class SettingsStore;
struct StatusSources;
struct StatusGate;

class Daemon final : public localapi::Host,
                     public localapi::SystemApi,
                     public localapi::SettingsApi,
                     public localapi::StatusApi,
                     public localapi::AccountApi,
                     public localapi::LoginApi,
                     public localapi::BackupApi {
 public:
  ~Daemon() override;

  // Loads the backups and starts the request loop; returns once the loop serves.
  Error Start() override;
  // Runs the stop handling on the loop and waits for it. Safe to call more than once.
  Error Stop() override;
  localapi::Backends Faces() override;
  // The service reported this device as deleted; backups cannot change until a reset.
  void SetDeviceDeleted(Error err);
  // The settings record as it stands.
  std::shared_ptr<const config::UserConfig> Settings() const;
  // What services built before the Daemon ask of it: user notifications (dropped in the
  // command-line edition) and the public form of a remote path.
  void SendNotification(const api::Notification& n);
  Result<std::string> NewPublicPath(const remotepath::RPath& p);

  // The local API's areas (systemcalls, statuscalls, accountcalls, backupcalls.cpp); the
  // API-side guard refuses most while an authentication error is stored or the loop waits.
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

  Result<api::GetAuthInfoResponse> GetAuthInfo(const api::GetAuthInfoRequest& r) override;
  Result<api::GetAuthTokenResponse> GetAuthToken(const api::GetAuthTokenRequest& r) override;
  Result<api::GetAccessTokenResponse> GetAccessToken(const api::GetAccessTokenRequest& r) override;
  Result<api::GetRemoteDeviceNamesResponse> GetRemoteDeviceNames(const api::GetRemoteDeviceNamesRequest& r) override;
  Result<api::CreateDeviceResponse> CreateDevice(const concurrent::Context& ctx,
                                                 const api::CreateDeviceRequest& r) override;
  Result<api::LinkDeviceResponse> LinkDevice(const concurrent::Context& ctx, const api::LinkDeviceRequest& r) override;
  Result<api::ResetLocalDeviceResponse> ResetLocalDevice(const api::ResetLocalDeviceRequest& r) override;
  Result<api::RestoreLocalDeviceResponse> RestoreLocalDevice(const api::RestoreLocalDeviceRequest& r) override;

  // Logging in and out (logincalls.cpp).
  Result<api::TokenLoginResponse> TokenLogin(const api::TokenLoginRequest& r) override;
  Result<api::LogoutResponse> Logout(const api::LogoutRequest& r) override;
  Result<api::StartLoginResponse> StartLogin(const api::StartLoginRequest& r) override;
  Result<api::OpenIDSetupResponse> CreateOpenIDURL(const api::OpenIDSetupRequest& r) override;
  Result<api::OpenIDCodeResponse> ProcessOpenIDCode(const api::OpenIDCodeRequest& r) override;
  Result<api::WaitForLoginAttemptResponse> WaitForLoginAttempt(const api::WaitForLoginAttemptRequest& r) override;
  // The service pushed an event about a device; confirms this one still exists.
  void OnDeviceDeleted(const std::string& path);
  void ThisDeviceDidWake();

  Result<api::AddBackupResponse> AddBackup(const api::AddBackupRequest& r) override;
  Result<api::RemoveBackupResponse> RemoveBackup(const api::RemoveBackupRequest& r) override;
  Result<api::ScanResponse> Scan(const api::ScanRequest& r) override;
  Result<api::RepairResponse> Repair(const api::RepairRequest& r) override;
  Result<api::PauseBackupResponse> PauseBackup(const api::PauseBackupRequest& r) override;
  Result<api::ResumeBackupResponse> ResumeBackup(const api::ResumeBackupRequest& r) override;

 private:
  friend Result<std::unique_ptr<Daemon>> NewDaemon(config::RunTimeConfig, Services, Options);
  Daemon(config::RunTimeConfig rt, Services s, Options o, config::UserConfig cfg);

  // The API-side guard; with used, a call that passes also counts as a use of the API.
  Error guard(bool used = false);
  Error blockingError();
  // The loop's own guard of adding and removing backups.
  Error loopGuard();
  void apiUsed();
  // apiUsed for the calls that pass no guard, when the loop serves.
  void stampUsage();
  class BackupManagerFace;
  std::unique_ptr<localapi::BackupManagerApi> makeBackupManagerFace();
  StatusSources statusSources();
  StatusGate statusGate();
  void loop(const std::function<void()>& serving);
  void handleUpdateTick();
  void handleMinuteTick();
  Error handleStopRequest();
  [[noreturn]] void crashed(const std::string& failure);
  void breadcrumb(std::string_view message);

  // Login, logout and the account snapshot (logincalls.cpp).
  std::pair<bool, Error> doLogin(bool reuse);
  Error doLogout(bool keep);
  void clearInMemoryState();
  // The forced refresh of a login or a start: whether the fetch worked, and a storing error.
  std::pair<bool, Error> ensureUpdatedConfigAccountInfo();
  void pushIntercomAccountUpdate();
  Error openIDCallback(const std::map<std::string, std::string>& values);
  void announceLoginAttempt(std::optional<status::User> user, bool reused, Error err);
  void cleanAppdata(bool keep);
  // Devices (devicecalls.cpp).
  Result<std::string> createDevice(const std::string& requested);
  Error linkToDevice(const qftp::Device& d);
  std::pair<bool, Error> confirmDevice();
  void confirmLocalDeviceMatchesRemote(bool logSuccess);
  void reportMissingDevice();
  Error handleRestoreLocalDevice();
  void performPatches();
  Error patchEnsureRootName();
  Error patchBackupDevicenameToDeviceID();
  Error patchConfigEnsureDeviceID();
  // The logged-in start: patches, the device check and the account refresh, once the service answers.
  void startLoggedIn();

  config::RunTimeConfig rt_;
  Services s_;
  Options opt_;
  concurrent::Clock* clock_;
  loop::Loop loop_;
  // Written on the loop, read anywhere.
  loop::Published<bool> loggedIn_;
  loop::Published<account::Account> account_;
  loop::Published<Error> deviceDeleted_;
  // Touched only on the loop.
  std::optional<Version> newVersion_;
  concurrent::Time lastUpdateCheck_{};
  std::optional<concurrent::Time> lastAccountUpdate_;  // by a use of the API
  bool connectedToInternet_ = false, quit_ = false;
  concurrent::Timer webhookTimer_;
  std::atomic<int64_t> streamIDSeed_{0};
  ready::Ready onReady_;
  ready::OnEvent onLoggedIn_;
  ready::OnEventBool onDeviceDeleted_, onMaintenance_;
  std::unique_ptr<SettingsStore> settings_;
  std::unique_ptr<AuthErrors> authErrors_;
  std::unique_ptr<Pause> pause_;
  std::unique_ptr<HookOps> hooks_;
  std::unique_ptr<Screenshots> screenshots_;
  std::unique_ptr<Notifications> notifications_;
  std::unique_ptr<SettingsImporter> importer_;
  std::unique_ptr<AccountState> accountState_;
  // The browser login's result for the front end that waits for it.
  struct LoginAttempt {
    std::optional<status::User> user;
    bool reused = false;
    Error err;
  };
  std::mutex attemptMu_;
  std::condition_variable attemptCv_;
  bool attemptPending_ = false;
  std::optional<LoginAttempt> attempt_;
  // Touched only on the loop.
  bool fullLogoutDone_ = false;
  std::unique_ptr<localapi::PhotosApi> photos_;
  std::unique_ptr<localapi::SupportApi> support_;
  std::unique_ptr<RemoteCalls> remote_;
  std::unique_ptr<TransferCalls> transfers_;
  std::unique_ptr<CompletionCalls> completion_;
  std::unique_ptr<ThumbnailCalls> thumbnails_;
  std::shared_ptr<ApplicationState> appState_;
  concurrent::CancelFunc stopAppState_;
  concurrent::Chan<concurrent::Unit> stopWatch_ = concurrent::Chan<concurrent::Unit>::Make();
  std::jthread loopTask_;
  concurrent::TaskGroup tasks_;  // the state poll, the free-space watch, the ready work
  std::unique_ptr<BackupExternal> backupExternal_;
  std::unique_ptr<localapi::BackupManagerApi> backupManagerFace_;
};

// Builds the Daemon: loads the settings from the data directory (the defaults when none are
// usable) and sets the throttlers from them.
Result<std::unique_ptr<Daemon>> NewDaemon(config::RunTimeConfig rt, Services services = {}, Options options = {});

}  // namespace qorsa::daemon

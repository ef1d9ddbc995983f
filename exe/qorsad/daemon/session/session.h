// The session of the account on this computer: logging in and out, the browser login's hand-over
// to the front end, the account snapshot that a login fetches, the device this computer is of the
// account (creation, linking, the check that it still exists, recovery) and the one-time patches
// of older configurations.
//
// What waits on the network or the disk runs on the runtime's executor, one session operation at
// a time; the owner's loop only records the outcome (logged in, the account snapshot, the device
// deleted), which any task reads as a published snapshot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "exe/qorsad/daemon/account/port.h"
#include "exe/qorsad/daemon/backup/app/port.h"
#include "exe/qorsad/daemon/backup/device/port.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "exe/qorsad/daemon/db/port.h"
#include "exe/qorsad/daemon/hook/hook.h"
#include "exe/qorsad/daemon/localapi/localapi.h"
#include "exe/qorsad/daemon/session/devices.h"
#include "exe/qorsad/daemon/session/port.h"
#include "exe/qorsad/daemon/syncapp/port.h"
#include "pkg/auth/port.h"
#include "pkg/concurrent/go.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/network/qftp/identity.h"
#include "pkg/network/qftp/port.h"
#include "pkg/network/transfer/port.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/report/crash/crash.h"
#include "pkg/runtime/runtime.h"

namespace qorsa::session {

// What the service run makes for the session, and the services built before the Daemon share:
// the device calls, the account's cache record, the connections of a login, the log file, the
// activity report and the feeds the session publishes. NewDaemon refuses one left out by its name.
struct Ports {
  std::shared_ptr<DeviceCalls> Devices;
  std::shared_ptr<AccountCache> Cache;
  std::shared_ptr<LoginConnections> Connections;
  std::shared_ptr<LogFile> Log;
  std::shared_ptr<ActivityReport> Activity;
  // Where the session publishes whether it is logged in and the account as it stands, for
  // services built before it.
  std::shared_ptr<loop::Feed<bool>> LoggedIn;
  std::shared_ptr<loop::Feed<account::Account>> Account;
};

// Every reference outlives the session.
struct Deps {
  runtime::Runtime rt;  // executor: the network work; clock: the pauses; env: the data directory
  loop::Loop& Loop;     // the owner: every change of the session's state runs there
  auth::Auth& Auth;
  account::AccountManager& Accounts;
  device::Device& Device;
  database::Database& Database;
  backupapp::Backup& Backup;
  syncapp::Sync& Sync;
  hook::Manager& Hooks;
  transfer::TransferBatchManager& Transfers;
  qftp::Devices& Cloud;
  crash::CrashReporter& Sentry;
  qftp::Identity& Identity;  // the device name the cloud requests carry
  DeviceCalls& Devices;
  // The account's devices for the patches of older configurations.
  DeviceList& Listed;
  LoginStores& Stores;
  LoginConnections& Connections;
  // The owner's side: the guard of the device calls and the events it hears; the authentication
  // error and the settings are the owner's, changed on its loop.
  SessionOwner& Owner;
  StoredAuthError& AuthError;
  SettingsRecord& Settings;
  ScreenCapture& Capture;
  UserStatusSource& UserStatus;
  // Each fetch of the account asks for an activity report.
  ActivityReport& Activity;
  // Where the session publishes whether it is logged in and the account as it stands, for
  // services built before it.
  loop::Feed<bool>& LoggedIn;
  loop::Feed<account::Account>& Account;
  localpath::LPath Appdata;
  std::string Hostname, Version;
  bool IsDesktopApp = false;
  // The identity provider's discovery address for a browser login from the front end.
  std::string DiscoveryURL;
  // How long a front end waits for a browser login's result, and between account fetches of a login.
  std::chrono::nanoseconds LoginWaitLimit = std::chrono::minutes(15);
  std::chrono::nanoseconds FetchRetryPause = std::chrono::seconds(1);
};

// The logged-out state of the services: sync stops and is suspended, screen capture, push events
// and transfers stop, and the backups' schedulers are taken out.
void ClearInMemoryState(syncapp::Sync& sync, transfer::TransferBatchManager& transfers, backupapp::Backup& backup,
                        const std::function<void()>& stopScreenshots, const std::function<void()>& stopPushEvents);

class Session final : public localapi::LoginApi, public localapi::AccountApi {
 public:
  explicit Session(Deps deps);
  ~Session() override;

  // Any task: the snapshots that the owner's loop publishes.
  bool LoggedIn() const { return *loggedIn_.Get(); }
  std::shared_ptr<const account::Account> Account() const { return account_.Get(); }
  Error DeviceDeleted() const { return *deviceDeleted_.Get(); }

  // The owner's loop only.
  void SetLoggedIn(bool in) { loggedIn_.Set(in); }
  void SetAccount(const account::Account& a) { account_.Set(a); }
  // Stores err (none clears it); a deletion is told to DeviceGone.
  void SetDeviceDeleted(Error err);

  // The work of a login: fetches the account (with retries), resets what a new user must not
  // inherit, and starts the transfers. Whether the stored configuration was reused.
  std::pair<bool, Error> DoLogin(bool reuse);
  // Devices: made, linked, checked (logSuccess logs a good check), and the logged-in start.
  Result<std::string> CreateDeviceNamed(const std::string& requested);
  Error LinkToDevice(const qftp::Device& d);
  void ConfirmDevice(bool logSuccess);
  // The patches, the device check, the backups' start and the account refresh of a logged-in
  // start; posted to the executor.
  void StartLoggedIn();
  void ClearInMemoryState() {
    session::ClearInMemoryState(d_.Sync, d_.Transfers, d_.Backup, [this] { d_.Capture.Stop(); },
                                [this] { d_.Connections.StopPushEvents(); });
  }

  Result<api::TokenLoginResponse> TokenLogin(const api::TokenLoginRequest& r) override;
  Result<api::LogoutResponse> Logout(const api::LogoutRequest& r) override;
  Result<api::StartLoginResponse> StartLogin(const api::StartLoginRequest& r) override;
  Result<api::OpenIDSetupResponse> CreateOpenIDURL(const api::OpenIDSetupRequest& r) override;
  Result<api::OpenIDCodeResponse> ProcessOpenIDCode(const api::OpenIDCodeRequest& r) override;
  Result<api::WaitForLoginAttemptResponse> WaitForLoginAttempt(const concurrent::Context& ctx,
                                                               const api::WaitForLoginAttemptRequest& r) override;

  Result<api::GetAuthInfoResponse> GetAuthInfo(const api::GetAuthInfoRequest& r) override;
  Result<api::GetAuthTokenResponse> GetAuthToken(const api::GetAuthTokenRequest& r) override;
  Result<api::GetAccessTokenResponse> GetAccessToken(const api::GetAccessTokenRequest& r) override;
  Result<api::GetRemoteDeviceNamesResponse> GetRemoteDeviceNames(const api::GetRemoteDeviceNamesRequest& r) override;
  Result<api::CreateDeviceResponse> CreateDevice(const concurrent::Context& ctx,
                                                 const api::CreateDeviceRequest& r) override;
  Result<api::LinkDeviceResponse> LinkDevice(const concurrent::Context& ctx, const api::LinkDeviceRequest& r) override;
  Result<api::ResetLocalDeviceResponse> ResetLocalDevice(const api::ResetLocalDeviceRequest& r) override;
  Result<api::RestoreLocalDeviceResponse> RestoreLocalDevice(const api::RestoreLocalDeviceRequest& r) override;

 private:
  // Runs f on the executor, after the session operations before it, and waits for its answer;
  // on the executor's own task f runs at once.
  Error offLoop(const std::function<Error()>& f);
  // Runs f on the calling task as the one session operation under way.
  Error serially(const std::function<Error()>& f);
  // Runs f on the owner's loop and waits for it.
  Error record(const std::function<Error()>& f);

  std::pair<bool, Error> fetchAccount();
  std::pair<bool, Error> doLogin(bool reuse);
  Error doLogout(bool keep);
  void cleanAppdata(bool keep);
  Result<std::string> createDevice(const std::string& requested);
  Error linkToDevice(const qftp::Device& d);
  std::pair<bool, Error> confirmDevice();
  void confirmLocalDeviceMatchesRemote(bool logSuccess);
  void reportMissingDevice();
  void performPatches();
  Error patchEnsureRootName();
  Error patchBackupDevicenameToDeviceID();
  Error patchConfigEnsureDeviceID();
  // The login address; without a callback address of the front end's, the session serves the
  // callback and hands its result to WaitForLoginAttempt.
  Result<std::string> startBrowserLogin(const std::string& discoveryURL, bool alternate, const std::string& callbackURL);
  Error openIDCallback(const std::map<std::string, std::string>& values);
  void announceLoginAttempt(std::optional<status::User> user, bool reused, Error err);

  Deps d_;
  loop::Published<bool> loggedIn_;
  loop::Published<account::Account> account_;
  loop::Published<Error> deviceDeleted_;
  bool fullLogoutDone_ = false;  // under serial_
  bool storesClosed_ = false;    // under serial_

  // One session operation at a time, as the loop once ordered them; the destructor waits for
  // those still on the executor.
  std::mutex serial_;
  concurrent::WaitGroup inFlight_;

  // The browser login's result for the front end that waits for it.
  struct LoginAttempt {
    std::optional<status::User> user;
    bool reused = false;
    Error err;
  };
  std::mutex attemptMu_;
  // Told of each attempt kept, for the one who waits.
  const concurrent::Chan<concurrent::Unit> attemptReady_ = concurrent::Chan<concurrent::Unit>::Make(1);
  bool attemptPending_ = false;
  std::optional<LoginAttempt> attempt_;
};

}  // namespace qorsa::session

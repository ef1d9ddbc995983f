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

// What the session asks of the services around it that belong to no other port: the account's
// cache record, the push-event connection, the connection state's logout, the log file and the
// activity report. NewDaemon refuses one left out by its name.
struct Ports {
  std::shared_ptr<DeviceCalls> Devices;
  std::function<Error(const account::Account&)> StoreAccount;
  std::function<Error()> ResetCache;
  std::function<void()> StartQNote, StopQNote, ConnectionLoggedOut;
  std::function<Error()> ResetLogfile;
  // The stores of the data directory that a logout deletes (the local-file index, the cache):
  // closed before the deletion, so that nothing writes on into the deleted files, and opened
  // anew at the next login.
  std::function<Error()> CloseStores, ReopenStores;
  // Empties the device-name table of the path translator (a login of another user, a full logout).
  std::function<void()> ResetDeviceNames;
  // Removes every root of the busy-path registry: a full logout only, since the backups that a
  // logout keeps hold theirs.
  std::function<void()> ResetBusyPaths;
  // Deactivates sync and clears its enabled and triggered settings.
  std::function<Error()> SyncReset;
  // The account's devices for the patches of older configurations.
  std::shared_ptr<DeviceList> Listed;
  // Sends the account activity report on a task of its own.
  std::function<void()> PushIntercomAccountUpdate;
  // Where the session publishes whether it is logged in and the account as it stands, for
  // services built before it; none: only the session's own readers see them.
  std::shared_ptr<loop::Feed<bool>> LoggedIn;
  std::shared_ptr<loop::Feed<account::Account>> Account;
};

// Every pointer is set and outlives the session.
struct Deps {
  runtime::Runtime rt;           // executor: the network work; clock: the pauses; env: the data directory
  loop::Loop* Loop = nullptr;    // the owner: every change of the session's state runs there
  auth::Auth* Auth = nullptr;
  account::AccountManager* Accounts = nullptr;
  device::Device* Device = nullptr;
  database::Database* Database = nullptr;
  backupapp::Backup* Backup = nullptr;
  syncapp::Sync* Sync = nullptr;
  hook::Manager* Hooks = nullptr;
  transfer::TransferBatchManager* Transfers = nullptr;
  qftp::Devices* Cloud = nullptr;
  crash::CrashReporter* Sentry = nullptr;
  qftp::Identity* Identity = nullptr;  // the device name the cloud requests carry
  Ports Services;
  localpath::LPath Appdata;
  std::string Hostname, Version;
  bool IsDesktopApp = false;
  // The identity provider's discovery address for a browser login from the front end.
  std::string DiscoveryURL;
  // How long a front end waits for a browser login's result, and between account fetches of a login.
  std::chrono::nanoseconds LoginWaitLimit = std::chrono::minutes(15);
  std::chrono::nanoseconds FetchRetryPause = std::chrono::seconds(1);

  // The owner's side. Guard is the API-side guard of the device calls; the authentication error
  // and the settings are the owner's, changed on its loop.
  std::function<Error()> Guard;
  std::function<Error()> AuthError;
  std::function<void(Error)> SetAuthError;
  std::function<void()> AuthLoggedIn;
  std::function<std::shared_ptr<const config::UserConfig>()> Settings;
  std::function<void()> ResetSettings;
  // A login completed: the logged-in work starts (on a task of the executor).
  std::function<void()> LoggedIn;
  // The device was found deleted.
  std::function<void()> DeviceGone;
  std::function<void()> StopScreenshots;
  // The user's status as a finished browser login reports it.
  std::function<status::User()> UserStatus;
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
    session::ClearInMemoryState(*d_.Sync, *d_.Transfers, *d_.Backup, d_.StopScreenshots, d_.Services.StopQNote);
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

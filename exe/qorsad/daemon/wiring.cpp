// Where the daemon meets its state, status, hook and import components: the application state,
// the status requests, the start-up information, the web-hook operations and the settings import.
#include <unistd.h>

#include "exe/qorsad/daemon/appstate.h"
#include "exe/qorsad/daemon/daemon.h"
#include "exe/qorsad/daemon/settingsimport.h"
#include "exe/qorsad/daemon/status.h"
#include "exe/qorsad/daemon/statushooks.h"
#include "pkg/log/log.h"
#include "pkg/errors/coded/coded.h"

namespace qorsa::daemon {


// Loading, adding and removing hooks all go through this one path, so what is saved here is what
// the next start loads.
localpath::LPath Daemon::hooksPath() const { return runtimeConfig_.AppdataPath.Join("hooks"); }

// Joins the services to the daemon through callbacks that capture this, so the daemon has to
// outlive their use. It also creates importer_, which checkSettingsImports and
// handleGetStartupInfoRequest use without a check; it must therefore run before either of them.
void Daemon::wireServices() {
  // A missing hooks file is normal and stays silent; another load error is logged, and start-up
  // goes on.
  if (Error err = s_.Hooks->Load(hooksPath()); err && !errors::Is(err, errors::ErrNotExist())) {
    log::Printf("Error loading hooks {}", err.Message());
  }
  s_.AccountManager->Subscribe([this](const account::Account& acc) {
    UpdateAccount(acc);
    return true;
  });
  s_.Auth->AddErrorCallback([this](const Error& err) { handleAuthError(err); });
  registerStartWork();

  // The importer gets plain pointers to the services, so these must live as long as importer_ uses
  // them. What belongs to the daemon itself is passed as functions.
  SettingsImportDeps deps;
  deps.Auth = s_.Auth.get();
  deps.Cloud = s_.Cloud.get();
  deps.Backup = s_.Backup.get();
  deps.Sync = s_.Sync.get();
  deps.Clock = clock_;
  deps.Hostname = runtimeConfig_.Hostname;
  deps.DevDiscoveryURL = opt_.DevDiscoveryURL;
  deps.SetLoggedIn = [this](bool in) { loggedin_ = in; };
  // The post-login steps belong to the account subsystem, which this build does not have.
  deps.DoLogin = [](bool) { return std::pair<bool, Error>{false, errors::ErrNotImplemented()}; };
  deps.CurrentConfig = [this] { return GetUserConfig(); };
  deps.CommitSettings = [this](config::UserConfig cfg) {
    // The lock is taken here, around commitSettings, so the importer must not call this while it
    // already holds settingsMutex_.
    std::lock_guard lock(settingsMutex_);
    return commitSettings(std::move(cfg));
  };
  // Hands back the pause value that was in force before the change. The old value is read in the
  // same callback that writes the new one, so no other change can slip in between them.
  deps.SetPausedInMemory = [this](bool paused) {
    bool old = false;
    changeSettings(
        [&](config::UserConfig* cfg) {
          old = cfg->user().paused();
          cfg->mutable_user()->set_paused(paused);
        },
        false);
    return old;
  };
  deps.CreateDevice = [this](const std::string&) {
    // Both outcomes are errors: a blocking API error is reported first, otherwise
    // ErrNotImplemented.
    if (Error err = hasAPIBlockingError()) return err;
    return errors::ErrNotImplemented();
  };
  deps.LinkToDevice = [](const qftp::Device&) { return errors::ErrNotImplemented(); };
  deps.SyncSetup = [this](const localpath::LPath& root) { return s_.Sync->Setup(root, {}); };
  deps.SyncSetupWithNonExistingRoot = [this](const localpath::LPath& root) {
    return s_.Sync->SetupWithNonExistingRoot(root);
  };
  deps.Breadcrumb = [this](std::string_view category, std::string_view message) {
    s_.Sentry->Breadcrumb(category, message, "info");
  };
  deps.ReportError = [this](const Error& err) { s_.Sentry->Capture(err.Message(), ""); };
  deps.FlushReports = [this](std::chrono::milliseconds limit) { s_.Sentry->Flush(limit); };
  importer_ = std::make_shared<SettingsImporter>(std::move(deps));
}

// Queues work on onLoggedIn_, which handleAuthError signals when an authentication error clears.
void Daemon::registerStartWork() {
  onLoggedIn_.Do([this] { s_.Connection->OnLoggedIn(); });
  onLoggedIn_.Do([this] {
    // Looked up when the event fires, not at registration, so the message tells whether the device
    // is deleted at that moment.
    Error deleted = deviceDeletedError();
    if (!deleted) {
      s_.Hooks->Post(fmt::format("qorsad started for {} on {}", s_.Auth->Username(), runtimeConfig_.Hostname));
    } else {
      s_.Hooks->Post(fmt::format("WARNING: qorsad started for {} on {} with error: {}", s_.Auth->Username(),
                                 runtimeConfig_.Hostname, coded::MessageOf(deleted)));
    }
  });
  // The setting is read once, at registration: the callback itself does not look at it again.
  if (settings()->user().capturescreenshots()) {
    onLoggedIn_.Do([this] {
      concurrent::Go([this] { screencapture_.Capture([this](const localpath::LPath& p) { screenshotdetected(p); }); });
    });
  }
}

Error Daemon::checkSettingsImports() { return importer_->checkSettingsImports(); }

// Takes both the failure and the recovery: an empty err means that authentication works again. Two
// ordinary errors in a row followed by an empty one give one error post and one RESOLVED post,
// since authErrorPosted_ holds back the second.
void Daemon::handleAuthError(const Error& err) {
  // Read before setAuthError overwrites it; the recovery branch needs the old error for its
  // message and for the maintenance test.
  Error prev = authError();
  setAuthError(err);
  if (err) {
    bool revoked = errors::Is(err, auth::ErrSessionRevoked());
    log::Printf("qorsad.auth.err => {} ({})", coded::MessageOf(errors::Cause(err)), revoked ? "true" : "false");
    // Signalled when maintenance begins and again below when it ends, so that listeners look at
    // the state both times.
    if (errors::Is(err, auth::ErrMaintenance())) onMaintenance_.Ready();
    if (revoked) {
      handleUnexpectedLogout();
      // Returns before the general post, because handleUnexpectedLogout sends a message of its
      // own.
      return;
    }
    if (!authErrorPosted_) {
      authErrorPosted_ = true;
      s_.Hooks->Post(fmt::format("Qorsacli authentication error: {}", coded::MessageOf(errors::Cause(err))));
    }
    return;
  }
  authErrorPosted_ = false;
  // Without an earlier error nothing has been resolved, so neither the RESOLVED post nor the login
  // event follows.
  if (!prev) return;
  std::string cause = coded::MessageOf(errors::Cause(prev));
  log::Printf("qorsad.auth.err => {} => RESOLVED", cause);
  s_.Hooks->Post(fmt::format("Qorsacli authentication error: {} => RESOLVED", cause));
  onLoggedIn_.Ready();
  if (errors::Is(prev, auth::ErrMaintenance())) {
    log::Print("MAINTENANCE RESOLVED");
    onMaintenance_.Ready();
  }
}

void Daemon::handleUnexpectedLogout() {
  setAuthError(auth::ErrSessionRevoked());
  log::Print("Unexpected logout");
  // A failed stop is only logged, so the backup is still stopped when stopping sync fails.
  if (Error err = s_.Sync->Stop()) log::Printf("error stopping sync: {}", err.Message());
  if (Error err = s_.Backup->Stop()) log::Printf("Error stopping scheduler {}", err.Message());
  // exchange returns the former value, so only the first logout posts, even if two threads arrive
  // together. On the desktop the test ends early and leaves the flag untouched.
  if (!runtimeConfig_.IsDesktopApp && !loggedOutPosted_.exchange(true)) {
    s_.Hooks->Post(fmt::format("Qorsacli running on [{}] has been logged out and is no longer performing backups",
                               s_.Device->Get().DeviceName));
  }
}

// --- Application state ---------------------------------------------------------------------

void Daemon::startApplicationStateLoop() {
  if (loggedin_) s_.Connection->OnLoggedIn();
  // The state is described by functions rather than values, so each evaluation sees the settings,
  // work and errors of that moment.
  ApplicationStateConfig cfg;
  cfg.Paused = [this] { return settings()->user().paused(); };
  cfg.Working = [this] { return s_.Work->IsWorking(); };
  cfg.Maintenance = [this] { return errors::Is(authError(), auth::ErrMaintenance()); };
  cfg.User = [this] { return getUserStatus(statusSources(), false); };
  cfg.Error = [this] {
    return MakeAppStateError(s_.Sync->HasErrors(), s_.Sync->IsRestarting(), deviceDeletedError(),
                             s_.Device->Get().DeviceName, s_.Auth->HasBeenLoggedout(), s_.AccountManager->Get());
  };
  cfg.State = s_.Connection;
  auto state = NewApplicationState(std::move(cfg));
  applicationState_ = state;

  // Each entry takes a callback from the application state and registers it with the service that
  // knows of the change. Where a service passes an argument the state does not want, as the
  // account manager does, a small lambda drops it.
  AppStateEvents events;
  events.OnMaintenance = [this](std::function<bool()> f) { onMaintenance_.Do(std::move(f)); };
  events.OnBackupHint = [this](std::function<void(std::string_view)> f) { s_.Backup->AddUpdateListener(std::move(f)); };
  events.OnAccountUpdate = [this](std::function<bool()> f) {
    s_.AccountManager->Subscribe([f = std::move(f)](const account::Account&) { return f(); });
  };
  events.OnDeviceDeleted = [this](std::function<bool()> f) { onDeviceDeleted_.Do(std::move(f)); };
  events.OnWorkChange = [this](std::function<void()> f) { s_.Work->Subscribe(std::move(f)); };
  events.OnTransfersChange = [this](std::function<void()> f) { s_.Transfers->AddObserver(std::move(f)); };
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  appStateCancel_ = cancel;
  // The thread keeps its own copies of state, events and ctx but reaches clock_ through this. Its
  // function takes no stop token, so only cancelling ctx asks the loop to end. appStateCancel_
  // must be called before appStateTask_ is destroyed, since a jthread joins there.
  appStateTask_ = std::jthread([state, events, ctx = ctx, this] { state->Run(events, *clock_, ctx); });
}

Error Daemon::StreamAppState(const std::function<Error(const api::StreamAppStateResponse&)>& send) {
  // Works on a local copy of the pointer, which is empty until startApplicationStateLoop has set
  // it.
  auto state = applicationState_;
  if (!state) return errors::New("application state not started");
  return state->StreamAppState(send);
}

void Daemon::WatchForChange(
    std::function<bool(AppState, AppState)> filter,
    std::function<Error(AppState, AppState, const std::string&, const std::optional<qerror::Error>&)> callback) {
  auto state = applicationState_;
  if (!state) {
    log::Print("appstate: WatchForChange called when nil");
    // There is no error to return, so both functions are dropped and the callback is never called.
    return;
  }
  state->WatchForChange(std::move(filter), std::move(callback));
}

// --- Status ----------------------------------------------------------------------------------

StatusSources Daemon::statusSources() {
  // Built anew for each request. The services are borrowed pointers, so the result must not
  // outlive them; account and settings are functions, read when the status code asks for them.
  StatusSources src;
  src.Auth = s_.Auth.get();
  src.AccountManager = s_.AccountManager.get();
  src.Account = [this] { return currentAccount(); };
  src.Device = s_.Device.get();
  src.Backup = s_.Backup.get();
  src.Sync = s_.Sync.get();
  src.Transfers = s_.Transfers.get();
  src.Work = s_.Work.get();
  src.Settings = [this] { return settings(); };
  src.Hostname = runtimeConfig_.Hostname;
  src.DeviceType = runtimeConfig_.DeviceType;
  return src;
}

// Unlike statusSources, this is a snapshot: login, authentication error and device deletion are
// fixed at the time of the call.
StatusGate Daemon::statusGate() {
  StatusGate gate;
  gate.LoggedIn = loggedin_;
  gate.AuthError = authError();
  gate.DeviceDeleted = deviceDeletedError();
  return gate;
}

Result<status::Status> Daemon::handleStatusRequest(bool verbose) {
  // The daemon:: prefix is needed: the bare name would find this member function, not the free
  // one.
  return daemon::handleStatusRequest(statusSources(), statusGate(), verbose);
}

Result<status::User> Daemon::handleUserStatusRequest(bool forceRefresh) {
  return daemon::handleUserStatusRequest(statusSources(), statusGate(), forceRefresh);
}

Result<status::State> Daemon::handleDaemonStatusRequest() {
  return daemon::handleDaemonStatusRequest(statusSources(), statusGate());
}

Error Daemon::handleRepairRequest(const std::vector<localpath::LPath>& paths) {
  if (AccountFull(currentAccount())) {
    // The refusal stands even if the update shows free room; the next request reads the account
    // again.
    s_.AccountManager->UpdateAndWait();
    return errors::New("Account is full");
  }
  return s_.Backup->Repair(paths);
}

// Does not pass through statusGate, so hooks get a status even when logged out.
void Daemon::postStatusToHooks() { s_.Hooks->PostMessage(renderStatusForHooks(getStatus(statusSources(), true))); }

Result<StartupInfo> Daemon::handleGetStartupInfoRequest() {
  StartupInfo info;
  info.Pid = getpid();
  info.UserInfo = getUserStatus(statusSources(), false);
  info.ConsentType = importer_->ConsentType();
  info.DataDir = runtimeConfig_.AppdataPath.String();
  info.HostName = runtimeConfig_.Hostname;
  info.Version = runtimeConfig_.Version;
  info.Channel = "CUST";
  info.LoggedIn = loggedin_;
  info.Settings = *settings();
  if (auto v = NewVersion()) info.RemoteVersion = v->String();
  // When logged out, the name and address come from the account the daemon holds.
  if (!info.LoggedIn) {
    account::Account acc = currentAccount();
    info.UserInfo.set_username(acc.Info.username());
    info.UserInfo.set_email(acc.Info.email());
  }
  // Once true, the flag stays true. It is held back only while logged in with an empty user name;
  // a logged-out daemon or a known name sets it.
  if (!connectedToInternet_ && !(info.LoggedIn && info.UserInfo.username().empty())) connectedToInternet_ = true;
  info.HasConnectedToInternet = connectedToInternet_;
  // Has to come before the next line, so that the answer already carries the revoked session.
  if (s_.Auth->HasBeenLoggedout()) setAuthError(auth::ErrSessionRevoked());
  info.AuthError = authError();
  return info;
}

// --- Web hooks -------------------------------------------------------------------------------

Error Daemon::AddHook(const std::string& url, const std::string& method) {
  if (Error err = hasAPIBlockingError()) return err;
  api_used();
  // Checked before Add, so a bad address or method never enters the list.
  if (Error err = hook::ValidateHook(url, method)) return err;
  s_.Hooks->Add(url, method);
  // Saved before the greeting, so that the hook is told it works only once it has been stored.
  if (Error err = s_.Hooks->Save(hooksPath())) return err;
  s_.Hooks->Post(fmt::format("Hello from qorsad on {}!\nYour webhook is working!", runtimeConfig_.Hostname));
  return {};
}

Error Daemon::RemoveHook(const std::string& url) {
  if (Error err = hasAPIBlockingError()) return err;
  api_used();
  // If removal fails, the file is not written.
  if (Error err = s_.Hooks->Remove(url)) return err;
  return s_.Hooks->Save(hooksPath());
}

Result<std::vector<std::string>> Daemon::ListHooks() {
  if (Error err = hasAPIBlockingError()) return errors::Fail(err);
  return s_.Hooks->List();
}

}  // namespace qorsa::daemon

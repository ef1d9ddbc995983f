// Logging in and out: what a login or a logout does to the daemon's services, stored files and
// flags, the browser login's hand-over to the front end, and the account snapshot that a login
// or a logged-in start fetches.
#include <set>

#include "exe/qorsad/daemon/accountstate.h"
#include "exe/qorsad/daemon/autherrors.h"
#include "exe/qorsad/daemon/daemon.h"
#include "exe/qorsad/daemon/screenshots.h"
#include "exe/qorsad/daemon/settingsstore.h"
#include "exe/qorsad/daemon/status.h"
#include "pkg/auth/openid/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/log/log.h"

namespace qorsa::daemon {

namespace {

using namespace std::chrono_literals;

// Both logouts also keep what the running daemon holds for its whole life: the local API's
// token (front ends could not reach the daemon without it), the token store's key (the next
// login's session would not open after a restart) and the lock files of the stores kept.
const std::set<std::string>& KeptByFullLogout() {
  // cleanAppdata compares these with the bare entry names in the appdata folder and deletes
  // whatever is not listed, folders with their contents. The -shm and -wal names are SQLite's side
  // files and belong with their database: the -wal file can hold commits that the main file does
  // not have yet.
  static const std::set<std::string> s{"uploads", "downloads", "db", "qorsabackup.log", "nstore",
                                       "cldb.sqlite", "cldb.sqlite-shm", "cldb.sqlite-wal",
                                       "api.token", "nstore.key", "nstore-lock", "db-lock"};
  return s;
}

const std::set<std::string>& KeptByKeepingLogout() {
  // Compared with the full logout, this list adds sync, settings.dat, obj and hooks, so that a
  // later login of the same user can go on with them, and leaves out uploads and downloads.
  static const std::set<std::string> s{"db", "sync", "settings.dat", "obj", "hooks", "qorsabackup.log", "nstore",
                                       "cldb.sqlite", "cldb.sqlite-shm", "cldb.sqlite-wal",
                                       "api.token", "nstore.key", "nstore-lock", "db-lock"};
  return s;
}

std::string Separator() { return "==========="; }

}  // namespace

// --- token login and logout on the request loop -------------------------------------------------

Result<api::TokenLoginResponse> Daemon::TokenLogin(const api::TokenLoginRequest& r) {
  // The check and the login run in one call on the loop. doLogin calls loop_.Run again from inside
  // it, so this code relies on Run accepting a nested call.
  Error err = loop_.Run([&]() -> Error {
    if (*loggedIn_.Get()) return errors::New("Already logged in");
    log::Print(Separator());
    log::Print("Logging in");
    authErrors_->Set({});
    auth::LoginObject login{r.username(), r.password(), r.realm(), r.wellknownconfigurl()};
    if (Error e = s_.Auth->Login(login)) {
      log::Printf("Error logging in??? {}", e.Message());
      log::Print(Separator());
      return e;
    }
    log::Print("login.session.ok");
    // Only the error is used; whether the stored configuration was reused is not reported to this
    // caller.
    Error e = doLogin(r.tryuselocalconfig()).second;
    log::Print(Separator());
    return e;
  });
  if (err) return errors::Fail(err);
  return api::TokenLoginResponse();
}

Result<api::LogoutResponse> Daemon::Logout(const api::LogoutRequest& r) {
  Error err = loop_.Run([&]() -> Error {
    // A held auth error also permits a logout, so a daemon whose session has failed can still be
    // cleaned up while loggedIn_ is false.
    if (!*loggedIn_.Get() && !authErrors_->Current()) return ErrNotLoggedIn();
    return doLogout(r.keeplocalconfig());
  });
  if (err) return errors::Fail(err);
  return api::LogoutResponse();
}

// Fetches the account and stores it in memory and through StoreAccount. The two results must be
// read together: {true, none} means fetched and stored, {false, none} means the fetch failed and
// the held account was left alone, and an error means that the fetched account could not be
// stored.
std::pair<bool, Error> Daemon::ensureUpdatedConfigAccountInfo() {
  const device::DeviceConfigData dev = s_.Device->Get();
  auto fetched = s_.AccountManager->UpdateAndGet();
  // A returned account can itself carry a StoredError, which counts as a failed fetch.
  bool ok = fetched && !fetched->StoredError;
  if (!ok) {
    Error err = fetched ? fetched->StoredError : fetched.error();
    log::Printf("error fetching account info: {}", err.Message());
    const account::Account& held = *account_.Get();
    log::Printf("qorsad.startup.old-usaerinfo => {} {} {}", held.Info.email(), held.Info.branding_info().brand_name(),
                dev.DeviceName);
  }
  // The cache already holds the snapshot that a failed fetch leaves in place.
  if (!ok) return {false, {}};
  const account::Account& next = *fetched;
  account_.Set(next);
  if (Error err = s_.StoreAccount(next)) {
    log::Printf("qorsad.startup.update-userinfo.saveConfig.err => {}", err.Message());
    // The account was set just above, before storing; emptying it keeps memory from naming an
    // account that was not stored.
    account_.Set(account::Account{});
    return {ok, errors::Wrap(err, "update-userinfo.saveConfig")};
  }
  log::Printf("qorsad.startup.update-userinfo => {} {} {}", next.Info.email(), next.Info.branding_info().brand_name(),
              dev.DeviceID);
  pushIntercomAccountUpdate();
  return {true, {}};
}

void Daemon::pushIntercomAccountUpdate() { s_.PushIntercomAccountUpdate(); }

// Finishes a login once Auth holds a session: fetches the account, decides whether the stored
// configuration can be reused or must be wiped, then starts the transfers. The flag in the result
// tells whether it was reused; it can be true beside an error when the transfers fail to start, so
// check the error first.
std::pair<bool, Error> Daemon::doLogin(bool reuseWish) {
  bool reused = false;
  Error err = loop_.Run([&]() -> Error {
    // Read before the fetch below, which overwrites account_ with the account that is logging in.
    const std::string oldUser = account_.Get()->Info.username();
    loggedIn_.Set(s_.Auth->LoggedIn());
    if (!*loggedIn_.Get()) return errors::New("failed to login");
    // Only a fetched record says who logged in; without one nothing stored can be trusted.
    for (int i = 0;; ++i) {
      auto [fetched, err] = ensureUpdatedConfigAccountInfo();
      // A failed fetch comes back without an error, so it is turned into one here; otherwise the
      // loop would end with the old account still in place.
      if (!err && !fetched) err = errors::New("account could not be fetched");
      if (!err) {
        if (i >= 1) s_.Sentry->Capture(fmt::format("ensureUpdatedConfigAccountInfo ok after {} attempts", i), "");
        break;
      }
      s_.Sentry->Breadcrumb("login", "ensureUpdatedConfigAccountInfo: " + err.Message(), "info");
      // i runs from 0 to 3, so there are four attempts with three pauses between them. After the
      // last one the session is given up again, so that the daemon does not stay logged in without
      // knowing the user.
      if (i == 3) {
        (void)s_.Auth->Logout();
        loggedIn_.Set(false);
        s_.Sentry->Capture(err.Message(), "");
        return err;
      }
      clock_->Sleep(opt_.FetchRetryPause);
    }
    const std::string newUser = account_.Get()->Info.username();
    // Reuse needs the request, an unchanged username and no full logout since the last completed
    // login. The flag matters even if the names match, since a full logout has already wiped the
    // stored state.
    reused = reuseWish && oldUser == newUser && !fullLogoutDone_;
    const localpath::LPath hooksFile = rt_.AppdataPath.Join("hooks");
    if (reused) {
      log::Print("re-using existing config");
      // A missing hooks file is normal and is not logged; other errors are logged and the login
      // goes on.
      if (Error err = s_.Hooks->Load(*s_.rt.env, hooksFile); err && !errors::Is(err, errors::ErrNotExist())) {
        log::Printf("Error loading hooks {}", err.Message());
      }
    } else {
      // From here to the second account fetch, each failing step is logged and the next one still
      // runs, so a clean-up error does not refuse the login.
      if (reuseWish) {
        log::Printf("cannot use existing config | old username: {} | new username: {}", oldUser, newUser);
      }
      // The backup manager forgets the previous user's backups with their database.
      if (Error err = s_.Backup->Stop(); err && !errors::Is(err, errors::ErrNotImplemented())) {
        log::Printf("Error stopping backup {}", err.Message());
      }
      if (Error err = s_.Database->Reset()) log::Printf("login.db.reset.err => {}", err.Message());
      // After the reset, so the ignore rules reload from the emptied database.
      s_.Backup->Reset();
      // The reset above emptied the database, so the device configuration is written into it
      // again.
      if (Error err = s_.Database->SaveConfig(s_.Device->Get())) log::Printf("login.db.config.err => {}", err.Message());
      // Looks at the previous settings, so this has to come before ResetToDefault below. Sync is
      // also stopped before its folder is removed.
      if (Settings()->sync().enabled()) {
        if (Error err = s_.Sync->Stop()) log::Printf("Could not reset sync {}", err.Message());
      }
      if (Error err = s_.ResetCache()) log::Printf("login.cache.reset.err =>  {}", err.Message());
      else log::Print("login.cache.reset.ok");
      for (const auto& url : s_.Hooks->List()) {
        if (Error err = s_.Hooks->Remove(url)) log::Printf("unable to clear hook => {}", err.Message());
      }
      if (Error err = fsenv::RemoveAll(*s_.rt.env, rt_.AppdataPath.Join("sync"))) {
        log::Printf("unable to clear sync while resetting => {}", err.Message());
      }
      if (Error err = s_.rt.env->Remove(hooksFile); err && !errors::Is(err, errors::ErrNotExist())) {
        log::Printf("unable to clear hooks while resetting => {}", err.Message());
      }
      settings_->ResetToDefault();
      // The reset emptied the cache: store the snapshot again.
      if (Error err = ensureUpdatedConfigAccountInfo().second) {
        log::Printf("Unable to update accountinfo after login {}", err.Message());
      }
    }
    authErrors_->LoggedIn();
    // Settings are read after the possible reset, so a wiped configuration starts with the default
    // paused value and a reused one with the user's own.
    if (Error err = s_.Transfers->Start(Settings()->user().paused())) {
      // A login goes on without transfers while none are built in.
      if (!errors::Is(err, errors::ErrNotImplemented())) return err;
      log::Printf("login.transfers => {}", err.Message());
    }
    tasks_.Go([this] { onLoggedIn_.Ready(); });
    // Reached only when the login succeeds; after a failed one the flag stays set and the next
    // login still refuses to reuse.
    fullLogoutDone_ = false;
    return Error();
  });
  return {reused, err};
}

void Daemon::clearInMemoryState() {
  if (Error err = s_.Sync->Stop()) log::Printf("Error stopping sync {}", err.Message());
  log::Print("clearing state");
  screenshots_->Follow(false);
  s_.StopQNote();
  if (Error err = s_.Transfers->Shutdown()) log::Printf("error stopping transfers {}", err.Message());
  s_.Backup->StopAll();
}

// Logs out locally and remotely. Both kinds stop the services and clear the transfers; with keep
// false the hooks, backup state, settings, database, device and account are reset as well.
// Failures on the way are logged and do not stop the remaining steps.
Error Daemon::doLogout(bool keep) {
  loop_.AssertOwned();
  log::Print(Separator());
  log::Print("Logging out");
  loggedIn_.Set(false);
  const localpath::LPath hooksFile = rt_.AppdataPath.Join("hooks");
  if (!keep) {
    // Posted before the reset below, which would take away the hooks that are to receive it.
    s_.Hooks->Post(fmt::format("Logging out on {}", rt_.Hostname));
    if (Error err = s_.Hooks->Reset(*s_.rt.env, hooksFile)) log::Printf("error resetting hooks {}", err.Message());
  }
  // The transfers belong to the account that leaves: none of its queues or history is kept.
  if (Error err = s_.Transfers->Reset()) log::Printf("unable to reset transfer history {}", err.Message());
  clearInMemoryState();
  s_.Backup->Logout();
  s_.ConnectionLoggedOut();
  if (!keep) {
    if (Error err = s_.Backup->Stop(); err && !errors::Is(err, errors::ErrNotImplemented())) {
      log::Printf("Error stopping backup {}", err.Message());
    }
    s_.Backup->Reset();
    settings_->ResetToDefault();
  }
  log::Print("Clearing remote session...");
  auto started = clock_->Now();
  // This is the one error handed back to the caller. The clean-up below runs regardless, so a
  // logout that reports an error has still cleared the local state.
  Error result = s_.Auth->Logout();
  if (result) log::Printf("Error resetting store {}", result.Message());
  if (auto took = clock_->Now() - started; took > 1s) {
    log::Printf("Cleared remote session in {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
  authErrors_->Set({});
  deviceDeleted_.Set({});
  if (keep) {
    cleanAppdata(true);
  } else {
    cleanAppdata(false);
    s_.Device->Reset();
    // Only a full logout empties account_. After a keeping logout its username remains, and
    // doLogin compares it with the next user to decide on reuse.
    account_.Set(account::Account{});
    s_.AccountManager->Reset();
    fullLogoutDone_ = true;
  }
  log::Print("Logged out");
  log::Print(Separator());
  return result;
}

void Daemon::cleanAppdata(bool keep) {
  fsenv::Env& env = *s_.rt.env;
  if (!keep) {
    if (Error err = s_.Database->Reset()) log::Printf("logout.db.reset.err =>  {}", err.Message());
    else log::Print("logout.db.reset.ok");
  }
  // If the folder cannot be listed, nothing in it is deleted and the logout goes on.
  auto entries = env.ReadDir(rt_.AppdataPath);
  if (!entries) {
    log::Printf("unable to read appdata dir: {}", entries.error().Message());
  } else {
    const auto& kept = keep ? KeptByKeepingLogout() : KeptByFullLogout();
    for (const auto& e : *entries) {
      if (kept.contains(e.name)) continue;
      localpath::LPath p = rt_.AppdataPath.Join(e.name);
      if (Error err = fsenv::RemoveAll(env, p)) log::Printf("unable to clear {} while logging out", p.String());
    }
  }
  if (!keep) {
    // Comes after the other steps because those still write to the log.
    if (Error err = s_.ResetLogfile()) log::Printf("error resetting logfile: {}", err.Message());
  }
}

// --- browser login -----------------------------------------------------------------------------

Result<api::OpenIDSetupResponse> Daemon::CreateOpenIDURL(const api::OpenIDSetupRequest& r) {
  auto url = [&]() -> Result<std::string> {
    Error err = s_.Auth->StartOpenIDSetup(opt_.DiscoveryURL);
    // A setup is already running, so only a new URL is made for it; the callback and the pending
    // attempt stay as they are.
    if (errors::Is(err, openid::ErrSetupAlreadyStarted())) return s_.Auth->CreateOpenIDLoginURL(r.alternatelogin());
    if (err) return errors::Fail(err);
    // With its own callback URL the caller receives the code itself and can hand it to
    // ProcessOpenIDCode. No callback server is started and no attempt is marked as pending, so
    // WaitForLoginAttempt is not the way to get this result.
    if (!r.callbackurl().empty()) {
      s_.Auth->SetCallbackURL(r.callbackurl());
      log::Printf("callbackURL was {}", r.callbackurl());
    } else {
      {
        std::lock_guard lock(attemptMu_);
        // Marked before the callback server starts: a callback may arrive at once, and clearing
        // attempt_ after that would throw its result away.
        attemptPending_ = true;
        attempt_.reset();
      }
      auto cb = s_.Auth->SetupCallbackServer([this](const auto& values) { return openIDCallback(values); });
      if (!cb) return errors::Fail(cb.error());
      log::Printf("created callback uri {}", *cb);
    }
    return s_.Auth->CreateOpenIDLoginURL(r.alternatelogin());
  }();
  if (!url) return errors::Fail(url.error());
  api::OpenIDSetupResponse out;
  out.set_url(*url);
  return out;
}

Result<api::StartLoginResponse> Daemon::StartLogin(const api::StartLoginRequest& r) {
  log::Printf("Start login {} {}", r.wellknownconfigurl(), r.alternatelogin());
  auto url = [&]() -> Result<std::string> {
    // Unlike CreateOpenIDURL, the configuration URL comes from the request and the daemon's own
    // callback server is used in each new setup.
    Error err = s_.Auth->StartOpenIDSetup(r.wellknownconfigurl());
    if (errors::Is(err, openid::ErrSetupAlreadyStarted())) return s_.Auth->CreateOpenIDLoginURL(r.alternatelogin());
    if (err) return errors::Fail(err);
    {
      std::lock_guard lock(attemptMu_);
      attemptPending_ = true;
      attempt_.reset();
    }
    auto cb = s_.Auth->SetupCallbackServer([this](const auto& values) { return openIDCallback(values); });
    if (!cb) return errors::Fail(cb.error());
    log::Printf("created callback uri {}", *cb);
    return s_.Auth->CreateOpenIDLoginURL(r.alternatelogin());
  }();
  if (!url) return errors::Fail(url.error());
  api::StartLoginResponse out;
  out.set_url(*url);
  return out;
}

// Every way out announces a result, success or failure; without that a front end in
// WaitForLoginAttempt would sit there until its time limit.
Error Daemon::openIDCallback(const std::map<std::string, std::string>& values) {
  auto code = values.find("code");
  if (code == values.end()) {
    Error e = errors::New("Invalid return from server :(");
    announceLoginAttempt(std::nullopt, false, e);
    return e;
  }
  if (Error err = s_.Auth->FinishOpenIDSetup(code->second)) {
    announceLoginAttempt(std::nullopt, false, err);
    return err;
  }
  auto [reused, err] = doLogin(true);
  if (err) {
    announceLoginAttempt(std::nullopt, false, err);
    return err;
  }
  announceLoginAttempt(getUserStatus(statusSources(), false), reused, {});
  return {};
}

Result<api::OpenIDCodeResponse> Daemon::ProcessOpenIDCode(const api::OpenIDCodeRequest& r) {
  // The outcome goes straight back in the response, so attempt_ is not touched and nobody waiting
  // is woken.
  if (Error err = s_.Auth->FinishOpenIDSetup(r.code())) return errors::Fail(err);
  if (Error err = doLogin(true).second) return errors::Fail(err);
  api::OpenIDCodeResponse out;
  const account::Account& a = *account_.Get();
  out.set_username(a.Info.username());
  out.set_email(a.Info.email());
  return out;
}

void Daemon::announceLoginAttempt(std::optional<status::User> user, bool reused, Error err) {
  if (err) {
    log::Printf("login failed. notify application {}", err.Message());
  } else {
    log::Print("login ok. notify application");
    (void)loop_.Run([&] {
      loggedIn_.Set(s_.Auth->LoggedIn());
      return Error();
    });
  }
  // Kept until a front end takes it: the result may come before anyone waits.
  std::lock_guard lock(attemptMu_);
  // A newer result replaces one that has not been taken yet.
  attempt_ = LoginAttempt{std::move(user), reused, std::move(err)};
  attemptCv_.notify_all();
}

Result<api::WaitForLoginAttemptResponse> Daemon::WaitForLoginAttempt(const api::WaitForLoginAttemptRequest&) {
  std::unique_lock lock(attemptMu_);
  // With neither a result nor a pending attempt the call fails at once instead of waiting out the
  // limit.
  if (!attempt_ && !attemptPending_) return errors::Fail(errors::New("no login attempt pending"));
  // The predicate is tested before waiting, so a result that came earlier is taken at once. A
  // timeout leaves attemptPending_ set, so the front end can call again for the same attempt.
  if (!attemptCv_.wait_for(lock, opt_.LoginWaitLimit, [&] { return attempt_.has_value(); })) {
    return errors::Fail(errors::New("timed out waiting for the login attempt"));
  }
  // Each result is handed out once: clearing both fields makes a second call fail until a new
  // attempt starts.
  LoginAttempt a = std::move(*attempt_);
  attempt_.reset();
  attemptPending_ = false;
  lock.unlock();
  if (a.err) return errors::Fail(a.err);
  api::WaitForLoginAttemptResponse out;
  if (a.user) *out.mutable_userinfo() = std::move(*a.user);
  out.set_usedexistingconfig(a.reused);
  return out;
}

}  // namespace qorsa::daemon

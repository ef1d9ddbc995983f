// Logging in and out: what a login or a logout does to the services, stored files and flags, the
// browser login's hand-over to the front end, and the account snapshot that a login fetches.
#include "exe/qorsad/daemon/session/session.h"

#include <exception>
#include <future>
#include <set>

#include "exe/qorsad/daemon/session/errors.h"
#include "pkg/auth/openid/errors.h"
#include "pkg/datetime/datetime.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/log/log.h"

namespace qorsa::session {

namespace {

using namespace std::chrono_literals;

// Set while a session operation runs on this task: a nested one runs at once.
thread_local bool inOperation = false;

// Both logouts also keep what the running daemon holds for its whole life: the local API's
// token (front ends could not reach the daemon without it), the token store's key (the next
// login's session would not open after a restart) and the lock files of the stores kept.
const std::set<std::string>& KeptByFullLogout() {
  // Names are compared whole with the top level of the data directory, so a kept directory keeps
  // its contents. The sync, settings.dat, obj and hooks entries are not listed and go.
  static const std::set<std::string> s{"uploads", "downloads", "db", "qorsabackup.log", "nstore",
                                       "cldb.sqlite", "cldb.sqlite-shm", "cldb.sqlite-wal",
                                       "api.token", "nstore.key", "nstore-lock", "db-lock"};
  return s;
}

const std::set<std::string>& KeptByKeepingLogout() {
  static const std::set<std::string> s{"db", "sync", "settings.dat", "obj", "hooks", "qorsabackup.log", "nstore",
                                       "cldb.sqlite", "cldb.sqlite-shm", "cldb.sqlite-wal",
                                       "api.token", "nstore.key", "nstore-lock", "db-lock"};
  return s;
}

std::string Separator() { return "==========="; }

void StopBackup(backupapp::Backup& b) {
  if (Error err = b.Stop(); err && !errors::Is(err, errors::ErrNotImplemented())) {
    log::Printf("Error stopping backup {}", err.Message());
  }
}

}  // namespace

Session::Session(Deps deps)
    : d_(std::move(deps)),
      // The feeds outlive the session (see Deps): held, not owned.
      loggedIn_(d_.Loop, std::shared_ptr<loop::Feed<bool>>(std::shared_ptr<void>(), &d_.LoggedIn)),
      account_(d_.Loop, std::shared_ptr<loop::Feed<account::Account>>(std::shared_ptr<void>(), &d_.Account)),
      deviceDeleted_(d_.Loop) {
  // The feeds, made earlier by the composition root, take the values as they stand now; the
  // session is built before its owner's loop serves, or on that loop.
  loggedIn_.Set(d_.Auth.LoggedIn());
  account_.Set(d_.Accounts.Get().value_or(account::Account{}));
}

// Tasks on the executor use this session, and doLogin posts the logged-in work without waiting for
// it, so the members may only go once the count is back at zero.
Session::~Session() { inFlight_.Wait(); }

// serial_ cannot be locked twice by one thread, which is why offLoop looks at inOperation first.
// The leave object is declared after the lock and destroyed before it: the flag is cleared while
// the mutex is still held, and also when f throws.
Error Session::serially(const std::function<Error()>& f) {
  std::lock_guard lock(serial_);
  inOperation = true;
  struct Leave {
    ~Leave() { inOperation = false; }
  } leave;
  return f();
}

// The task uses f and the promise by reference, which holds because the caller stays here until
// the answer is in. An exception in f is handed over and thrown again by get. The owner's loop
// must not call this: it would be blocked here while an f that records waits for it.
Error Session::offLoop(const std::function<Error()>& f) {
  if (inOperation) return f();
  std::promise<Error> done;
  std::future<Error> answer = done.get_future();
  inFlight_.Add(1);
  bool posted = d_.rt.executor->Post([&, this](std::stop_token) {
    try {
      done.set_value(serially(f));
    } catch (...) {
      done.set_exception(std::current_exception());
    }
    inFlight_.Done();
  });
  if (!posted) {
    // The task will not run, so its count is given back here; otherwise the destructor would wait
    // without end.
    inFlight_.Done();
    return loop::ErrStopped();
  }
  return answer.get();
}

// The functions that this file hands in return no error of their own, so an error that comes back
// is the loop's. Steps that must not go on without the record check it; the others drop it.
Error Session::record(const std::function<Error()>& f) { return d_.Loop.Run(f); }

void Session::SetDeviceDeleted(Error err) {
  // Read before err is moved away. The deletion is published before DeviceGone is called, so the
  // owner already finds it in DeviceDeleted.
  const bool gone = bool(err);
  deviceDeleted_.Set(std::move(err));
  if (gone) d_.Owner.DeviceGone();
}

// --- token login and logout ----------------------------------------------------------------------

Result<api::TokenLoginResponse> Session::TokenLogin(const api::TokenLoginRequest& r) {
  Error err = offLoop([&]() -> Error {
    // Asked inside the operation: of two logins sent at once the second waits for the first and is
    // refused here once that one has succeeded.
    if (LoggedIn()) return errors::New("Already logged in");
    log::Print(Separator());
    log::Print("Logging in");
    if (Error e = record([&] {
          d_.AuthError.Set({});
          return Error();
        })) {
      return e;
    }
    auth::LoginObject login{r.username(), r.password(), r.realm(), r.wellknownconfigurl()};
    if (Error e = d_.Auth.Login(login)) {
      log::Printf("Error logging in??? {}", e.Message());
      log::Print(Separator());
      return e;
    }
    log::Print("login.session.ok");
    Error e = doLogin(r.tryuselocalconfig()).second;
    log::Print(Separator());
    return e;
  });
  if (err) return errors::Fail(err);
  return api::TokenLoginResponse();
}

Result<api::LogoutResponse> Session::Logout(const api::LogoutRequest& r) {
  Error err = offLoop([&]() -> Error {
    // A stored authentication error lets a logout through although nobody counts as logged in, so
    // what the ended session left can still be cleared.
    if (!LoggedIn() && !d_.AuthError.Current()) return ErrNotLoggedIn();
    return doLogout(r.keeplocalconfig());
  });
  if (err) return errors::Fail(err);
  return api::LogoutResponse();
}

std::pair<bool, Error> Session::DoLogin(bool reuse) {
  std::pair<bool, Error> out;
  if (Error err = offLoop([&] {
        out = doLogin(reuse);
        return Error();
      })) {
    return {false, err};
  }
  return out;
}

std::pair<bool, Error> Session::fetchAccount() {
  const device::DeviceConfigData dev = d_.Device.Get();
  auto fetched = d_.Accounts.UpdateAndGet();
  bool ok = fetched && !fetched->StoredError;
  if (!ok) {
    Error err = fetched ? fetched->StoredError : fetched.error();
    log::Printf("error fetching account info: {}", err.Message());
    std::shared_ptr<const account::Account> held = Account();
    log::Printf("qorsad.startup.old-usaerinfo => {} {} {}", held->Info.email(), held->Info.branding_info().brand_name(),
                dev.DeviceName);
  }
  // The cache already holds the snapshot that a failed fetch leaves in place.
  if (!ok) return {false, {}};
  const account::Account& next = *fetched;
  if (Error err = record([&] {
        account_.Set(next);
        return Error();
      })) {
    return {false, err};
  }
  if (Error err = d_.Stores.StoreAccount(next)) {
    log::Printf("qorsad.startup.update-userinfo.saveConfig.err => {}", err.Message());
    (void)record([&] {
      account_.Set(account::Account{});
      return Error();
    });
    return {ok, errors::Wrap(err, "update-userinfo.saveConfig")};
  }
  log::Printf("qorsad.startup.update-userinfo => {} {} {}", next.Info.email(), next.Info.branding_info().brand_name(),
              dev.DeviceID);
  d_.Activity.Push();
  return {true, {}};
}

// Runs inside a session operation and holds serial_ to its end, pauses included, so later
// operations wait while the owner's loop stays free.
std::pair<bool, Error> Session::doLogin(bool reuseWish) {
  // Taken before the fetch replaces the snapshot. After a logout that keeps the configuration it
  // is still the previous user's name, which decides below about reuse.
  const std::string oldUser = Account()->Info.username();
  const bool in = d_.Auth.LoggedIn();
  if (Error err = record([&] {
        loggedIn_.Set(in);
        return Error();
      })) {
    return {false, err};
  }
  if (!in) return {false, errors::New("failed to login")};
  // fetchAccount stores the account, so the stores that the last logout closed must be open again
  // before the first attempt.
  if (storesClosed_) {
    if (Error err = d_.Stores.ReopenStores()) log::Printf("login.stores.reopen.err => {}", err.Message());
    storesClosed_ = false;
  }
  // Only a fetched record says who logged in; without one nothing stored can be trusted.
  for (int i = 0;; ++i) {
    auto [fetched, err] = fetchAccount();
    if (!err && !fetched) err = errors::New("account could not be fetched");
    if (!err) {
      // Here i is the number of attempts that failed before this one: success on the third fetch
      // reports 2.
      if (i >= 1) d_.Sentry.Capture(fmt::format("ensureUpdatedConfigAccountInfo ok after {} attempts", i), "");
      break;
    }
    d_.Sentry.Breadcrumb("login", "ensureUpdatedConfigAccountInfo: " + err.Message(), "info");
    // The fourth failure, at i == 3, ends the login after three pauses. The remote session is
    // given up and the flag withdrawn, because a login that stayed recorded would make the next
    // TokenLogin answer that one is already logged in.
    if (i == 3) {
      (void)d_.Auth.Logout();
      (void)record([&] {
        loggedIn_.Set(false);
        return Error();
      });
      d_.Sentry.Capture(err.Message(), "");
      return {false, err};
    }
    d_.rt.clock->Sleep(d_.FetchRetryPause);
  }
  const std::string newUser = Account()->Info.username();
  // Three things must hold: the caller wants it, the fetched name equals the earlier one, and no
  // full logout has removed the configuration since the last login. After alice's keeping logout,
  // alice can reuse it and bob cannot.
  const bool reused = reuseWish && oldUser == newUser && !fullLogoutDone_;
  const localpath::LPath hooksFile = d_.Appdata.Join("hooks");
  if (reused) {
    log::Print("re-using existing config");
    if (Error err = d_.Hooks.Load(*d_.rt.env, hooksFile); err && !errors::Is(err, errors::ErrNotExist())) {
      log::Printf("Error loading hooks {}", err.Message());
    }
  } else {
    if (reuseWish) {
      log::Printf("cannot use existing config | old username: {} | new username: {}", oldUser, newUser);
    }
    d_.Stores.ResetDeviceNames();
    // The previous user's backups, database and device are forgotten: this user makes or links
    // a device of their own.
    d_.Backup.Login();
    d_.Identity.SetDeviceName(d_.Device.Get().DeviceName);
    // The settings are still the previous user's here; after the reset to defaults further down
    // they would no longer tell whether that user's sync has to be stopped.
    if (d_.Settings.Get()->sync().enabled()) {
      if (Error err = d_.Sync.Stop()) log::Printf("Error stopping sync {}", err.Message());
      if (Error err = d_.Stores.ResetSync()) log::Printf("Could not reset sync {}", err.Message());
    }
    if (Error err = d_.Stores.ResetCache()) log::Printf("login.cache.reset.err =>  {}", err.Message());
    else log::Print("login.cache.reset.ok");
    for (const auto& url : d_.Hooks.List()) {
      if (Error err = d_.Hooks.Remove(url)) log::Printf("unable to clear hook => {}", err.Message());
    }
    if (Error err = fsenv::RemoveAll(*d_.rt.env, d_.Appdata.Join("sync"))) {
      log::Printf("unable to clear sync while resetting => {}", err.Message());
    }
    // The hooks were taken out of the manager, but a later login that reuses the configuration
    // loads this file, so it has to go too.
    if (Error err = d_.rt.env->Remove(hooksFile); err && !errors::Is(err, errors::ErrNotExist())) {
      log::Printf("unable to clear hooks while resetting => {}", err.Message());
    }
    (void)record([&] {
      d_.Settings.ResetToDefault();
      return Error();
    });
    // The reset emptied the cache: store the snapshot again.
    if (Error err = fetchAccount().second) log::Printf("Unable to update accountinfo after login {}", err.Message());
  }
  (void)record([&] {
    d_.AuthError.LoggedIn();
    return Error();
  });
  if (Error err = d_.Transfers.Start(d_.Settings.Get()->user().paused())) {
    // A login goes on without transfers while none are built in.
    if (!errors::Is(err, errors::ErrNotImplemented())) return {reused, err};
    log::Printf("login.transfers => {}", err.Message());
  }
  // The logged-in work starts on a task of its own; the login answers meanwhile.
  inFlight_.Add(1);
  // That task does not carry inOperation, so a session operation it starts queues behind this
  // login rather than running in the middle of it.
  if (!d_.rt.executor->Post([this] {
        d_.Owner.LoggedIn();
        inFlight_.Done();
      })) {
    inFlight_.Done();
  }
  // Cleared only by a login that got this far; after a failed one the next login still may not
  // reuse a configuration.
  fullLogoutDone_ = false;
  return {reused, {}};
}

void ClearInMemoryState(syncapp::Sync& sync, transfer::TransferBatchManager& transfers, backupapp::Backup& backup,
                        const std::function<void()>& stopScreenshots, const std::function<void()>& stopPushEvents) {
  if (Error err = sync.Stop()) log::Printf("Error stopping sync {}", err.Message());
  // The sync data belongs to the session that ends; its set-up was promised to a login that
  // reuses the local configuration (a full logout and any other login remove it).
  if (Error err = sync.Suspend()) log::Printf("Error resetting sync => {}", err.Message());
  log::Print("clearing state");
  stopScreenshots();
  stopPushEvents();
  if (Error err = transfers.Shutdown()) log::Printf("error stopping transfers {}", err.Message());
  backup.Logout();
}

Error Session::doLogout(bool keep) {
  log::Print(Separator());
  log::Print("Logging out");
  // Readers see the logged-out state before anything is taken down. If the loop refuses, the
  // logout ends with nothing removed.
  if (Error err = record([&] {
        loggedIn_.Set(false);
        return Error();
      })) {
    return err;
  }
  const localpath::LPath hooksFile = d_.Appdata.Join("hooks");
  if (!keep) {
    // Posted while the hooks are still registered; after the reset there would be none to tell.
    d_.Hooks.Post(fmt::format("Logging out on {}", d_.Hostname));
    if (Error err = d_.Hooks.Reset(*d_.rt.env, hooksFile)) log::Printf("error resetting hooks {}", err.Message());
  }
  // The transfers belong to the account that leaves: none of its queues or history is kept.
  if (Error err = d_.Transfers.Reset()) log::Printf("unable to reset transfer history {}", err.Message());
  ClearInMemoryState();
  d_.Connections.LoggedOut();
  if (!keep) {
    StopBackup(d_.Backup);
    d_.Backup.Reset();
    (void)record([&] {
      d_.Settings.ResetToDefault();
      return Error();
    });
  }
  log::Print("Clearing remote session...");
  auto started = d_.rt.clock->Now();
  // A failed remote logout does not stop the local clearing; its error is kept and returned at the
  // end.
  Error result = d_.Auth.Logout();
  if (result) log::Printf("Error resetting store {}", result.Message());
  if (auto took = d_.rt.clock->Now() - started; took > 1s) {
    log::Printf("Cleared remote session in {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
  (void)record([&] {
    d_.AuthError.Set({});
    deviceDeleted_.Set({});
    return Error();
  });
  // Closed before cleanAppdata removes the files, or an open store would go on writing to a
  // deleted one. The storesClosed_ flag makes the next doLogin open them again.
  if (Error err = d_.Stores.CloseStores()) log::Printf("logout.stores.close.err => {}", err.Message());
  storesClosed_ = true;
  cleanAppdata(keep);
  if (!keep) {
    d_.Backup.Reset();
    d_.Device.Reset();
    (void)record([&] {
      // With an empty account the next login finds no earlier user. A keeping logout leaves the
      // snapshot, since doLogin compares its name with the new user's.
      account_.Set(account::Account{});
      return Error();
    });
    d_.Accounts.Reset();
    fullLogoutDone_ = true;
    d_.Stores.ResetDeviceNames();
    d_.Stores.ResetBusyPaths();
  }
  log::Print("Logged out");
  log::Print(Separator());
  return result;
}

void Session::cleanAppdata(bool keep) {
  fsenv::Env& env = *d_.rt.env;
  if (!keep) {
    // The db entry is on both kept lists and so is not removed as a file below; a full logout
    // resets it through its own service.
    if (Error err = d_.Database.Reset()) log::Printf("logout.db.reset.err =>  {}", err.Message());
    else log::Print("logout.db.reset.ok");
  }
  auto entries = env.ReadDir(d_.Appdata);
  if (!entries) {
    log::Printf("unable to read appdata dir: {}", entries.error().Message());
  } else {
    const auto& kept = keep ? KeptByKeepingLogout() : KeptByFullLogout();
    for (const auto& e : *entries) {
      if (kept.contains(e.name)) continue;
      localpath::LPath p = d_.Appdata.Join(e.name);
      if (Error err = fsenv::RemoveAll(env, p)) log::Printf("unable to clear {} while logging out", p.String());
    }
  }
  if (!keep) {
    if (Error err = d_.Stores.ResetLogfile()) log::Printf("error resetting logfile: {}", err.Message());
  }
}

// --- browser login -------------------------------------------------------------------------------

Result<std::string> Session::startBrowserLogin(const std::string& discoveryURL, bool alternate,
                                               const std::string& callbackURL) {
  std::string url;
  Error err = offLoop([&]() -> Error {
    auto made = [&]() -> Result<std::string> {
      Error err = d_.Auth.StartOpenIDSetup(discoveryURL);
      // A setup under way is continued: the caller gets a new address for it, while the callback
      // and the pending attempt stay as the first call made them.
      if (errors::Is(err, openid::ErrSetupAlreadyStarted())) return d_.Auth.CreateOpenIDLoginURL(alternate);
      if (err) return errors::Fail(err);
      if (!callbackURL.empty()) {
        // The front end that names its own callback takes the code itself.
        d_.Auth.SetCallbackURL(callbackURL);
        log::Printf("callbackURL was {}", callbackURL);
      } else {
        {
          std::lock_guard lock(attemptMu_);
          // Set before the callback server exists, so that a browser which answers quickly cannot
          // have its result erased by the reset.
          attemptPending_ = true;
          attempt_.reset();
        }
        auto cb = d_.Auth.SetupCallbackServer([this](const auto& values) { return openIDCallback(values); });
        if (!cb) return errors::Fail(cb.error());
        log::Printf("created callback uri {}", *cb);
      }
      return d_.Auth.CreateOpenIDLoginURL(alternate);
    }();
    if (!made) return made.error();
    url = std::move(*made);
    return Error();
  });
  if (err) return errors::Fail(err);
  return url;
}

Result<api::OpenIDSetupResponse> Session::CreateOpenIDURL(const api::OpenIDSetupRequest& r) {
  auto url = startBrowserLogin(d_.DiscoveryURL, r.alternatelogin(), r.callbackurl());
  if (!url) return errors::Fail(url.error());
  api::OpenIDSetupResponse out;
  out.set_url(*url);
  return out;
}

Result<api::StartLoginResponse> Session::StartLogin(const api::StartLoginRequest& r) {
  log::Printf("Start login {} {}", r.wellknownconfigurl(), r.alternatelogin());
  auto url = startBrowserLogin(r.wellknownconfigurl(), r.alternatelogin(), "");
  if (!url) return errors::Fail(url.error());
  api::StartLoginResponse out;
  out.set_url(*url);
  return out;
}

// Each way out announces a result, since a front end may be waiting in WaitForLoginAttempt; even a
// refusal by the executor reaches it through err.
Error Session::openIDCallback(const std::map<std::string, std::string>& values) {
  auto code = values.find("code");
  if (code == values.end()) {
    Error e = errors::New("Invalid return from server :(");
    announceLoginAttempt(std::nullopt, false, e);
    return e;
  }
  std::optional<status::User> user;
  bool reused = false;
  Error err = offLoop([&]() -> Error {
    if (Error e = d_.Auth.FinishOpenIDSetup(code->second)) return e;
    auto [r, e] = doLogin(true);
    reused = r;
    if (!e) user = d_.UserStatus.Get();
    return e;
  });
  announceLoginAttempt(err ? std::nullopt : std::move(user), reused, err);
  return err;
}

// For the front end that received the code itself: it gets the result as the answer to this call,
// and no login attempt is announced.
Result<api::OpenIDCodeResponse> Session::ProcessOpenIDCode(const api::OpenIDCodeRequest& r) {
  Error err = offLoop([&]() -> Error {
    if (Error e = d_.Auth.FinishOpenIDSetup(r.code())) return e;
    return doLogin(true).second;
  });
  if (err) return errors::Fail(err);
  api::OpenIDCodeResponse out;
  std::shared_ptr<const account::Account> a = Account();
  out.set_username(a->Info.username());
  out.set_email(a->Info.email());
  return out;
}

void Session::announceLoginAttempt(std::optional<status::User> user, bool reused, Error err) {
  if (err) {
    log::Printf("login failed. notify application {}", err.Message());
  } else {
    log::Print("login ok. notify application");
    const bool in = d_.Auth.LoggedIn();
    (void)record([&] {
      loggedIn_.Set(in);
      return Error();
    });
  }
  // Kept until a front end takes it: the result may come before anyone waits.
  std::lock_guard lock(attemptMu_);
  // A result nobody took is replaced by the newer one. The channel has room for one signal and
  // TrySend does not wait for a reader, so it can be called under the lock.
  attempt_ = LoginAttempt{std::move(user), reused, std::move(err)};
  (void)attemptReady_.TrySend(concurrent::Unit{});
}

Result<api::WaitForLoginAttemptResponse> Session::WaitForLoginAttempt(const concurrent::Context& ctx,
                                                                     const api::WaitForLoginAttemptRequest&) {
  // The wait ends with the call too: a caller that gave up, or a server that stops, holds no
  // handler here until the limit.
  auto [wait, release] = concurrent::WithTimeout(ctx, d_.LoginWaitLimit, *d_.rt.clock);
  struct Release {
    concurrent::CancelFunc f;
    ~Release() { f(); }
  } releaseAtEnd{release};
  std::unique_lock lock(attemptMu_);
  if (!attempt_ && !attemptPending_) return errors::Fail(errors::New("no login attempt pending"));
  // A signal can be left over: when a result is there before the wait starts, it is taken without
  // reading the channel. The next wait then wakes at once, finds no attempt and has to wait again.
  while (!attempt_) {
    lock.unlock();
    concurrent::Select().Recv(attemptReady_).Recv(wait.Done()).Wait();
    lock.lock();
    // Asked before the contexts, so a result that arrives together with the time limit is still
    // delivered.
    if (attempt_) break;
    // The derived wait ends when ctx does, so ctx is asked first to tell a caller that gave up
    // from the limit.
    if (ctx.Err()) return errors::Fail(errors::Wrap(ctx.Err(), "waiting for the login attempt"));
    if (wait.Err()) return errors::Fail(errors::New("timed out waiting for the login attempt"));
  }
  // The result is moved out and the pending mark cleared, so it goes to one caller; a later call
  // is told that none is pending.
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

// --- the session's tokens ------------------------------------------------------------------------

Result<api::GetAuthInfoResponse> Session::GetAuthInfo(const api::GetAuthInfoRequest&) {
  // The three token calls do not go through offLoop, so they answer on the caller's task even
  // while a login holds serial_.
  auth::AuthInfo info;
  Error err = d_.Auth.GetAuthInfo(&info);
  // Other errors only choose the state: no access token gives NeverLoggedIn, a token with an error
  // LoggedOut, a token without one LoggedIn.
  if (errors::Is(err, errors::ErrNotImplemented())) return errors::Fail(err);
  api::GetAuthInfoResponse out;
  // The facade's error only tells an ended session from a live one; the call itself succeeds.
  if (info.AccessToken.empty()) {
    out.set_state(api::GetAuthInfoResponse::NeverLoggedIn);
  } else if (err) {
    out.set_state(api::GetAuthInfoResponse::LoggedOut);
  } else {
    out.set_state(api::GetAuthInfoResponse::LoggedIn);
  }
  out.set_refreshtoken(std::move(info.RefreshToken));
  out.set_accesstoken(std::move(info.AccessToken));
  out.set_expires(datetime::FormatRFC3339(info.ExpireTime));
  return out;
}

Result<api::GetAuthTokenResponse> Session::GetAuthToken(const api::GetAuthTokenRequest&) {
  if (!LoggedIn()) return errors::Fail(ErrNotLoggedIn());
  auto token = d_.Auth.CreateToken();
  if (!token) return errors::Fail(token.error());
  api::GetAuthTokenResponse out;
  out.set_username(Account()->Info.username());
  out.set_token(std::move(*token));
  return out;
}

Result<api::GetAccessTokenResponse> Session::GetAccessToken(const api::GetAccessTokenRequest&) {
  auto token = d_.Auth.GetAccessToken();
  if (!token) return errors::Fail(token.error());
  api::GetAccessTokenResponse out;
  out.set_token(std::move(*token));
  return out;
}

}  // namespace qorsa::session

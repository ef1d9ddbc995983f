#include "pkg/auth/auth.h"

#include "pkg/auth/crypto/crypto.h"
#include "pkg/auth/openid/errors.h"
#include "pkg/auth/store/store.h"
#include "pkg/concurrent/go.h"
#include "pkg/log/log.h"

namespace qorsa::auth {

// The function-local static is built on first use, once even with concurrent callers, so each call
// returns the same sentinel object.
const Error& ErrAuthNotInit() {
  static const Error e = errors::NewSentinel("Auth not init");
  return e;
}

const Error& ErrSetupNotBegun() {
  static const Error e = errors::NewSentinel("openid.setup.notbegun");
  return e;
}

Result<std::shared_ptr<Facade>> Init(const localpath::LPath& dataDir, Options options) {
  if (!options.Env) return errors::Fail(errors::New("auth: no file system or clock given"));
  if (!options.Http.UserAgent) return errors::Fail(errors::New("auth: no user agent given"));
  // The browser login's result page shows the brand's logos.
  if (options.Loop.LogoLight.empty() || options.Loop.LogoDark.empty()) {
    return errors::Fail(errors::New("auth: no LogoLight or LogoDark given"));
  }
  fsenv::Env& env = *options.Env;
  auto key = crypto::LoadKey(env, dataDir.Join("nstore.key"));
  if (!key) {
    log::Printf("auth.openid-store.err => {}", key.error().Message());
    return errors::Fail(key.error());
  }
  auto st = store::TokenStore::New(env, dataDir.Join("nstore"), std::move(*key));
  if (!st) {
    log::Printf("auth.openid-store.err => {}", st.error().Message());
    return errors::Fail(st.error());
  }
  std::shared_ptr<Facade> f(new Facade(options.Http));
  f->storeRefused_ = (*st)->Refused();
  if (f->storeRefused_) log::Printf("auth.openid-store.err => {}", f->storeRefused_.Message());
  f->tracer_ = options.Tracer ? options.Tracer : trace::NewDevnullTracer();
  f->loop_ = openid::Loop::New(options.Http, *st, f->tracer_, options.Loop);
  if (auto s = f->loop_->GetSession()) f->Adopt(*s);
  return f;
}

Facade::~Facade() {
  std::shared_ptr<openid::Setup> s;
  {
    std::lock_guard lock(stateMu_);
    // The setup is moved out under the lock but released after it, so its destructor does not run
    // while stateMu_ is held. It also goes before the loop is stopped.
    s = std::move(setup_);
  }
  s.reset();
  if (loop_) loop_->Stop();
}

std::shared_ptr<openid::Session> Facade::session() const {
  std::lock_guard lock(stateMu_);
  // Returning a copy of the shared_ptr keeps the session alive for the caller even if Adopt
  // replaces it meanwhile, so slow calls on it need no lock.
  return session_;
}
std::shared_ptr<openid::Setup> Facade::setup() const {
  std::lock_guard lock(stateMu_);
  return setup_;
}
Error Facade::autherror() const {
  std::lock_guard lock(stateMu_);
  return autherror_;
}
// Takes only stateMu_, because OnError and Login call it while they already hold mu_.
void Facade::SetAuthError(Error e) {
  std::lock_guard lock(stateMu_);
  autherror_ = std::move(e);
}

void Facade::Adopt(std::shared_ptr<openid::Session> s) {
  SetAuthError({});
  tracer_->Println("auth.session.loaded");
  {
    std::lock_guard lock(stateMu_);
    session_ = std::move(s);
  }
  // The callback holds a weak pointer because the facade owns the loop; a strong one kept by the
  // loop would form a cycle and keep both alive. An error that arrives after the facade is gone is
  // ignored.
  std::weak_ptr<Facade> weak = weak_from_this();
  loop_->SetErrorCallback([weak](const Error& err) {
    if (auto f = weak.lock()) f->OnError(err);
  });
}

void Facade::OnError(Error err) {
  if (auto why = openid::ErrorIsLoggedout(err); why.LoggedOut) {
    // The count is read in its own short lock scope, since mu_ is not recursive and is taken again
    // below. The original message is logged here because the next assignment replaces it with the
    // sentinel.
    size_t n;
    {
      std::lock_guard lock(mu_);
      n = callbacks_.size();
    }
    log::Printf("auth.sessiondeleted ({}) {} {}", err.Message(), n, why.Reason);
    err = ErrSessionRevoked();
  }
  // Recording the error and calling the callbacks happen under one hold of mu_. A listener being
  // added is therefore either in the list now or finds the recorded error in AddErrorCallback.
  // Callbacks run from here must not call methods that take mu_.
  std::lock_guard lock(mu_);
  SetAuthError(err);
  for (const auto& cb : callbacks_) cb(err);
}

void Facade::CallCallbacks(const Error& err) {
  // Works on a copy so that the callbacks run without mu_. One added during the calls is first
  // told of the next event.
  std::vector<std::function<void(const Error&)>> cbs;
  {
    std::lock_guard lock(mu_);
    cbs = callbacks_;
  }
  for (const auto& cb : cbs) cb(err);
}

void Facade::AddErrorCallback(std::function<void(const Error&)> callback) {
  std::lock_guard lock(mu_);
  callbacks_.push_back(callback);
  // A listener that registers late still learns of the error already recorded. The call is handed
  // to tasks_ and not made here, where mu_ is held, and the task owns copies of the callback and
  // the error.
  if (Error e = autherror()) (void)tasks_.Go([callback, e] { callback(e); });
}

Error Facade::Authorize(httputil::Request& req) {
  auto s = session();
  if (!s) return ErrAuthNotInit();
  return s->Authorize(req);
}

Result<std::string> Facade::CreateOpenIDLoginURL(bool alternate) {
  auto s = setup();
  if (!s) return errors::Fail(ErrSetupNotBegun());
  return s->CreateLoginUrl(alternate);
}

Result<std::string> Facade::CreateToken() {
  auto s = session();
  // Without a session this returns the nil-context error, as Ready does, while Authorize returns
  // ErrAuthNotInit and Token and Username return an empty string.
  if (!s) return errors::Fail(openid::ErrNilContext());
  return s->CreateToken();
}

void Facade::EmergencyStop() {
  if (loop_) loop_->Stop();
}

Error Facade::FinishOpenIDSetup(const std::string& code) {
  auto st = setup();
  if (!st) return ErrSetupNotBegun();
  // The code is exchanged without a lock, on a copy of the setup pointer. A failure also ends the
  // setup, so another attempt has to begin with StartOpenIDSetup. Comparing with st makes sure
  // that only this setup is removed and not one started in the meantime.
  auto s = st->ProcessLoginCode(code);
  if (!s) {
    std::lock_guard lock(stateMu_);
    if (setup_ == st) setup_.reset();
    return s.error();
  }
  Adopt(*s);
  // An empty error tells the callbacks that the login succeeded. This and Adopt come before the
  // lock below, since Adopt takes stateMu_ itself.
  CallCallbacks({});
  std::lock_guard lock(stateMu_);
  if (setup_ == st) setup_.reset();
  return {};
}

Result<std::string> Facade::GetAccessToken() { return loop_->GetAccessToken(); }

Error Facade::GetAuthInfo(AuthInfo* out) {
  *out = AuthInfo{};
  // Having no session is not an error: the caller gets success and the cleared struct. A recorded
  // revocation is reported on the next line, before any token is copied out.
  if (!loop_ || !session()) return {};
  if (autherror().SameAs(ErrSessionRevoked())) return ErrSessionRevoked();
  auto i = loop_->GetAuthInfo();
  out->AccessToken = i.AccessToken;
  out->RefreshToken = i.RefreshToken;
  out->ExpireTime = i.Expiry;
  return {};
}

std::chrono::system_clock::time_point Facade::GetLastRefresh() {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(loop_->GetLastRefresh().ToSysTime().time_since_epoch()));
}

bool Facade::HasBeenLoggedout() { return autherror().SameAs(ErrSessionRevoked()); }

bool Facade::LoggedIn() {
  if (HasBeenLoggedout()) {
    // exchange returns the previous value, so the first call after a revocation writes the trace
    // line and repeated calls stay quiet. The flag is reset below once the revocation is cleared,
    // so a later one is reported again.
    if (!deletedReported_.exchange(true)) tracer_->Errorln("loggedin.errSessionDeleted");
    return false;
  }
  deletedReported_ = false;
  auto s = session();
  // A session without a user name does not count as logged in.
  return s && !s->Username().empty();
}

Error Facade::AdoptCurrent() {
  auto s = loop_->GetSession();
  if (!s) return s.error();
  Adopt(*s);
  return {};
}

Error Facade::Login(const LoginObject& login) {
  // Whole logins run one after another under loginMu_. mu_ is held only to clear the old error and
  // later to call the callbacks, so OnError is not blocked while the configuration is loaded.
  std::lock_guard serial(loginMu_);
  {
    std::lock_guard lock(mu_);
    SetAuthError({});
  }
  auto cfg = openid::LoadConfig(http_, login.WellKnownLink);
  if (!cfg) return errors::Wrap(cfg.error(), "auth.login.load-wellknown-configuration");
  if (Error e = loop_->Login(login.Username, login.AuthToken, *cfg)) return e;
  if (Error e = AdoptCurrent()) return errors::Wrap(e, "auth.login.complete");
  std::lock_guard lock(mu_);
  for (const auto& cb : callbacks_) cb({});
  return {};
}

Error Facade::Logout() {
  // Clearing the error first means that an earlier revocation no longer shows in HasBeenLoggedout.
  SetAuthError({});
  if (!loop_) return {};
  return loop_->Logout();
}

Error Facade::PatchFromAutoSetupOneTimeToken(const std::string& username, const std::string& oneTimeToken,
                                             const std::string& discoveryUrl) {
  if (Error e = loop_->PatchFromAutoSetupOneTimeToken(username, oneTimeToken, discoveryUrl)) return e;
  return AdoptCurrent();
}

Error Facade::PatchFromOldDesktopLogin(const openid::OldDesktopConfig& old) {
  if (Error e = loop_->PatchFromOldDesktopLogin(old)) return e;
  return AdoptCurrent();
}

Error Facade::Ready(const concurrent::Context& ctx) {
  auto s = session();
  if (!s) return openid::ErrNilContext();
  Error err = s->EnsureReady(ctx);
  // The revocation is returned to this caller only; nothing is recorded and no callback runs,
  // which is the work of OnError.
  if (auto why = openid::ErrorIsLoggedout(err); why.LoggedOut) {
    log::Printf("auth.ready.sessiondeleted ({}): {}", err.Message(), why.Reason);
    return ErrSessionRevoked();
  }
  return err;
}

std::string Facade::SessionID() { return loop_ ? loop_->GetSessionID() : std::string(); }

void Facade::SetCallbackURL(const std::string& url) {
  if (auto s = setup()) s->CreateContext(url);
}

Result<std::string> Facade::SetupCallbackServer(std::function<Error(const std::map<std::string, std::string>&)> handler) {
  auto s = setup();
  if (!s) return errors::Fail(ErrSetupNotBegun());
  auto addr = s->Listen(std::move(handler));
  if (!addr) return addr;
  // The context needs the address Listen returned, so listening has to come first.
  s->CreateContext(*addr);
  return addr;
}

Error Facade::StartOpenIDSetup(const std::string& discoveryUrl) {
  if (setup()) {
    log::Print("openid setup already started");
    return openid::ErrSetupAlreadyStarted();
  }
  // Without an address of its own the login starts from the configured identity provider.
  auto cfg = openid::LoadConfig(http_, discoveryUrl.empty() ? http_.DiscoveryUrl() : discoveryUrl);
  if (!cfg) return cfg.error();
  // The lock is taken only now because loading the configuration can be slow, so setup_ is checked
  // a second time in case another caller got there first. The losing setup is declared before the
  // lock and is therefore destroyed after it is released.
  auto s = loop_->StartSetup(*cfg);
  std::lock_guard lock(stateMu_);
  if (setup_) return openid::ErrSetupAlreadyStarted();
  setup_ = std::move(s);
  return {};
}

std::string Facade::Token() {
  auto s = session();
  return s ? s->Token() : std::string();
}

Result<openid::UserInfo> Facade::Userinfo() {
  auto s = session();
  if (!s) return errors::Fail(errors::New("openid not setup"));
  return s->Userinfo();
}

std::string Facade::Username() {
  auto s = session();
  return s ? s->Username() : std::string();
}

}  // namespace qorsa::auth

/*
 * Runs one thread that holds the current session and replaces, refreshes or drops it, while other
 * threads send requests through channels and wait for the reply. A login builds a fresh session,
 * fills it from a grant and hands it to that thread, which stores it before making it current.
 * Refreshes happen on the same thread at a 30-second tick, so they never overlap a login, logout
 * or reload. Plain reads copy the session pointer under a mutex and do not wait for the thread.
 * After a stop, requests are answered with an error.
 */
#include "pkg/auth/openid/loop.h"

#include <random>

#include "pkg/auth/openid/errors.h"
#include "pkg/auth/openid/setup.h"
#include "pkg/concurrent/go.h"
#include "pkg/log/log.h"

namespace qorsa::openid {
namespace {

const Error& ErrStopped() {
  static const Error e = errors::NewSentinel("openid: the session owner has stopped");
  return e;
}

datetime::Time ToTime(concurrent::Time t) { return datetime::Time(datetime::SysTime(t.time_since_epoch())); }

// Cuts to whole milliseconds to keep the log short: 1,999,999 ns is shown as 1 ms.
std::string Millis(std::chrono::nanoseconds d) {
  return datetime::DurationString(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

}  // namespace

std::shared_ptr<Loop> Loop::New(Http http, std::shared_ptr<Storage> store, std::shared_ptr<trace::Tracer> tracer,
                                LoopOptions options) {
  std::shared_ptr<Loop> l(new Loop(std::move(http), std::move(store), std::move(tracer), std::move(options)));
  auto s = l->LoadSession();
  if (s) {
    // Written without the lock, which is fine only because the thread does not run yet.
    l->session_ = *s;
  } else if (l->storage_->Exists() && s.error().Message().find("not found") == std::string::npos) {
    l->tracer_->Errorf("Error loading existing session on auth.New {}", s.error().Message());
  }
  // The thread gets a raw pointer, since a shared one would keep the loop alive and its
  // destructor, which stops the thread, would not run. The join there keeps the pointer valid.
  l->thread_ = std::thread([raw = l.get()] { raw->Run(); });
  return l;
}

Loop::Loop(Http http, std::shared_ptr<Storage> store, std::shared_ptr<trace::Tracer> tracer, LoopOptions options)
    : http_(std::move(http)),
      storage_(std::move(store)),
      tracer_(std::move(tracer)),
      options_(std::move(options)),
      newSession_(concurrent::Chan<Request>::Make()),
      destroySession_(concurrent::Chan<Request>::Make()),
      getSession_(concurrent::Chan<Request>::Make()),
      forceReloadSession_(concurrent::Chan<Request>::Make()),
      kill_(concurrent::Chan<int>::Make()),
      done_(concurrent::Chan<concurrent::Unit>::Make()) {}

Loop::~Loop() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void Loop::Stop() {
  // Once the loop has ended nobody receives from kill_, but done_ is closed and ready, so a second
  // call returns instead of blocking.
  concurrent::Select().Send(kill_, 1).Recv(done_).Wait();
}

Result<std::shared_ptr<Session>> Loop::LoadSession() {
  auto bytes = storage_->Load(kSessionRecord);
  if (!bytes) return errors::Fail(errors::Wrap(bytes.error(), "loadsession"));
  // The session starts without a context; Load fills it from the record. Making it current is left
  // to the caller.
  auto s = std::make_shared<Session>(nullptr, tracer_, http_);
  if (Error e = s->Load(*bytes)) return errors::Fail(e);
  return s;
}

std::shared_ptr<Session> Loop::current() const {
  std::lock_guard lock(mu_);
  // Returns a copy of the pointer, so a caller's session stays alive even if the loop replaces it
  // meanwhile.
  return session_;
}

void Loop::SetCurrent(std::shared_ptr<Session> s) {
  std::lock_guard lock(mu_);
  session_ = std::move(s);
}

// Hands a request to the loop thread and waits for its reply. It must not be called on that
// thread, for example from the error callback during a refresh, because the thread would wait for
// itself.
Loop::Reply Loop::Call(const concurrent::Chan<Request>& queue, std::shared_ptr<Session> s) {
  // Room for one reply lets the loop answer without waiting for the caller to receive.
  auto ret = concurrent::Chan<Reply>::Make(1);
  bool sent = false;
  concurrent::Select().Send(queue, Request{std::move(s), ret}, [&] { sent = true; }).Recv(done_).Wait();
  if (!sent) return {nullptr, ErrStopped()};
  auto r = ret.Recv();
  return r ? std::move(*r) : Reply{nullptr, ErrStopped()};
}

void Loop::Run() {
  auto& clock = http_.clock();
  concurrent::Ticker ticker = clock.NewTicker(std::chrono::seconds(30));
  // The first check runs at once, so a stored token close to its end need not wait 30 seconds.
  Tick();
  for (bool quit = false; !quit;) {
    concurrent::Select()
        .Recv(destroySession_,
              [&](Request r) {
                // The record goes first: if clearing fails, the session stays current and the
                // caller gets the error. With no session the request still succeeds.
                if (Error e = storage_->Clear()) {
                  tracer_->Printf("auth.session.clear => {}", e.Message());
                  r.ret.Send(Reply{nullptr, e});
                  return;
                }
                if (auto s = current()) {
                  (void)s->Logout();
                  tracer_->Println("auth.session.clear => ok");
                  SetCurrent(nullptr);
                }
                r.ret.Send(Reply{});
              })
        .Recv(newSession_,
              [&](Request r) {
                auto data = r.session->Data();
                Error err = data ? Error() : data.error();
                if (!err && data->empty()) err = errors::New("the session is incomplete");
                if (err) {
                  tracer_->Printf("auth.session.add => {}", err.Message());
                  r.ret.Send(Reply{nullptr, err});
                  return;
                }
                // Storing comes before the switch, so on failure the previous session remains
                // current.
                if (Error e = storage_->Store(kSessionRecord, *data)) {
                  r.ret.Send(Reply{nullptr, e});
                  return;
                }
                SetCurrent(r.session);
                r.ret.Send(Reply{r.session, {}});
              })
        .Recv(getSession_,
              [&](Request r) {
                auto s = current();
                r.ret.Send(s ? Reply{s, {}} : Reply{nullptr, ErrNotLoggedIn()});
              })
        .Recv(forceReloadSession_,
              [&](Request r) {
                // A failed reload leaves the current session in place.
                auto s = LoadSession();
                if (!s) {
                  tracer_->Errorf("Forced reload of session failed: {}", s.error().Message());
                  r.ret.Send(Reply{nullptr, s.error()});
                  return;
                }
                tracer_->Println("Reloaded session. any existing sessions will stop refreshing");
                SetCurrent(*s);
                r.ret.Send(Reply{*s, {}});
              })
        .Recv(ticker.C(), [&] { Tick(); })
        .Recv(kill_, [&] { quit = true; })
        .Wait();
  }
  ticker.Stop();
  tracer_->Println("auth.loop.forcequit");
  if (Error e = storage_->Close()) tracer_->Printf("auth.loop.forcequit error when closing: {}", e.Message());
  // Closed last, after the store: requests that came in during shutdown wait until here and then
  // get ErrStopped.
  done_.Close();
}

int64_t Loop::DrawJitter() {
  if (options_.Jitter) return options_.Jitter();
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // The shift clears the top bit, so the value fits a signed integer and the remainder lies in
  // 0..119.
  return int64_t((rng() >> 1) % 120);
}

// Refreshes when the time left is less than a freshly drawn jitter. With 90 s left, a draw of 100
// gives -10 and refreshes, while a draw of 60 leaves 30 and only logs. The default draw thus
// starts no refresh with 119 s or more left, and an expired token is always due.
void Loop::Tick() {
  auto s = current();
  if (!s) return;
  auto c = s->context();
  auto t = c ? c->Token() : nullptr;
  if (!t) return;
  auto& clock = http_.clock();
  auto now = clock.Now();
  auto expiry = t->Expiry();
  auto left = expiry.Sub(ToTime(now));
  auto j = std::chrono::seconds(DrawJitter());
  // hold_ already lies 5 s after the end of the last grant request, so checks are skipped until 10
  // s after it.
  if (hold_ && now < *hold_ + std::chrono::seconds(5)) return;
  if (left - j < std::chrono::nanoseconds(0)) {
    Refresh(s);
    return;
  }
  tracer_->Printf("auth.session.refresh in {} (actual timeleft: {}) (jitter: {}) (created:{} ) (expires: {}s) (refresh: {})",
                  Millis(left - j), Millis(left), datetime::DurationString(j), datetime::FormatRFC3339Nano(t->CreatedAt),
                  t->ExpiresIn, datetime::FormatRFC3339Nano(expiry));
}

// Gets new tokens and keeps them only if they can be stored. The grant runs on the loop thread, so
// queued requests wait until it returns.
void Loop::Refresh(const std::shared_ptr<Session>& s) {
  Grant g = refreshfunc(*s);
  // Set after success and failure alike.
  hold_ = http_.clock().Now() + std::chrono::seconds(5);
  if (!g.Token) {
    Report(g.Err);
    return;
  }
  // An error left by an earlier attempt is withdrawn now that a token has arrived: the callback
  // receives an empty error and the refresh flag is cleared.
  if (Error before = s->AuthError()) {
    tracer_->Printf("retrying after: {}", before.Message());
    Report({});
  }
  auto c = s->context();
  if (!c) {
    Report(ErrNilContext());
    return;
  }
  auto oldToken = c->Token();
  auto oldInfo = c->Userinfo();
  auto info = g.Info;
  // A token without user info is still used; the previous info is kept beside it.
  if (!info) {
    tracer_->Errorf("auth.session.refresh.UserInfo failed => {}", g.Err.Message());
    info = oldInfo;
  }
  // The update has to precede Data(), which serialises what the session holds. If that or the
  // store fails, the old pair is put back so that memory and record agree.
  c->Update(g.Token, info);
  auto data = s->Data();
  Error err = data ? Error() : data.error();
  if (!err && data->empty()) err = errors::New("the session is incomplete");
  if (!err) err = storage_->Store(kSessionRecord, *data);
  if (err) {
    tracer_->Errorf("Rolling back token replacement after {}", err.Message());
    c->Update(oldToken, oldInfo);
    Report(err);
    return;
  }
  // From here on, Report no longer marks the initial refresh as failed for this session.
  s->SetInitialRefreshOk();
}

void Loop::Report(const Error& err) {
  // The callback is copied under the lock and called outside it, so it may itself use methods that
  // take mu_.
  std::function<void(const Error&)> cb;
  {
    std::lock_guard lock(mu_);
    cb = errorcallback_;
  }
  cb(err);
  auto s = current();
  if (s) s->SetAuthError(err);
  refreshError_ = bool(err);
  // Only an ended session settles the initial refresh as failed; after a network error it stays
  // open for a later tick.
  if (s && ErrorIsLoggedout(err).LoggedOut && !s->InitialRefreshOk()) s->SetInitialRefreshFailed(err);
}

// A callback set late still learns of a standing error, on a background task so that the caller
// does not wait for it. It must hold a function, since Report calls it unchecked.
void Loop::SetErrorCallback(std::function<void(const Error&)> callback) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    errorcallback_ = callback;
    s = session_;
  }
  if (s) {
    if (Error e = s->AuthError()) (void)background_.Go([callback, e] { callback(e); });
  }
}

Result<std::shared_ptr<Session>> Loop::GetSession() {
  // Goes through the loop and so waits for a refresh under way, unlike GetAccessToken, which reads
  // the held token directly.
  Reply r = Call(getSession_);
  if (r.err) return errors::Fail(r.err);
  return r.session;
}

Error Loop::Logout() { return Call(destroySession_).err; }

Error Loop::ForceReloadSession() { return Call(forceReloadSession_).err; }

Error Loop::AddSession(const std::shared_ptr<Session>& s) { return Call(newSession_, s).err; }

AuthInfo Loop::GetAuthInfo() {
  auto s = current();
  if (!s) return {};
  return {s->Token(), s->RefreshToken(), s->TokenExpiry()};
}

// Returns the token as held, without looking at its expiry.
Result<std::string> Loop::GetAccessToken() {
  auto s = current();
  auto c = s ? s->context() : nullptr;
  auto t = c ? c->Token() : nullptr;
  if (!t) return errors::Fail(errors::New("not setup"));
  return t->AccessToken;
}

datetime::Time Loop::GetLastRefresh() {
  auto s = current();
  if (!s) return datetime::Time::FromUnix(0, 0);
  auto t = s->TokenCreatedAt();
  if (t.Unix() < 0) {
    tracer_->Errorln("negative time stamp");
    return datetime::Time::FromUnix(0, 0);
  }
  return t;
}

std::string Loop::GetSessionID() {
  auto bytes = storage_->Load(kSessionRecord);
  Context c;
  // Load runs only when bytes were read; a true result means it failed.
  if (!bytes || c.Load(*bytes)) {
    tracer_->Errorln("unable to load session id");
    return {};
  }
  auto t = c.Token();
  return t ? t->SessionState : std::string();
}

std::shared_ptr<Session> Loop::MakeSession(const WellKnownConfiguration& cfg) {
  auto c = std::make_shared<Context>(std::make_shared<const WellKnownConfiguration>(cfg));
  return std::make_shared<Session>(std::move(c), tracer_, http_);
}

// Demands a token and user info, whereas a refresh tolerates missing info. A grant that lacks
// either without giving an error is reported as ErrNotLoggedIn.
Error Loop::HandOver(const std::shared_ptr<Session>& s, const Grant& g, std::string_view grantLabel,
                     std::string_view completeLabel) {
  if (g.Err || !g.Token || !g.Info) return errors::Wrap(g.Err ? g.Err : ErrNotLoggedIn(), grantLabel);
  s->context()->Update(g.Token, g.Info);
  return errors::Wrap(AddSession(s), completeLabel);
}

Error Loop::Login(const std::string& username, const std::string& loginToken, const WellKnownConfiguration& cfg) {
  auto s = MakeSession(cfg);
  return HandOver(s, LoginWithToken(*s, username, loginToken), "openid.login", "openid.login.complete");
}

Error Loop::TestSetup(const std::string& username, const std::string& password, const WellKnownConfiguration& cfg) {
  auto s = MakeSession(cfg);
  return HandOver(s, PerformTestSetup(*s, username, password), "openid.performTestSetup", "openid.addSession");
}

Error Loop::StartPatch(Patcher& patcher, const WellKnownConfiguration& cfg) {
  auto token = patcher.CreateToken();
  if (!token) return errors::Wrap(token.error(), "openid.patch.createintermediatetoken");
  std::string user = patcher.Username();
  auto s = MakeSession(cfg);
  if (Error e = HandOver(s, PatchToken(*s, user, *token), "openid.patch.do", "openid.patch.complete")) return e;
  tracer_->Printf("openid.patch.createtoken for {} OK", user);
  return {};
}

Error Loop::PatchFromAutoSetupOneTimeToken(const std::string& username, const std::string& oneTimeToken,
                                           const std::string& discoveryUrl) {
  auto cfg = LoadConfig(http_, discoveryUrl.empty() ? http_.DiscoveryUrl() : discoveryUrl);
  if (!cfg) return cfg.error();
  auto s = MakeSession(*cfg);
  return HandOver(s, PatchToken(*s, username, oneTimeToken), "openid.patch.do", "openid.patch.complete");
}

Error Loop::OneTransfer(const OldDesktopConfig& old) {
  auto token = CreateOneTimeToken(old, http_);
  if (!token) {
    log::Printf("unable to create onetimetoken for session transfer: {}", token.error().Message());
    return token.error();
  }
  log::Printf("import: Got valid patch token {}", token->size());
  // The one-time token came from the built-in address when the record named none; the login
  // with it goes there too rather than to an empty address.
  WellKnownConfiguration cfg = old.OpenIdConfig.Config;
  if (cfg.TokenEndpoint.empty()) cfg.TokenEndpoint = http_.TokenUrl();
  auto s = MakeSession(cfg);
  return HandOver(s, PatchToken(*s, old.Username, *token), "openid.patch.do", "openid.patch.complete");
}

// Makes up to four attempts, each with a new one-time token, and returns the last error. The pause
// follows the fourth failure too, so giving up takes at least 8 s.
Error Loop::PatchFromOldDesktopLogin(const OldDesktopConfig& old) {
  Error err;
  for (int attempt = 1; attempt <= 4; attempt++) {
    err = OneTransfer(old);
    if (!err) return {};
    log::Printf("error logging in with old desktop credentials. attempt: {}  error: {}", attempt, err.Message());
    http_.clock().Sleep(std::chrono::seconds(2));
  }
  return err;
}

std::shared_ptr<Setup> Loop::StartSetup(const WellKnownConfiguration& cfg) {
  // shared_from_this needs a loop owned by a shared_ptr, which New ensures because the constructor
  // is private.
  return std::make_shared<Setup>(shared_from_this(), cfg);
}

}  // namespace qorsa::openid

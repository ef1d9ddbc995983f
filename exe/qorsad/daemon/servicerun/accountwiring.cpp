#include "exe/qorsad/daemon/servicerun/accountwiring.h"

#include <thread>

#include "exe/qorsad/daemon/account/account.h"
#include "exe/qorsad/daemon/cloud.h"
#include "exe/qorsad/daemon/intercom/intercom.h"
#include "exe/qorsad/daemon/pushsubscribers.h"
#include "pkg/auth/auth.h"
#include "pkg/feedback/feedback.h"
#include "pkg/log/log.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/transport.h"
#include "pkg/report/trace/trace.h"
#include "whitelabels/whitelabels.h"

namespace qorsa::servicerun {

namespace {

// The choice lives in the HTTP layer, for the whole process; the test goes through the
// connection's files client and leaves the choice as it is.
class ConnectionProxy final : public daemon::ProxyOwner {
 public:
  explicit ConnectionProxy(std::shared_ptr<qftp::FilesClient> files) : files_(std::move(files)) {}
  Error SetManual(const settings::ProxySettings* s) override { return httputil::SetManualProxy(s); }
  void SetUseSystem(bool on) override { httputil::SetUseSystemProxy(on); }
  Error Test(const settings::ProxySettings& s) override { return files_->TestProxy(s); }

 private:
  std::shared_ptr<qftp::FilesClient> files_;
};

// Used for both saving and loading; a change here would make a record saved earlier impossible to
// find at the next start.
constexpr std::string_view kAccountKey = "account";

// Lets the cache store a customer record through the account module's own encoding. A failed Load
// returns before the assignment, so c keeps its former value.
class CachedCustomer final : public cache::Cacheable {
 public:
  account::Customer c;
  std::string Save() const override { return account::Save(c); }
  Error Load(std::string_view bytes) override {
    auto r = account::Load(bytes);
    if (!r) return r.error();
    c = std::move(*r);
    return {};
  }
};

// Gives the push client the current login: each call asks the authentication facade again, so a
// renewed token or a logout shows without rebuilding the client.
class PushAuth final : public qnote::Auth {
 public:
  explicit PushAuth(std::shared_ptr<auth::Auth> a) : a_(std::move(a)) {}
  bool LoggedIn() override { return a_->LoggedIn(); }
  // A token that cannot be had becomes an empty string, as this interface has no way to return the
  // error.
  std::string Token() override { return a_->GetAccessToken().value_or(""); }
  std::string Username() override { return a_->Username(); }

 private:
  std::shared_ptr<auth::Auth> a_;
};

class ReportAuth final : public intercom::Authorizer {
 public:
  explicit ReportAuth(std::shared_ptr<auth::Auth> a) : a_(std::move(a)) {}
  Error Authorize(httputil::Request& req) override { return a_->Authorize(req); }

 private:
  std::shared_ptr<auth::Auth> a_;
};

// The account's record in the process cache.
class CachedAccount final : public session::AccountCache {
 public:
  explicit CachedAccount(std::shared_ptr<cache::Cache> c) : c_(std::move(c)) {}
  // Keeps just the customer part of the account; the other members of acc are not written.
  Error Store(const account::Account& acc) override {
    CachedCustomer rec;
    rec.c = acc.Info;
    return c_->Save(kAccountKey, rec);
  }
  // Takes no key: the reset goes to the cache as a whole, not to the account entry alone.
  Error Reset() override { return c_->Reset(); }

 private:
  std::shared_ptr<cache::Cache> c_;
};

// The push events and the connection state of a login.
class Connections final : public session::LoginConnections {
 public:
  Connections(std::shared_ptr<daemon::PushEvents> push, std::shared_ptr<connectionstate::Tracker> state)
      : push_(std::move(push)), state_(std::move(state)) {}
  void StartPushEvents() override { push_->Start(); }
  void StopPushEvents() override { push_->Stop(); }
  void LoggedOut() override { state_->OnLoggedOut(); }

 private:
  std::shared_ptr<daemon::PushEvents> push_;
  std::shared_ptr<connectionstate::Tracker> state_;
};

// The cache file as the daemon closes and reopens it.
class OpenCacheFile final : public daemon::CacheFile {
 public:
  explicit OpenCacheFile(std::shared_ptr<cache::Cache> c) : c_(std::move(c)) {}
  Error Close() override { return c_->Close(); }
  Error Reopen() override { return c_->Reopen(); }

 private:
  std::shared_ptr<cache::Cache> c_;
};

// The client's identity as the identity provider sees it: the text as it stands at each request.
class IdentityAgent final : public openid::UserAgentSource {
 public:
  explicit IdentityAgent(std::shared_ptr<qftp::Identity> identity) : identity_(std::move(identity)) {}
  std::string UserAgent() const override { return identity_->UserAgent(); }

 private:
  const std::shared_ptr<qftp::Identity> identity_;
};

// The activity report of the account as it stands, when it is of this brand; it goes out on a
// task of the executor.
class AccountActivity final : public session::ActivityReport {
 public:
  AccountActivity(std::shared_ptr<account::Manager> accounts, std::shared_ptr<auth::Auth> auth, std::string version,
                  bool desktop, concurrent::Executor& executor, std::shared_ptr<intercom::Reporter> reporter)
      : accounts_(std::move(accounts)),
        auth_(std::move(auth)),
        version_(std::move(version)),
        desktop_(desktop),
        executor_(executor),
        reporter_(std::move(reporter)) {}
  void Push() override {
    auto acc = accounts_->Get();
    if (!acc) return;
    if (acc->Info.branding_info().customer_group_code() != whitelabels::Active().CustomerGroupCode()) return;
    (void)executor_.Post([user = acc->Info.username(), version = version_, desktop = desktop_, a = auth_,
                          reporter = reporter_] {
      ReportAuth ra(a);
      (void)reporter->Report(user, version, desktop, ra);
    });
  }

 private:
  const std::shared_ptr<account::Manager> accounts_;
  const std::shared_ptr<auth::Auth> auth_;
  const std::string version_;
  const bool desktop_;
  concurrent::Executor& executor_;
  const std::shared_ptr<intercom::Reporter> reporter_;
};

}  // namespace

// Push events stop first, since their handlers call into the account manager and the remote-path
// events. The checks are needed because WireAccount can return early: without settings, for
// example, Accounts, RemotePaths and Push are all still null.
AccountWiring::~AccountWiring() {
  if (Push) Push->Stop();
  if (RemotePaths) RemotePaths->Stop();
  if (Accounts) Accounts->Stop();
}

Result<AccountWired> WireAccount(const config::RunTimeConfig& startup, const runtime::Runtime& rt,
                                 std::shared_ptr<qftp::Identity> identity,
                                 std::shared_ptr<config::SettingsFeed> settings) {
  if (!identity) return errors::Fail(errors::New("account wiring needs the identity first"));
  AccountWired out{.Owned = std::make_unique<AccountWiring>()};
  AccountWiring& w = *out.Owned;
  auth::Options ao{.Env = rt.env,
                   .Http = {.Client = httputil::NewHttpClient(),
                            .Endpoints = endpoints::Current(),
                            // The identity provider sees the same client as the cloud service.
                            .UserAgent = std::make_shared<IdentityAgent>(identity),
                            .Clock = *rt.clock}};
  // Token requests are not traced into the process log: their exchanges carry the session's secrets.
  ao.Tracer = trace::NewDevnullTracer();
  ao.Loop.LogoLight = whitelabels::Active().LogoLight();
  ao.Loop.LogoDark = whitelabels::Active().LogoDark();
  auto facade = auth::Init(startup.AppdataPath, ao);
  if (!facade) {
    log::Printf("qorsad.init.auth.sanity => {}", facade.error().Message());
    return errors::Fail(facade.error());
  }
  std::shared_ptr<auth::Auth> a = *facade;
  out.Auth = a;
  w.Api = qftp::NewClients(daemon::NewCloudAuth(a), endpoints::Current(), *rt.clock, identity);
  w.Api.connection->SetTrace(startup.TraceQftp);
  out.Cloud = w.Api.devices;
  out.Devices = daemon::NewDeviceCalls(w.Api.devices);
  w.Support.CheckFeature = [account = w.Api.account](const std::string& feature) { return account->CheckFeatureToggle(feature); };
  w.Proxy = std::make_shared<ConnectionProxy>(w.Api.files);
  w.Support.SendFeedback = [o = feedback::Options{.Http = httputil::NewHttpClient(), .Clock = rt.clock,
                                                  .Base = endpoints::Current().Feedback}](
                               const concurrent::Context& ctx, const Message& record,
                               const std::optional<std::string>& shot) {
    return feedback::SendFeedback(ctx, o, record, shot);
  };

  std::optional<account::Customer> cached;
  if (auto c = cache::Cache::New(*rt.env, startup.AppdataPath)) {
    w.Cache = std::move(*c);
    CachedCustomer rec;
    if (Error err = w.Cache->Load(kAccountKey, rec); !err) {
      cached = rec.c;
    } else if (!errors::Is(err, cache::ErrNotFound())) {
      // Unreadable: start from the empty record.
      log::Printf("qorsad.init.account.load => {}", err.Message());
    }
    out.AccountCache = std::make_shared<CachedAccount>(w.Cache);
    out.Cache = std::make_shared<OpenCacheFile>(w.Cache);
  } else {
    log::Printf("qorsad.init.cache => {}", c.error().Message());
    // Not here: the account record and the listings are not kept, and the stop and a logout say so.
    out.AccountCache = std::make_shared<session::UnavailableAccountCache>();
    out.Cache = std::make_shared<daemon::NoCacheFile>();
  }
  if (cached) identity->SetCustomer(&*cached);

  w.Connection = std::make_shared<connectionstate::Tracker>(connectionstate::FromClients(w.Api.push, w.Api.account), *rt.clock);
  out.Connection = w.Connection;
  if (!settings) return errors::Fail(errors::New("account wiring needs the settings first"));
  auto accounts = account::Manager::New(daemon::NewAccountSource(w.Api.account), std::move(settings), cached,
                                        *rt.clock, account::ManagerOptions{});
  if (!accounts) return errors::Fail(accounts.error());
  w.Accounts = std::move(*accounts);
  w.Connection->StreamCustomerChanges(w.Accounts);
  w.Accounts->Start();
  out.AccountManager = w.Accounts;

  auto reporter = std::make_shared<intercom::Reporter>(httputil::NewHttpClient(), *rt.clock, identity,
                                                       intercom::Options{});
  out.Activity = std::make_shared<AccountActivity>(w.Accounts, a, startup.Version, startup.IsDesktopApp,
                                                   *rt.executor, std::move(reporter));

  w.ShareService = sharing::NewShareService(w.Api.files, w.Api.sharing);
  w.Shares = std::make_shared<sharing::ShareCache>(w.ShareService);
  out.Shares = w.Shares;
  w.RemotePaths = std::make_shared<eventsubscriber::EventManager>();
  out.RemotePathEvents = w.RemotePaths;

  auto pushAuth = std::make_shared<PushAuth>(a);
  std::string pushBase = endpoints::Current().Push;
  w.Push = std::make_shared<daemon::PushEvents>(
      [pushAuth, pushBase, clock = rt.clock, identity] {
        std::string ua = daemon::PushUserAgent(identity->UserAgent(), identity->DeviceName());
        return std::make_unique<qnote::QNote>(pushBase, pushAuth, ua, trace::NewStdlogTracer(), *clock);
      },
      pushAuth, *rt.clock);
  out.Connections = std::make_shared<Connections>(w.Push, w.Connection);
  return out;
}

namespace {

// The push events' handlers over the account manager, the missing-file search (held weakly: its
// searches run on the push events' task) and the device-check mailbox.
class PushHandlersOf final : public daemon::PushHandlers {
 public:
  PushHandlersOf(std::shared_ptr<account::Manager> accounts, std::weak_ptr<missing::MissingManager> missing,
                 std::shared_ptr<loop::Mailbox<concurrent::Unit>> checks)
      : accounts_(std::move(accounts)), missing_(std::move(missing)), checks_(std::move(checks)) {}
  // The lock keeps the manager alive for the whole search. If it is not built yet or already gone,
  // the caller gets an error and no search starts.
  Error LookForMissing(const std::vector<std::string>& checksums) override {
    auto m = missing_.lock();
    if (!m) return errors::New("missing-file manager not started");
    return m->LookFor(checksums);
  }
  void AccountEvent(qnote::EventType t) override { accounts_->QNote(t); }
  // Only leaves a message in the mailbox; the check is done by whoever reads it, not within the
  // push event.
  void CheckDevice() override { checks_->Post(concurrent::Unit{}); }

 private:
  const std::shared_ptr<account::Manager> accounts_;
  const std::weak_ptr<missing::MissingManager> missing_;
  const std::shared_ptr<loop::Mailbox<concurrent::Unit>> checks_;
};

}  // namespace

void WirePushSubscribers(AccountWiring& w, std::shared_ptr<remote::PathTranslator> translator,
                         std::shared_ptr<loop::Mailbox<concurrent::Unit>> deviceChecks,
                         std::weak_ptr<missing::MissingManager> missing) {
  daemon::PushSubscriberDeps pd{
      .Handlers = std::make_shared<PushHandlersOf>(w.Accounts, std::move(missing), std::move(deviceChecks)),
      .RemotePaths = *w.RemotePaths,
      .Shares = *w.Shares,
      .Devices = std::move(translator)};
  for (auto& sub : daemon::MakePushSubscribers(std::move(pd))) w.Push->AddSubscriber(std::move(sub));
}

}  // namespace qorsa::servicerun

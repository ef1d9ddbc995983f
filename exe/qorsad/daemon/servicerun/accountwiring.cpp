#include "exe/qorsad/daemon/servicerun/accountwiring.h"

#include <thread>

#include "exe/qorsad/daemon/account/account.h"
#include "exe/qorsad/daemon/cloud.h"
#include "exe/qorsad/daemon/daemon.h"
#include "exe/qorsad/daemon/intercom/intercom.h"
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

constexpr std::string_view kAccountKey = "account";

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

class PushAuth final : public qnote::Auth {
 public:
  explicit PushAuth(std::shared_ptr<auth::Auth> a) : a_(std::move(a)) {}
  bool LoggedIn() override { return a_->LoggedIn(); }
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

}  // namespace

AccountWiring::~AccountWiring() {
  if (Push) Push->Stop();
  if (Accounts) Accounts->Stop();
}

Error WireAccount(const config::RunTimeConfig& rt, daemon::Services& s, AccountWiring& w,
                  std::function<Error()> resetLogfile) {
  auth::Options ao;
  ao.Env = s.rt.env;
  ao.Http.Clock = s.rt.clock;
  ao.Http.Client = httputil::NewHttpClient();
  ao.Http.Endpoints = endpoints::Current();
  // The identity provider sees the same client as the cloud service.
  ao.Http.UserAgent = [] { return qftp::UserAgent(); };
  // Token requests are not traced into the process log: their exchanges carry the session's secrets.
  ao.Tracer = trace::NewDevnullTracer();
  auto facade = auth::Init(rt.AppdataPath, ao);
  if (!facade) return facade.error();
  std::shared_ptr<auth::Auth> a = *facade;
  s.Auth = a;
  w.Api = qftp::QorsaApi::New(daemon::NewCloudAuth(a), endpoints::Current(), *s.rt.clock);
  w.Api->SetTrace(rt.TraceQftp);
  s.Cloud = daemon::NewCloudDevices(w.Api);
  s.Session.Devices = daemon::NewDeviceCalls(w.Api);
  s.CheckFeatureToggle = [api = w.Api](const std::string& feature) { return api->CheckFeatureToggle(feature); };
  s.SendFeedback = [o = feedback::Options{.Http = httputil::NewHttpClient(), .Clock = s.rt.clock,
                                          .Base = endpoints::Current().Feedback}](
                       const concurrent::Context& ctx, const Message& record, const std::optional<std::string>& shot) {
    return feedback::SendFeedback(ctx, o, record, shot);
  };

  std::optional<account::Customer> cached;
  if (auto c = cache::Cache::New(rt.AppdataPath)) {
    w.Cache = std::move(*c);
    CachedCustomer rec;
    if (Error err = w.Cache->Load(kAccountKey, rec); !err) {
      cached = rec.c;
    } else if (!errors::Is(err, cache::ErrNotFound())) {
      // Unreadable: start from the empty record.
      log::Printf("qorsad.init.account.load => {}", err.Message());
    }
    s.Session.StoreAccount = [cache = w.Cache](const account::Account& acc) {
      CachedCustomer rec;
      rec.c = acc.Info;
      return cache->Save(kAccountKey, rec);
    };
    s.Session.ResetCache = [cache = w.Cache] { return cache->Reset(); };
    s.CloseCache = [cache = w.Cache] { return cache->Close(); };
  } else {
    log::Printf("qorsad.init.cache => {}", c.error().Message());
  }
  if (cached) qftp::SetCustomer(&*cached);

  w.Connection = std::make_shared<connectionstate::Tracker>(connectionstate::FromApi(w.Api), *s.rt.clock);
  s.Connection = w.Connection;
  s.Session.ConnectionLoggedOut = [c = w.Connection] { c->OnLoggedOut(); };
  account::ManagerOptions mo;
  mo.Clock = s.rt.clock;
  w.Accounts = std::make_shared<account::Manager>(daemon::NewAccountSource(w.Api), cached, mo);
  w.Connection->StreamCustomerChanges(w.Accounts);
  w.Accounts->Start();
  s.AccountManager = w.Accounts;

  const std::string version = rt.Version;
  const bool desktop = rt.IsDesktopApp;
  s.Session.PushIntercomAccountUpdate = [accounts = w.Accounts, a, version, desktop, executor = s.rt.executor] {
    auto acc = accounts->Get();
    if (!acc) return;
    if (acc->Info.branding_info().customer_group_code() != whitelabels::Active().CustomerGroupCode()) return;
    (void)executor->Post([user = acc->Info.username(), version, desktop, a] {
      ReportAuth ra(a);
      (void)intercom::Report(user, version, desktop, ra);
    });
  };

  auto pushAuth = std::make_shared<PushAuth>(a);
  std::string pushBase = endpoints::Current().Push;
  w.Push = std::make_shared<daemon::PushEvents>(
      [pushAuth, pushBase, clock = s.rt.clock] {
        std::string ua = qftp::UserAgent();
        return std::make_unique<qnote::QNote>(pushBase, pushAuth, ua, trace::NewStdlogTracer(), *clock);
      },
      [a] { return a->LoggedIn(); }, [a] { return a->Username(); }, *s.rt.clock);
  w.Push->AddSubscriber({-1, [](const qnote::Event&) { return true; },
                         [accounts = w.Accounts](const qnote::Event& e) { accounts->QNote(e.Type_); }});
  w.Push->AddSubscriber({-2, [](const qnote::Event& e) { return e.Type_ == 6; },
                         [slot = w.Daemon](const qnote::Event&) {
                           if (auto d = slot->Get()) d->OnDeviceDeleted("");
                         }});
  s.Session.StartQNote = [p = w.Push] { p->Start(); };
  s.Session.StopQNote = [p = w.Push] { p->Stop(); };
  s.Session.ResetLogfile = std::move(resetLogfile);
  return {};
}

void BindDaemon(AccountWiring& w, daemon::Daemon* d) {
  // Borrowed: the wiring outlives the daemon only once the push events have stopped.
  w.Daemon->Bind(std::shared_ptr<daemon::Daemon>(d, [](daemon::Daemon*) {}));
}

}  // namespace qorsa::servicerun

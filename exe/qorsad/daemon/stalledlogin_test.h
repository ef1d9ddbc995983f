// A daemon whose token login hangs on the identity provider: the fake cloud stalls its token
// answer, and the login waits for it on the executor while the other calls are served. For the
// test of that and for its benchmark.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "exe/qorsad/daemon/daemon.h"
#include "exe/qorsad/daemon/testparts_test.h"
#include "pkg/auth/auth.h"
#include "pkg/auth/openid/testing.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/network/httputil/httputil.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/idp.h"
#include "pkg/concurrent/executors.h"

namespace qorsa::daemon::stalledlogin {

// The account of the login, fetched at once.
class Accounts final : public account::Unavailable {
 public:
  Result<account::Account> Get() override { return acc_; }
  Result<account::Account> UpdateAndGet() override { return acc_; }

 private:
  account::Account acc_ = [] {
    account::Account a;
    a.Info.set_username(cloudtest::kUser);
    return a;
  }();
};

// Keeps every record it is given.
class KeptAccount final : public session::AccountCache {
 public:
  Error Store(const account::Account&) override { return {}; }
  Error Reset() override { return {}; }
};

class World {
 public:
  // dir: an empty data directory; stall: how long the identity provider holds its token answer.
  Error Start(const std::string& dir, std::chrono::milliseconds stall) {
    auto cloud = cloudtest::Started();
    if (!cloud) return cloud.error();
    cloud_ = std::move(*cloud);
    fakecloud::Fault f;
    f.StallBeforeHeaders = stall;
    f.OnStall = [stalled = stalled_, once = std::make_shared<std::once_flag>()] {
      std::call_once(*once, [&] { stalled->set_value(); });
    };
    cloud_->faults().Set(fakecloud::IdentityProvider::TokenRoute(), f);

    auth::Options ao{.Env = &fsenv::Default(),
                     .Http = {.Client = httputil::NewHttpClient(),
                              .Endpoints = cloud_->Endpoints(),
                              .UserAgent = std::make_shared<openid::testing::FixedAgent>(),
                              .Clock = concurrent::RealClock()}};
    ao.Loop.LogoLight = "<svg/>";
    ao.Loop.LogoDark = "<svg/>";
    auto facade = auth::Init(localpath::NewFromAbsolute(dir), ao);
    if (!facade) return facade.error();

    config::RunTimeConfig rt;
    rt.AppdataPath = localpath::NewFromAbsolute(dir);
    rt.Hostname = "testhost";
    rt.Version = "0.17.200";
    Services s;
    s.rt = runtime::Runtime{&fsenv::Default(), &concurrent::RealClock(), &executor_};
    s.PasswordKey = []() -> Result<std::vector<uint8_t>> { return std::vector<uint8_t>(32, 7); };
    s.ReachService = [] { return Error(); };
    s.Auth = *facade;
    s.AccountManager = std::make_shared<Accounts>();
    s.Session.Cache = std::make_shared<KeptAccount>();
    Options o;
    o.Update.Url = "http://127.0.0.1:1/VERSION";
    auto d = testparts::NewDaemon(rt, s, {}, o);
    if (!d) return d.error();
    daemon_ = std::move(*d);
    return daemon_->Start();
  }

  // Starts the login on a task of its own and returns once the identity provider holds it.
  std::future<Result<api::TokenLoginResponse>> StallLogin() {
    api::TokenLoginRequest r;
    r.set_username(cloudtest::kUser);
    r.set_password(cloud_->idp().IssueLoginToken(cloudtest::kUser));
    r.set_realm("qorsacloud");
    r.set_wellknownconfigurl(cloud_->idp().DiscoveryUrl());
    localapi::LoginApi* login = daemon_->Faces().login;
    auto pending = std::async(std::launch::async, [login, r] { return login->TokenLogin(r); });
    stalled_->get_future().wait();
    return pending;
  }

  Daemon& daemon() { return *daemon_; }

  // The daemon stops before the fake and the executor go.
  ~World() {
    if (daemon_) (void)daemon_->Stop();
    daemon_.reset();
    executor_.Stop();
    cloud_.reset();
    httputil::SetExtraRootsPem("");
  }

 private:
  std::shared_ptr<std::promise<void>> stalled_ = std::make_shared<std::promise<void>>();
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  concurrent::ThreadExecutor executor_;
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace qorsa::daemon::stalledlogin

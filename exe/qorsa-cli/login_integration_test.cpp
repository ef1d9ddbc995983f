// Login end to end: the fake cloud in-process, the built qorsad and the built qorsa-cli as
// processes, on a fresh home directory.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/rpcerror/rpcerror.h"
#include "tools/e2e/rpc.h"

namespace {
namespace login_integration_test {

using namespace std::chrono_literals;
namespace fc = qorsa::fakecloud;
using qorsa::e2e::Eventually;
using qorsa::e2e::Outcome;

// Receives the daemon's web-hook messages.
class Hooks {
 public:
  Hooks() {
    server_.Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      res.set_content("ok", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    (void)Eventually([this] { return server_.is_running(); });
  }
  ~Hooks() {
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  bool Saw(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& b : bodies_) {
      if (b.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

// Right after a start the daemon knows it is logged in but names the user only once its first
// fetch of the account has answered, so a restart is checked against the settled answer.
bool HelloWithUser(api::Qorsa::Stub& stub, qorsa::e2e::World& w, api::HelloResponse* hello) {
  return Eventually([&] {
    *hello = {};
    return stub.Hello(w.Context().get(), {}, hello).ok() && !hello->userinfo().email().empty();
  });
}

TEST(LoginEndToEndTest, LoginLocksDeviceRecoveryRestartLogoutAndASecondUser) {
  auto world = qorsa::e2e::World::Start({.Users = {"alice", "bob"}});
  ASSERT_TRUE(world) << world.error().Message();
  qorsa::e2e::World& w = **world;
  fc::FakeCloud& cloud = w.Cloud();
  Hooks hooks;
  ASSERT_FALSE(w.StartDaemon()) << w.DaemonLog();

  // Login with a personal token; the device is created in the fake under the chosen name.
  Outcome login = w.Cli({"login"}, "yes\n" + w.LoginToken("alice") + "\nalice-laptop\n");
  ASSERT_EQ(login.Code, 0) << login.Out << login.Err << w.DaemonLog();
  auto alice = cloud.state().Get("alice");
  ASSERT_EQ(alice->Devices.size(), 1u) << w.DaemonLog();
  EXPECT_EQ(alice->Devices[0].display_name(), "alice-laptop");

  Outcome status = w.Cli({"status"});
  EXPECT_EQ(status.Code, 0) << status.Err << w.DaemonLog();
  EXPECT_NE(status.Out.find("alice@qorsa.example"), std::string::npos) << status.Out;

  auto stub = api::Qorsa::NewStub(w.Channel());
  api::WebhookAddRequest add;
  add.set_url(hooks.Url());
  add.set_method("POST");
  api::WebhookAddResponse added;
  ASSERT_TRUE(stub->WebhookAdd(w.Context().get(), add, &added).ok());

  // The push connection is up; a write lock pushed by the service stops the backups.
  ASSERT_TRUE(cloud.push().WaitOpen("alice", 1, 30s)) << w.DaemonLog();
  cloud.state().Update("alice", [](fc::Account& a) {
    a.Customer.mutable_account_lock()->set_is_write_locked(true);
    a.Customer.mutable_account_lock()->set_cause(net::qorsa::openapi::customer::v2::PAYMENT_LOCK);
  });
  cloud.push().Send("alice", R"({"EVENT":{"T":"META","ST":"ACCOUNT_WRITE_LOCKED","uuid":"e1"}})");
  EXPECT_TRUE(Eventually([&] { return hooks.Saw("Account has been locked"); })) << w.DaemonLog();
  EXPECT_NE(w.DaemonLog().find("account writelock detected due to: PAYMENT_LOCK"), std::string::npos)
      << w.DaemonLog();
  cloud.state().Update("alice", [](fc::Account& a) { a.Customer.clear_account_lock(); });
  cloud.push().Send("alice", R"({"EVENT":{"T":"META","ST":"ACCOUNT_UNLOCKED","uuid":"e2"}})");
  EXPECT_TRUE(Eventually([&] { return hooks.Saw("Account is no longer locked!"); })) << w.DaemonLog();

  // The device is deleted elsewhere: the daemon finds out and the device can be recreated.
  cloud.state().Update("alice", [](fc::Account& a) { a.Devices.clear(); });
  cloud.push().Send("alice", R"({"EVENT":{"T":"PATH","ST":"DELETE_DEVICE","uuid":"e3"}})");
  EXPECT_TRUE(Eventually([&] { return hooks.Saw("the configured device [alice-laptop] does not exist remotely"); }))
      << w.DaemonLog();
  api::StatusResponse st;
  grpc::Status stCall;
  EXPECT_TRUE(Eventually([&] {
    stCall = stub->Status(w.Context().get(), {}, &st);
    return !stCall.ok() &&
           qorsa::rpcerror::FromError(qorsa::rpcerror::FromStatus(stCall)).Message().find("does not exist remotely") != std::string::npos;
  })) << qorsa::rpcerror::FromError(qorsa::rpcerror::FromStatus(stCall)).Message();
  Outcome recreate = w.Cli({"device", "recreate"});
  EXPECT_EQ(recreate.Code, 0) << recreate.Out << recreate.Err << w.DaemonLog();
  alice = cloud.state().Get("alice");
  ASSERT_EQ(alice->Devices.size(), 1u);
  EXPECT_EQ(alice->Devices[0].display_name(), "alice-laptop");
  Outcome again = w.Cli({"device", "recreate"});
  EXPECT_NE(again.Err.find("cannot restore non-deleted-device"), std::string::npos) << again.Err;

  // A restart keeps the login.
  auto stopped = w.StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  ASSERT_EQ(*stopped, 0) << w.DaemonLog();
  ASSERT_FALSE(w.StartDaemon()) << w.DaemonLog();
  stub = api::Qorsa::NewStub(w.Channel());
  api::HelloResponse hello;
  ASSERT_TRUE(HelloWithUser(*stub, w, &hello)) << hello.DebugString() << w.DaemonLog();
  EXPECT_TRUE(hello.daemoninfo().loggedin()) << w.DaemonLog();
  EXPECT_EQ(hello.userinfo().email(), "alice@qorsa.example");

  // A full logout keeps only its own entries of the data directory.
  Outcome logout = w.Cli({"logout"}, "y\n");
  EXPECT_EQ(logout.Code, 0) << logout.Out << logout.Err << w.DaemonLog();
  EXPECT_TRUE(Eventually([&] { return hooks.Saw("Logging out on "); })) << w.DaemonLog();

  // A second user sees none of the first user's data.
  qorsa::Error bobLogin = w.Login("bob", "bob-desk");
  ASSERT_FALSE(bobLogin) << bobLogin.Message();
  stub = api::Qorsa::NewStub(w.Channel());
  ASSERT_TRUE(stub->Hello(w.Context().get(), {}, &hello).ok());
  EXPECT_EQ(hello.userinfo().email(), "bob@qorsa.example");
  api::WebhookListResponse list;
  ASSERT_TRUE(stub->WebhookList(w.Context().get(), {}, &list).ok());
  EXPECT_EQ(list.result(), "No webhooks :(");
  EXPECT_EQ(cloud.state().Get("bob")->Devices.size(), 1u);

  // The second login, too, outlives a restart.
  stopped = w.StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(*stopped, 0) << w.DaemonLog();
  ASSERT_FALSE(w.StartDaemon()) << w.DaemonLog();
  stub = api::Qorsa::NewStub(w.Channel());
  ASSERT_TRUE(HelloWithUser(*stub, w, &hello)) << hello.DebugString() << w.DaemonLog();
  EXPECT_TRUE(hello.daemoninfo().loggedin()) << w.DaemonLog();
  EXPECT_EQ(hello.userinfo().email(), "bob@qorsa.example");
}

}  // namespace login_integration_test
}  // namespace

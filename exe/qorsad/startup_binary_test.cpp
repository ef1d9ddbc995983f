// The built qorsad against the fake cloud: what the start wires reaches the user, through a
// restart and the first login.
#include <sys/wait.h>

#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "pkg/network/httputil/httputil.h"
#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "tools/e2e/rpc.h"
#include "tools/fakecloud/files.h"
#include "whitelabels/whitelabels.h"

namespace qorsa {
namespace {
namespace startup_binary_test {

using namespace std::chrono_literals;

class StartupBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = e2e::World::Start();
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
    Error err = world_->StartDaemon();
    ASSERT_FALSE(err) << err.Message();
  }
  std::unique_ptr<e2e::World> world_;
};

// The manual proxy's password is sealed into the settings file with the daemon's key, so a
// restart reads it back; the file never holds it in the clear.
TEST_F(StartupBinaryTest, AProxyPasswordAndAPauseOutliveARestart) {
  e2e::Outcome set = world_->Cli({"config", "proxy", "user:secret@127.0.0.1:3128"});
  ASSERT_EQ(set.Code, 0) << e2e::Show(set);
  e2e::Outcome shown = world_->Cli({"config", "proxy"});
  ASSERT_EQ(shown.Code, 0) << e2e::Show(shown);
  EXPECT_NE(shown.Out.find("user:********@127.0.0.1:3128"), std::string::npos) << e2e::Show(shown);
  // A pause outlives the restart too, and the start says until when.
  e2e::Outcome paused = world_->Cli({"pause", "90m"});
  ASSERT_EQ(paused.Code, 0) << e2e::Show(paused);

  auto stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  const std::string file = e2e::Slurp(world_->DataDir() + "/settings.dat");
  ASSERT_NE(file.find("127.0.0.1"), std::string::npos) << file;
  EXPECT_EQ(file.find("secret"), std::string::npos) << file;
  ASSERT_FALSE(world_->StartDaemon());

  shown = world_->Cli({"config", "proxy"});
  ASSERT_EQ(shown.Code, 0) << e2e::Show(shown);
  EXPECT_NE(shown.Out.find("user:********@127.0.0.1:3128"), std::string::npos) << e2e::Show(shown);
  auto stub = api::Qorsa::NewStub(world_->Channel());
  api::GetConfigResponse cfg;
  ASSERT_TRUE(stub->GetConfig(world_->Context().get(), api::GetConfigRequest(), &cfg).ok());
  EXPECT_EQ(cfg.config().user().manualproxysettings().password(), "secret");
  EXPECT_EQ(world_->DaemonLog().find("could not load key"), std::string::npos) << world_->DaemonLog();
  EXPECT_NE(world_->DaemonLog().find("qorsad.init paused: resuming at "), std::string::npos) << world_->DaemonLog();
}

// The settings' language goes with the payment requests of the account refreshes, and the
// device listing of the login gets the devices' modification times without a warning.
TEST_F(StartupBinaryTest, TheAccountIsAskedInTheSettingsLanguageAndDevicesAreListedWhole) {
  ASSERT_FALSE(world_->Login("alice", "alice-laptop"));
  std::string log = world_->DaemonLog();
  EXPECT_NE(log.find("ListDevices took"), std::string::npos) << log;
  EXPECT_EQ(log.find("WARNING: could not get device extra info"), std::string::npos) << log;

  // The device's folder in the backup area, as a first backup makes it, dates the device.
  const auto made = world_->Cloud().state().Get("alice")->Devices;
  ASSERT_EQ(made.size(), 1u);
  world_->Cloud().files().Put(
      "alice", fakecloud::Entry{.Path = "/backup/" + made[0].id(), .Folder = true, .ModifiedMs = 1700000123000});
  auto stub = api::Qorsa::NewStub(world_->Channel());
  api::ListRemoteDevicesResponse devices;
  grpc::Status listed = stub->ListRemoteDevices(world_->Context().get(), {}, &devices);
  ASSERT_TRUE(listed.ok()) << listed.error_message();
  ASSERT_EQ(devices.devices_size(), 1) << devices.DebugString();
  EXPECT_EQ(devices.devices(0).lastmodifiedms(), 1700000123000) << devices.DebugString();
  api::GetConfigResponse got;
  ASSERT_TRUE(stub->GetConfig(world_->Context().get(), api::GetConfigRequest(), &got).ok());
  api::SetConfigRequest set;
  *set.mutable_config() = got.config();
  set.mutable_config()->mutable_user()->set_language("nb");
  api::SetConfigResponse done;
  grpc::Status st = stub->SetConfig(world_->Context().get(), set, &done);
  ASSERT_TRUE(st.ok()) << st.error_message();

  // The start of a logged-in daemon refreshes the account.
  auto languages = [&] { return world_->Cloud().state().Get("alice")->PaymentLanguages; };
  const size_t before = languages().size();
  auto stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  ASSERT_FALSE(world_->StartDaemon());
  EXPECT_TRUE(e2e::Eventually([&] { return languages().size() > before; })) << world_->DaemonLog();
  const std::vector<int> after = languages();
  for (size_t i = before; i < after.size(); ++i) EXPECT_EQ(after[i], 2) << "not asked in Norwegian";
  // The restart said who it runs for and with which settings.
  log = world_->DaemonLog();
  for (const char* line : {"qorsad.init.user => [alice] on [alice-laptop] @ [", "qorsad.init.cfg.scaninterval => ",
                           "qorsad.init.cfg.downloadrate => 0B/s\n", "qorsad.init.cfg.uploadrate => 0B/s\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// The debug call's lost-push-events trigger hands the push-event handling an events-missing
// event for the user's sync area, as a reconnect that missed events does.
TEST_F(StartupBinaryTest, TheLostPushEventsTriggerReachesThePushSubscribers) {
  ASSERT_FALSE(world_->Login("alice", "alice-laptop"));
  auto stub = api::Qorsa::NewStub(world_->Channel());
  api::DebugRequest r;
  r.set_triggermissingqnoteevent(true);
  api::DebugResponse res;
  grpc::Status st = stub->Debug(world_->Context().get(), r, &res);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(e2e::Eventually([&] {
    const std::string log = world_->DaemonLog();
    return log.find("DEBUG TriggerMissingQNoteEvent") != std::string::npos &&
           log.find("unhandled meta event: ") != std::string::npos &&
           log.find("path:(/alice/Qorsa/Sync)") != std::string::npos;
  })) << world_->DaemonLog();
  EXPECT_EQ(world_->DaemonLog().find("no push-event handling"), std::string::npos);
}

// A wake-up told by the front end is logged once, with the action's name.
TEST_F(StartupBinaryTest, ASystemStatusUpdateIsLoggedOnce) {
  auto stub = api::Qorsa::NewStub(world_->Channel());
  api::SystemStatusUpdateRequest r;
  r.set_action(api::SystemStatusUpdateRequest::DidWake);
  api::SystemStatusUpdateResponse res;
  grpc::Status st = stub->SystemStatusUpdate(world_->Context().get(), r, &res);
  ASSERT_TRUE(st.ok()) << st.error_message();
  const std::string log = world_->DaemonLog();
  size_t lines = 0;
  for (size_t at = log.find("SystemStatusUpdate DidWake\n"); at != std::string::npos;
       at = log.find("SystemStatusUpdate DidWake\n", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
}

// The browser login's result page carries the brand's two logos, light and dark.
TEST_F(StartupBinaryTest, TheBrowserLoginsPageShowsTheBrandsLogos) {
  const std::string light = whitelabels::Active().LogoLight(), dark = whitelabels::Active().LogoDark();
  ASSERT_FALSE(light.empty());
  ASSERT_FALSE(dark.empty());
  world_->Cloud().idp().SetBrowserUser("alice");
  auto stub = api::Qorsa::NewStub(world_->Channel());
  api::StartLoginRequest r;
  r.set_wellknownconfigurl(world_->Cloud().idp().DiscoveryUrl());
  api::StartLoginResponse started;
  grpc::Status st = stub->StartLogin(world_->Context().get(), r, &started);
  ASSERT_TRUE(st.ok()) << st.error_message();

  // As a browser goes: the identity provider sends it on to the daemon's callback.
  httputil::SetExtraRootsPem(world_->Cloud().pki().CaCertPem);
  auto client = httputil::NewHttpClient();
  httputil::Request authorize{.Url = started.url()};
  auto redirect = client->Send(authorize);
  ASSERT_TRUE(redirect) << redirect.error().Message();
  std::string callback = redirect->Header.Get("Location");
  if (size_t at = callback.find("localhost"); at != std::string::npos) callback.replace(at, 9, "127.0.0.1");
  httputil::Request back{.Url = callback};
  auto page = client->Send(back);
  httputil::SetExtraRootsPem("");
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_NE(page->Body.find("Successfully logged in"), std::string::npos) << page->Body;
  EXPECT_NE(page->Body.find(light), std::string::npos) << page->Body;
  EXPECT_NE(page->Body.find(dark), std::string::npos) << page->Body;
}

// A token-store key that cannot be read stops the start, saying why; the key is never replaced.
TEST(StartupAuthBinaryTest, AnUnreadableTokenStoreKeyEndsTheStart) {
  auto w = e2e::World::Start({.DaemonStartLimit = 30s});
  ASSERT_TRUE(w) << w.error().Message();
  e2e::Spit((*w)->DataDir() + "/nstore.key", "short");
  Error err = (*w)->StartDaemon();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("qorsad ended at start"), std::string::npos) << err.Message();
  EXPECT_NE((*w)->DaemonLog().find("qorsad.init.auth.sanity => "), std::string::npos) << (*w)->DaemonLog();
  EXPECT_EQ(e2e::Slurp((*w)->DataDir() + "/nstore.key"), "short");
}

size_t CountOf(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A logged-in start without the service waits for it, saying so every 5 s, and begins the
// logged-in work (the push connection among it) only once the service answers.
TEST(StartupNetworkBinaryTest, ALoggedInStartWaitsForTheService) {
  auto w = e2e::World::Start({.PersistCloud = true});
  ASSERT_TRUE(w) << w.error().Message();
  e2e::World& world = **w;
  ASSERT_FALSE(world.StartDaemon());
  ASSERT_FALSE(world.Login("alice", "alice-laptop"));
  auto stopped = world.StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  const std::string endpoints = world.Cloud().EndpointsFile();
  world.StopCloud();

  // Started by hand: the world's own start waits for a greeting, which needs the service.
  const std::string out = world.Home() + "/offline.out";
  auto spawned = e2e::Spawn({QORSAD_BINARY, "port", std::to_string(world.Port())}, world.Home(), endpoints, out);
  ASSERT_TRUE(spawned) << spawned.error().Message();
  e2e::Terminated stop{*spawned};
  const std::string logFile = world.DataDir() + "/qorsabackup.log";
  const size_t before = e2e::Slurp(logFile).size();
  auto since = [&] { return e2e::Slurp(logFile).substr(before); };
  constexpr std::string_view kWaiting = "waiting for internet connection. current error => ";
  EXPECT_TRUE(e2e::Eventually([&] { return CountOf(since(), kWaiting) >= 2; }, 30s)) << since() << e2e::Slurp(out);
  EXPECT_EQ(since().find("qorsad.qnote."), std::string::npos) << since();
  ASSERT_FALSE(world.StartCloud());
  EXPECT_TRUE(e2e::Eventually([&] { return since().find("qorsad.qnote.connected @") != std::string::npos; }, 30s))
      << since();
}

// The local API's Shutdown stops the daemon and then ends the process itself with code 0, no
// signal needed.
TEST_F(StartupBinaryTest, TheShutdownCallEndsTheProcessWithZero) {
  const pid_t pid = world_->DaemonPid();
  auto stub = api::Qorsa::NewStub(world_->Channel());
  api::ShutdownResponse resp;
  grpc::Status st = stub->Shutdown(world_->Context().get(), api::ShutdownRequest(), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  int status = 0;
  ASSERT_TRUE(e2e::Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s)) << world_->DaemonLog();
  EXPECT_FALSE(world_->DaemonRunning());
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = world_->DaemonLog();
  EXPECT_LT(log.find("START SHUTDOWN"), log.find("SHUTDOWN COMPLETE")) << log;
  EXPECT_NE(log.find("SHUTDOWN COMPLETE"), std::string::npos) << log;
}

}  // namespace startup_binary_test
}  // namespace
}  // namespace qorsa

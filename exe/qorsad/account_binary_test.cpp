// The built qorsad against the fake cloud, driven through its local API: the account calls that
// a front end makes after the login.
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "exe/qorsad/daemon/db/db.h"
#include "exe/qorsad/daemon/model/model.h"
#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/rpcerror/rpcerror.h"
#include "tools/e2e/rpc.h"
#include "tools/testsupport/postrecorder.h"
#include "tools/testsupport/rawlmdb.h"

namespace qorsa {
namespace {
namespace account_binary_test {

using namespace std::chrono_literals;

std::string Text(const grpc::Status& st) { return rpcerror::FromError(rpcerror::FromStatus(st)).Message(); }

// A web-hook receiver on loopback that keeps the bodies posted to it.
using HookReceiver = testsupport::PostRecorder;

class AccountBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = e2e::World::Start();
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
    Error err = world_->StartDaemon();
    ASSERT_FALSE(err) << err.Message();
    stub_ = api::Qorsa::NewStub(world_->Channel());
  }
  void LogIn(const std::string& device = "alice-laptop") {
    Error err = world_->Login("alice", device);
    ASSERT_FALSE(err) << err.Message();
    stub_ = api::Qorsa::NewStub(world_->Channel());
  }
  void AddHook(const std::string& url) {
    api::WebhookAddRequest add;
    add.set_url(url);
    add.set_method("POST");
    api::WebhookAddResponse added;
    ASSERT_TRUE(stub_->WebhookAdd(world_->Context().get(), add, &added).ok());
  }
  // Stops the daemon and opens its backup database.
  void StopAndOpenDatabase(std::shared_ptr<database::Database>* out) {
    auto stopped = world_->StopDaemon();
    ASSERT_TRUE(stopped && *stopped == 0) << world_->DaemonLog();
    auto db = database::Database::Open(fsenv::Default(), localpath::NewFromAbsolute(world_->DataDir() + "/db"));
    ASSERT_TRUE(db) << db.error().Message();
    *out = *db;
  }
  grpc::Status Check(const std::string& feature, bool* enabled) {
    api::CheckFeatureRequest r;
    r.set_feature(feature);
    api::CheckFeatureResponse res;
    grpc::Status st = stub_->CheckFeature(world_->Context().get(), r, &res);
    *enabled = res.enabled();
    return st;
  }

  std::unique_ptr<e2e::World> world_;
  std::unique_ptr<api::Qorsa::Stub> stub_;
};

TEST_F(AccountBinaryTest, CheckFeatureAsksTheServiceAtEveryCall) {
  bool on = true;
  grpc::Status st = Check("photos", &on);
  EXPECT_FALSE(st.ok()) << "answered without a login";

  LogIn();
  world_->Cloud().state().Update("alice", [](fakecloud::Account& a) { a.FeatureToggles = {"photos", "sharing"}; });
  struct Case {
    std::string feature;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"photos", true}, {"sharing", true}, {"beta", false}, {"photo", false}}) {
    st = Check(c.feature, &on);
    ASSERT_TRUE(st.ok()) << c.feature << ": " << Text(st);
    EXPECT_EQ(on, c.want) << c.feature;
  }
  // Turned off at the service: the next call says so, nothing is kept.
  world_->Cloud().state().Update("alice", [](fakecloud::Account& a) { a.FeatureToggles.clear(); });
  ASSERT_TRUE(Check("photos", &on).ok());
  EXPECT_FALSE(on);

  // A service that cannot answer fails the call instead of reporting the switch off.
  fakecloud::Fault f;
  f.FailNext = 5;
  f.Status = int(grpc::StatusCode::INTERNAL);
  f.Body = "feature store down";
  world_->Cloud().faults().Set("/net.qorsa.openapi.feature.v2.FeatureService/GetFeatureToggles", f);
  st = Check("photos", &on);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(Text(st).find("feature store down"), std::string::npos) << Text(st);
}

TEST_F(AccountBinaryTest, ResetLocalDeviceLeavesTheDeletedStateAndANewDeviceCanBeMade) {
  api::ResetLocalDeviceResponse reset;
  grpc::Status st = stub_->ResetLocalDevice(world_->Context().get(), {}, &reset);
  EXPECT_NE(Text(st).find("Not logged in"), std::string::npos) << Text(st);

  LogIn();
  ASSERT_TRUE(world_->Cloud().push().WaitOpen("alice", 1, 30s)) << world_->DaemonLog();
  world_->Cloud().state().Update("alice", [](fakecloud::Account& a) { a.Devices.clear(); });
  world_->Cloud().push().Send("alice", R"({"EVENT":{"T":"PATH","ST":"DELETE_DEVICE","uuid":"e1"}})");
  api::StatusResponse status;
  ASSERT_TRUE(e2e::Eventually([&] {
    st = stub_->Status(world_->Context().get(), {}, &status);
    return Text(st).find("does not exist remotely") != std::string::npos;
  })) << Text(st) << world_->DaemonLog();

  st = stub_->ResetLocalDevice(world_->Context().get(), {}, &reset);
  ASSERT_TRUE(st.ok()) << Text(st) << world_->DaemonLog();
  st = stub_->Status(world_->Context().get(), {}, &status);
  EXPECT_TRUE(st.ok()) << "still in the deleted state: " << Text(st);
  // Nothing is left to restore, and a new device starts from a clean identity.
  api::RestoreLocalDeviceResponse restored;
  st = stub_->RestoreLocalDevice(world_->Context().get(), {}, &restored);
  EXPECT_NE(Text(st).find("cannot restore non-deleted-device"), std::string::npos) << Text(st);
  api::CreateDeviceRequest create;
  create.set_name("alice-new");
  api::CreateDeviceResponse created;
  st = stub_->CreateDevice(world_->Context().get(), create, &created);
  ASSERT_TRUE(st.ok()) << Text(st);
  auto alice = world_->Cloud().state().Get("alice");
  ASSERT_EQ(alice->Devices.size(), 1u);
  EXPECT_EQ(alice->Devices[0].display_name(), "alice-new");
}

// The service ends the session: the next token refresh finds out, the daemon stops its work and
// tells the hooks once, the API refuses with the revoked session until a logout, and a new login
// works afterwards.
TEST_F(AccountBinaryTest, ARevokedSessionStopsTheWorkUntilTheNextLogin) {
  world_->Cloud().idp().SetExpiresIn(1);  // every tick of the session owner refreshes
  LogIn();
  ASSERT_TRUE(world_->Cloud().push().WaitOpen("alice", 1, 30s)) << world_->DaemonLog();
  world_->Cloud().idp().Revoke("alice");

  // The session owner ticks every 30 s.
  ASSERT_TRUE(e2e::Eventually(
      [&] { return world_->DaemonLog().find("Unexpected logout") != std::string::npos; }, 90s))
      << world_->DaemonLog();
  EXPECT_TRUE(e2e::Eventually([&] { return world_->Cloud().push().Open("alice") == 0; }, 10s))
      << "the push connection stayed up";
  EXPECT_TRUE(e2e::Eventually([&] { return world_->DaemonLog().find("clearing state") != std::string::npos; }, 10s))
      << world_->DaemonLog();
  api::StatusResponse status;
  grpc::Status st = stub_->Status(world_->Context().get(), {}, &status);
  EXPECT_FALSE(st.ok()) << "status answered after the revocation";

  e2e::Outcome out = world_->Cli({"logout"}, "y\n");
  EXPECT_EQ(out.Code, 0) << out.Out << out.Err;
  world_->Cloud().idp().SetExpiresIn(300);
  LogIn("alice-desk");
  st = stub_->Status(world_->Context().get(), {}, &status);
  EXPECT_TRUE(st.ok()) << Text(st);
  EXPECT_TRUE(world_->Cloud().push().WaitOpen("alice", 1, 30s)) << world_->DaemonLog();
}

// A data directory of an older version: a device configuration without the remote identifier
// and a backed-up folder that knows its device by name only. The patches at a logged-in start fill both in before
// the device check looks, so the device is found and not declared deleted.
TEST_F(AccountBinaryTest, AnOlderConfigurationIsPatchedBeforeTheDeviceCheck) {
  LogIn();
  auto stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped && *stopped == 0) << world_->DaemonLog();
  auto alice = world_->Cloud().state().Get("alice");
  ASSERT_EQ(alice->Devices.size(), 1u);
  const std::string remoteID = alice->Devices[0].id();
  const localpath::LPath dbPath = localpath::NewFromAbsolute(world_->DataDir() + "/db");
  {
    auto db = database::Database::Open(fsenv::Default(), dbPath);
    ASSERT_TRUE(db) << db.error().Message();
    auto cfg = (*db)->LoadConfig();
    ASSERT_TRUE(cfg) << cfg.error().Message();
    ASSERT_EQ(cfg->DeviceRemoteID, remoteID);
    cfg->DeviceRemoteID.clear();
    ASSERT_FALSE((*db)->SaveConfig(*cfg));
    backupmodel::Root root;
    root.Username = "alice";
    root.Device = "alice-laptop";
    root.Path = localpath::NewFromAbsolute(world_->Home() + "/Pictures");
    root.Name = "Pictures";
    ASSERT_FALSE((*db)->AddRoot(root).second);
    ASSERT_FALSE((*db)->Close());
  }

  Error err = world_->StartDaemon();
  ASSERT_FALSE(err) << err.Message();
  stub_ = api::Qorsa::NewStub(world_->Channel());
  ASSERT_TRUE(e2e::Eventually([&] { return world_->DaemonLog().find("no remote device id. recovering...") != std::string::npos; }))
      << world_->DaemonLog();
  // The start-up work has run once the account snapshot is fetched again.
  ASSERT_TRUE(e2e::Eventually(
      [&] { return world_->DaemonLog().rfind("qorsad.startup.update-userinfo") > world_->DaemonLog().rfind("recovering"); }))
      << world_->DaemonLog();
  api::StatusResponse status;
  grpc::Status st = stub_->Status(world_->Context().get(), {}, &status);
  EXPECT_TRUE(st.ok()) << Text(st);
  EXPECT_EQ(world_->DaemonLog().find("does not exist remotely"), std::string::npos) << world_->DaemonLog();

  stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped && *stopped == 0) << world_->DaemonLog();
  auto db = database::Database::Open(fsenv::Default(), dbPath);
  ASSERT_TRUE(db) << db.error().Message();
  auto cfg = (*db)->LoadConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->DeviceRemoteID, remoteID);
  auto roots = (*db)->GetRoots();
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0].Name, "Pictures");
  EXPECT_EQ((*roots)[0].DeviceID, remoteID);
  EXPECT_FALSE((*db)->Close());
}

// More folders than file-system events can follow: the start of the backups at a login switches
// the schedule to scan intervals.
TEST_F(AccountBinaryTest, ALoginWithMoreFoldersThanEventsCanFollowSwitchesToIntervals) {
  LogIn();
  e2e::Outcome out = world_->Cli({"config", "scaninterval", "0s"});
  ASSERT_EQ(out.Code, 0) << out.Out << out.Err;
  const std::string remoteID = world_->Cloud().state().Get("alice")->Devices[0].id();
  {
    std::shared_ptr<database::Database> db;
    ASSERT_NO_FATAL_FAILURE(StopAndOpenDatabase(&db));
    for (int i = 0; i < 65; ++i) {
      backupmodel::Root root;
      root.Username = "alice";
      root.Device = root.DeviceID = remoteID;
      root.Name = "f" + std::to_string(i);
      root.Path = localpath::NewFromAbsolute(world_->Home() + "/folders/" + root.Name);
      root.AutoRepairVersion = 1;
      std::filesystem::create_directories(root.Path.String());
      ASSERT_FALSE(db->AddRoot(root).second);
    }
    ASSERT_FALSE(db->Close());
  }
  ASSERT_FALSE(world_->StartDaemon());
  EXPECT_TRUE(e2e::Eventually([&] {
    const std::string log = world_->DaemonLog();
    return log.find("Backup count => 64. Forcing interval backup", log.rfind("qorsad.init\n")) != std::string::npos;
  })) << world_->DaemonLog();
  EXPECT_NE(world_->DaemonLog().find("backup-mode-check: count: 65 is_events: true"), std::string::npos);
}

// The patches read the device list that the last listing kept when the service cannot list the
// devices at the start.
TEST_F(AccountBinaryTest, ThePatchesUseTheKeptDeviceListWhenTheServiceCannotList) {
  LogIn();
  api::ListRemoteDevicesResponse listed;
  grpc::Status st = stub_->ListRemoteDevices(world_->Context().get(), {}, &listed);
  ASSERT_TRUE(st.ok()) << Text(st);
  const std::string remoteID = world_->Cloud().state().Get("alice")->Devices[0].id();
  {
    std::shared_ptr<database::Database> db;
    ASSERT_NO_FATAL_FAILURE(StopAndOpenDatabase(&db));
    auto cfg = db->LoadConfig();
    ASSERT_TRUE(cfg && cfg->DeviceRemoteID == remoteID);
    cfg->DeviceRemoteID.clear();
    ASSERT_FALSE(db->SaveConfig(*cfg));
    backupmodel::Root root;
    root.Username = "alice";
    root.Device = "alice-laptop";
    root.DeviceID = remoteID;
    root.Path = localpath::NewFromAbsolute(world_->Home() + "/Pictures");
    root.Name = "Pictures";
    ASSERT_FALSE(db->AddRoot(root).second);
    ASSERT_FALSE(db->Close());
  }
  fakecloud::Fault down;
  down.FailNext = 1000;
  down.Status = int(grpc::StatusCode::UNAVAILABLE);
  down.Body = "device list down";
  world_->Cloud().faults().Set("/net.qorsa.openapi.device.v2.DeviceService/List", down);

  ASSERT_FALSE(world_->StartDaemon());
  ASSERT_TRUE(e2e::Eventually([&] {
    const std::string log = world_->DaemonLog();
    return log.rfind("qorsad.confirm-remote failed") != std::string::npos &&
           log.rfind("qorsad.confirm-remote failed") > log.rfind("no remote device id. recovering...");
  })) << world_->DaemonLog();
  std::shared_ptr<database::Database> db;
  ASSERT_NO_FATAL_FAILURE(StopAndOpenDatabase(&db));
  auto cfg = db->LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->DeviceRemoteID, remoteID) << world_->DaemonLog();
  EXPECT_FALSE(db->Close());
}

// A logout that keeps the local configuration leaves it on disk; the next login reuses it only
// when the fetched account is the same user's, whatever the front end asks.
TEST_F(AccountBinaryTest, AKeptConfigurationIsReusedByTheSameUserOnly) {
  world_->Cloud().state().AddAccount(e2e::SeededAccount("bob"));
  LogIn();
  const std::string hook = "http://127.0.0.1:9/alice-hook";
  api::WebhookAddRequest add;
  add.set_url(hook);
  add.set_method("POST");
  api::WebhookAddResponse added;
  ASSERT_TRUE(stub_->WebhookAdd(world_->Context().get(), add, &added).ok());
  auto hooks = [&] {
    api::WebhookListResponse list;
    grpc::Status st = stub_->WebhookList(world_->Context().get(), {}, &list);
    EXPECT_TRUE(st.ok()) << Text(st);
    return list.result();
  };
  auto tokenLogin = [&](const std::string& user) {
    api::TokenLoginRequest r;
    r.set_username(user);
    r.set_password(world_->Cloud().idp().IssueLoginToken(user));
    r.set_realm("qorsacloud");
    r.set_wellknownconfigurl(world_->Cloud().idp().DiscoveryUrl());
    r.set_tryuselocalconfig(true);
    api::TokenLoginResponse res;
    return stub_->TokenLogin(world_->Context(60s).get(), r, &res);
  };
  auto keepLogout = [&] {
    e2e::Outcome out = world_->Cli({"logout", "--keeplocalconfig"}, "y\n");
    EXPECT_EQ(out.Code, 0) << out.Out << out.Err;
  };

  keepLogout();
  for (const char* kept : {"hooks", "settings.dat", "db", "api.token", "nstore.key"}) {
    EXPECT_TRUE(std::filesystem::exists(world_->DataDir() + "/" + kept)) << kept;
  }
  grpc::Status st = tokenLogin("alice");
  ASSERT_TRUE(st.ok()) << Text(st) << world_->DaemonLog();
  EXPECT_NE(hooks().find(hook), std::string::npos) << "the same user's hooks were not reused";

  keepLogout();
  st = tokenLogin("bob");
  ASSERT_TRUE(st.ok()) << Text(st) << world_->DaemonLog();
  EXPECT_EQ(hooks(), "No webhooks :(") << "another user inherited the hooks";
}

// Another user who logs in after a logout that kept the local configuration gets nothing of the
// first user's device: they are asked for a device of their own, the daemon shows none until
// they make it, and their sessions never name the first user's.
TEST_F(AccountBinaryTest, ASecondUserOfTheComputerMakesADeviceOfTheirOwn) {
  world_->Cloud().state().AddAccount(e2e::SeededAccount("bob"));
  LogIn();
  const std::string aliceDevice = world_->Cloud().state().Get("alice")->Devices[0].id();
  e2e::Outcome out = world_->Cli({"logout", "--keeplocalconfig"}, "y\n");
  ASSERT_EQ(out.Code, 0) << out.Out << out.Err;

  // Bob leaves the device question unanswered.
  out = world_->Cli({"login"}, "yes\n" + world_->LoginToken("bob") + "\n");
  EXPECT_NE(out.Out.find("Enter a name to identify this device"), std::string::npos) << out.Out << out.Err;
  stub_ = api::Qorsa::NewStub(world_->Channel());
  out = world_->Cli({"status"});
  EXPECT_NE((out.Out + out.Err).find("The device name has not been set"), std::string::npos) << out.Out << out.Err;
  EXPECT_EQ((out.Out + out.Err).find("alice-laptop"), std::string::npos) << out.Out << out.Err;
  EXPECT_EQ(world_->DaemonLog().find("does not exist remotely"), std::string::npos) << world_->DaemonLog();

  api::CreateDeviceRequest create;
  create.set_name("bob-desk");
  api::CreateDeviceResponse created;
  grpc::Status st = stub_->CreateDevice(world_->Context().get(), create, &created);
  ASSERT_TRUE(st.ok()) << Text(st) << world_->DaemonLog();
  auto bob = world_->Cloud().state().Get("bob");
  ASSERT_EQ(bob->Devices.size(), 1u);
  EXPECT_EQ(bob->Devices[0].display_name(), "bob-desk");
  out = world_->Cli({"status"});
  EXPECT_NE(out.Out.find("Device    : bob-desk"), std::string::npos) << out.Out;
  ASSERT_TRUE(e2e::Eventually([&] { return !world_->Cloud().state().Get("bob")->Sessions.empty(); }))
      << world_->DaemonLog();
  const auto sessions = world_->Cloud().state().Get("bob")->Sessions;
  for (const auto& s : sessions) {
    EXPECT_EQ(s.DeviceName, "bob-desk");
    EXPECT_NE(s.DeviceID, aliceDevice);
  }
}

// The service learns of the session's device and version each time the daemon becomes logged
// in: at the device's creation, at every start with a user logged in, and at every login.
TEST_F(AccountBinaryTest, EveryLoginRegistersTheSessionWithItsDeviceAndVersion) {
  auto sessions = [&] { return world_->Cloud().state().Get("alice")->Sessions; };
  LogIn();
  ASSERT_TRUE(e2e::Eventually([&] { return sessions().size() == 1; })) << world_->DaemonLog();
  const fakecloud::Session first = sessions()[0];
  const std::string remoteID = world_->Cloud().state().Get("alice")->Devices[0].id();
  EXPECT_EQ(first.DeviceName, "alice-laptop");
  EXPECT_EQ(first.DeviceID, remoteID);
  EXPECT_FALSE(first.AppVersion.empty());

  auto stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped && *stopped == 0) << world_->DaemonLog();
  ASSERT_FALSE(world_->StartDaemon());
  ASSERT_TRUE(e2e::Eventually([&] { return sessions().size() == 2; })) << world_->DaemonLog();

  e2e::Outcome out = world_->Cli({"logout", "--keeplocalconfig"}, "y\n");
  ASSERT_EQ(out.Code, 0) << out.Out << out.Err;
  out = world_->Cli({"login"}, "yes\n" + world_->LoginToken("alice") + "\nyes\n");
  ASSERT_EQ(out.Code, 0) << out.Out << out.Err << world_->DaemonLog();
  ASSERT_TRUE(e2e::Eventually([&] { return sessions().size() == 3; })) << world_->DaemonLog();
  for (const auto& s : sessions()) {
    EXPECT_EQ(s.DeviceName, "alice-laptop");
    EXPECT_EQ(s.DeviceID, remoteID);
    EXPECT_EQ(s.AppVersion, first.AppVersion);
  }
  // No more than one each time: that no fourth comes takes a real pause to show.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sessions().size(), 3u);
}

// A settings file whose scan interval cannot be read and that names no schedule mode: the
// backups follow file-system events.
TEST_F(AccountBinaryTest, AnUnreadableScanIntervalWithoutAModeGivesFileEvents) {
  auto stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped && *stopped == 0) << world_->DaemonLog();
  e2e::Spit(world_->DataDir() + "/settings.dat", R"({"User": {"ScanInterval": "soon"}})");
  ASSERT_FALSE(world_->StartDaemon());
  const std::string log = world_->DaemonLog();
  const std::string run = log.substr(log.rfind("qorsad.init\n"));
  EXPECT_NE(run.find("qorsad.init.cfg.backupmode => Events"), std::string::npos) << run;
}

// The files of the data directory that the process holds open, and those deleted under it.
std::pair<std::vector<std::string>, std::vector<std::string>> OpenDataFiles(pid_t pid, const std::string& dir) {
  std::vector<std::string> open, deleted;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    std::string target = std::filesystem::read_symlink(fd.path(), lec).string();
    if (lec || !target.starts_with(dir + "/")) continue;
    (target.ends_with(" (deleted)") ? deleted : open).push_back(target);
  }
  return {open, deleted};
}

TEST_F(AccountBinaryTest, EveryStartGreetsTheHooksAndALogoutLeavesNoDeletedFileOpen) {
  HookReceiver hooks;
  ASSERT_GT(hooks.Port(), 0);
  auto greetings = [&] { return hooks.Count("qorsad started for alice"); };

  LogIn();
  ASSERT_NO_FATAL_FAILURE(AddHook(hooks.Url()));
  // The new hook is greeted at once, and alone.
  EXPECT_TRUE(e2e::Eventually([&] { return hooks.Count("Hello from qorsad on ") == 1; })) << world_->DaemonLog();
  EXPECT_EQ(hooks.Count("Your webhook is working!"), 1);
  const auto before = greetings();
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    ASSERT_TRUE(world_->StopDaemon());
    // The stop is told before the daemon ends.
    EXPECT_EQ(hooks.Count("qorsad is stopping on "), start);
    ASSERT_FALSE(world_->StartDaemon());
    EXPECT_TRUE(e2e::Eventually([&] { return greetings() == before + start; })) << world_->DaemonLog();
  }

  // A full logout deletes the stores of the data directory; the next login opens new ones.
  stub_ = api::Qorsa::NewStub(world_->Channel());
  e2e::Outcome out = world_->Cli({"logout"}, "y\n");
  ASSERT_EQ(out.Code, 0) << out.Out << out.Err;
  EXPECT_EQ(OpenDataFiles(world_->DaemonPid(), world_->DataDir()).second, std::vector<std::string>{});
  LogIn("alice-desktop");
  auto [open, deleted] = OpenDataFiles(world_->DaemonPid(), world_->DataDir());
  EXPECT_EQ(deleted, std::vector<std::string>{}) << world_->DaemonLog();
  EXPECT_NE(std::find(open.begin(), open.end(), world_->DataDir() + "/localfiles"), open.end());
}

// The pauses are built before the daemon: theirs must be the hook manager the daemon posts through.
// A paused daemon reads no file out of the service and takes no new backup until it is resumed.
TEST_F(AccountBinaryTest, APauseAndAResumeAreToldToTheHooks) {
  HookReceiver hooks;
  ASSERT_GT(hooks.Port(), 0);
  LogIn();
  ASSERT_NO_FATAL_FAILURE(AddHook(hooks.Url()));
  e2e::Outcome paused = world_->Cli({"pause", "90m"});
  ASSERT_EQ(paused.Code, 0) << paused.Out << paused.Err << world_->DaemonLog();
  EXPECT_TRUE(e2e::Eventually([&] { return hooks.Count("qorsad is pausing for ") == 1; })) << world_->DaemonLog();
  // While paused no file is read out of the service, and no folder is added to the backups.
  // The pause is told before the path is even looked up.
  e2e::Outcome piped = world_->Cli({"download", "-O", "Archive/alice-laptop/a.txt"});
  EXPECT_NE(piped.Code, 0) << e2e::Show(piped);
  EXPECT_NE(piped.Err.find("cannot start a download when qorsad is paused"), std::string::npos) << e2e::Show(piped);
  e2e::LocalFolder folder;
  e2e::Outcome refused = world_->Cli({"add", folder.Path()});
  EXPECT_NE(refused.Code, 0) << e2e::Show(refused);
  EXPECT_NE((refused.Out + refused.Err).find("Cannot do that while qorsad is paused"), std::string::npos) << e2e::Show(refused);
  e2e::Outcome status = world_->Cli({"status"});
  EXPECT_EQ(status.Out.find(folder.Path()), std::string::npos) << e2e::Show(status);
  e2e::Outcome resumed = world_->Cli({"resume"});
  ASSERT_EQ(resumed.Code, 0) << resumed.Out << resumed.Err << world_->DaemonLog();
  EXPECT_TRUE(e2e::Eventually([&] { return hooks.Count("qorsad is resuming on ") == 1; })) << world_->DaemonLog();
  piped = world_->Cli({"download", "-O", "Archive/alice-laptop/a.txt"});
  EXPECT_NE(piped.Code, 0) << e2e::Show(piped);
  EXPECT_EQ(piped.Err.find("paused"), std::string::npos) << e2e::Show(piped);
  e2e::Outcome added = world_->Cli({"add", folder.Path()});
  EXPECT_EQ(added.Code, 0) << e2e::Show(added);
  status = world_->Cli({"status"});
  EXPECT_NE(status.Out.find(folder.Path()), std::string::npos) << e2e::Show(status);
  // A pause of no length lasts until a resume, and the hooks are told so.
  paused = world_->Cli({"pause", "0"});
  ASSERT_EQ(paused.Code, 0) << paused.Out << paused.Err << world_->DaemonLog();
  EXPECT_TRUE(e2e::Eventually([&] { return hooks.Count("qorsad is pausing indefinitely on ") == 1; })) << world_->DaemonLog();
  EXPECT_EQ(hooks.Count("qorsad is pausing for "), 1);
}

// The service's customer-messaging hook hears of a login by a customer of this brand, with the
// command-line edition's keys, and of none by a customer of another brand.
TEST_F(AccountBinaryTest, ALoginByACustomerOfTheBrandIsReportedAsActivity) {
  auto group = [&](const std::string& code) {
    world_->Cloud().state().Update(
        "alice", [&](fakecloud::Account& a) { a.Customer.mutable_branding_info()->set_customer_group_code(code); });
  };
  // The customer-group code of the built programs' brand.
  const std::string brand = "CUST";
  group("SKARV");
  LogIn();
  e2e::Outcome out = world_->Cli({"logout", "--keeplocalconfig"}, "y\n");
  ASSERT_EQ(out.Code, 0) << out.Out << out.Err;

  group(brand);
  out = world_->Cli({"login"}, "yes\n" + world_->LoginToken("alice") + "\nyes\n");
  ASSERT_EQ(out.Code, 0) << out.Out << out.Err << world_->DaemonLog();
  ASSERT_TRUE(e2e::Eventually([&] { return !world_->Cloud().ActivityReports().empty(); })) << world_->DaemonLog();
  const std::vector<std::string> reports = world_->Cloud().ActivityReports();
  ASSERT_EQ(reports.size(), 1u) << "the other brand's login was reported too";
  const nlohmann::json r = nlohmann::json::parse(reports[0], nullptr, false);
  ASSERT_TRUE(r.is_object()) << reports[0];
  EXPECT_EQ(r.value("user_id", ""), "alice") << reports[0];
  ASSERT_TRUE(r.contains("last_request_at") && r["last_request_at"].is_number_integer()) << reports[0];
  const nlohmann::json attrs = r.value("custom_attributes", nlohmann::json::object());
  EXPECT_EQ(attrs.value("cli_last_seen_at", int64_t{-1}), r["last_request_at"].get<int64_t>()) << reports[0];
  EXPECT_FALSE(attrs.value("cli_version", "").empty()) << reports[0];
  EXPECT_FALSE(attrs.value("cli_os", "").empty()) << reports[0];
  for (const char* key : {"desktop_last_seen_at", "desktop_version", "desktop_os"}) {
    EXPECT_FALSE(attrs.contains(key)) << key << " in " << reports[0];
  }
}

// A front end that asked for the browser login and gave up waiting for its result holds no
// part of the daemon: a stop after it comes within its limit.
TEST(AccountStopTest, AStopAfterAnAbandonedLoginWaitEndsWithinItsLimit) {
  // The wait would otherwise last the login's limit of 15 minutes.
  auto w = e2e::World::Start(e2e::Options{.DaemonStopLimit = 30s});
  ASSERT_TRUE(w) << w.error().Message();
  std::unique_ptr<e2e::World> world = std::move(*w);
  ASSERT_FALSE(world->StartDaemon());
  auto stub = api::Qorsa::NewStub(world->Channel());
  api::OpenIDSetupResponse url;
  grpc::Status st = stub->CreateOpenIDURL(world->Context().get(), {}, &url);
  ASSERT_TRUE(st.ok()) << Text(st);
  ASSERT_FALSE(url.url().empty());

  api::WaitForLoginAttemptResponse res;
  st = stub->WaitForLoginAttempt(world->Context(2s).get(), {}, &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << Text(st);
  auto stopped = world->StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(*stopped, 0) << world->DaemonLog();
}

// A store of the data folder whose format record was left empty (a torn write, a damaged disk):
// qorsad says the store is of an unknown format, at every start, and goes on as it does with a
// store it cannot open, never aborting: without the cache it serves, the unreadable token store
// is moved aside, and without its backup database it ends with an error of its own.
TEST(DamagedStoreBinaryTest, AnEmptyFormatRecordIsAnErrorNotAnAbort) {
  struct Case {
    std::string name;
    bool serves;
  };
  for (const Case& c : {Case{"cache.bolt", true}, Case{"nstore", true}, Case{"db", false}}) {
    SCOPED_TRACE(c.name);
    auto w = e2e::World::Start();
    ASSERT_TRUE(w) << w.error().Message();
    e2e::World& world = **w;
    const std::string path = world.DataDir() + "/" + c.name;
    std::filesystem::create_directories(world.DataDir());
    std::string format(8, '\xff');
    format += "format";
    ASSERT_EQ(testsupport::WriteRawLmdb(path, {{format, ""}}), "");
    const std::string said = "kv: " + path + ": unknown format";
    for (int start = 0; start < 2; ++start) {
      if (c.serves) {
        Error err = world.StartDaemon();
        ASSERT_FALSE(err) << err.Message();
        auto code = world.StopDaemon();
        ASSERT_TRUE(code) << code.error().Message();
        EXPECT_EQ(*code, 0) << world.DaemonLog();
        continue;
      }
      const std::string out = world.Home() + "/qorsad.out";
      auto pid = e2e::Spawn({QORSAD_BINARY, "port", std::to_string(world.Port())}, world.Home(),
                            world.Cloud().EndpointsFile(), out);
      ASSERT_TRUE(pid) << pid.error().Message();
      int status = 0;
      ASSERT_TRUE(e2e::Eventually([&] { return ::waitpid(*pid, &status, WNOHANG) == *pid; }, 60s)) << e2e::Slurp(out);
      ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << e2e::Slurp(out);
      EXPECT_EQ(WEXITSTATUS(status), 1) << e2e::Slurp(out);
    }
    const std::string log = world.DaemonLog();
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
  }
}

// Settings that a front end submits out of range are brought into range and logged before they
// are kept; a scan interval under its minimum is refused and changes nothing.
TEST_F(AccountBinaryTest, SubmittedSettingsAreKeptInRangeOrRefused) {
  api::GetConfigResponse got;
  ASSERT_TRUE(stub_->GetConfig(world_->Context().get(), {}, &got).ok());
  api::SetConfigRequest set;
  *set.mutable_config() = got.config();
  set.mutable_config()->mutable_user()->set_maxuploads(20);
  set.mutable_config()->mutable_user()->set_maxdownloads(0);
  api::SetConfigResponse done;
  grpc::Status st = stub_->SetConfig(world_->Context().get(), set, &done);
  ASSERT_TRUE(st.ok()) << Text(st);
  const std::string log = world_->DaemonLog();
  EXPECT_NE(log.find("Setting max uploads to the max value of 12 from invalid 20"), std::string::npos) << log;
  EXPECT_NE(log.find("Setting max downloads to the min value of 1 from invalid 0"), std::string::npos) << log;
  ASSERT_TRUE(stub_->GetConfig(world_->Context().get(), {}, &got).ok());
  EXPECT_EQ(got.config().user().maxuploads(), 12);
  EXPECT_EQ(got.config().user().maxdownloads(), 1);

  *set.mutable_config() = got.config();
  set.mutable_config()->mutable_user()->set_scaninterval("1m");
  set.mutable_config()->mutable_user()->set_maxuploads(3);
  st = stub_->SetConfig(world_->Context().get(), set, &done);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(Text(st).find("Scan interval cannot be negative or below 2m"), std::string::npos) << Text(st);
  ASSERT_TRUE(stub_->GetConfig(world_->Context().get(), {}, &got).ok());
  EXPECT_EQ(got.config().user().maxuploads(), 12);
  EXPECT_EQ(got.config().user().scaninterval(), "1h0m0s");
}

}  // namespace account_binary_test
}  // namespace
}  // namespace qorsa

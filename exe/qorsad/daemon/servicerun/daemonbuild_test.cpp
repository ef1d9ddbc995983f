// The whole daemon built by the function that qorsad's main reaches, over fakes at the edges only:
// a fresh data directory, the fake cloud as the configured service and a crash-report collector
// on loopback.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/debugstate/debugstate.h"
#include "exe/qorsad/daemon/servicerun/accountwiring.h"
#include "exe/qorsad/daemon/servicerun/newservice.h"
#include "pkg/concurrent/executors.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/capturedlog.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/report/iostats/iostats.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/testsupport/postrecorder.h"

namespace qorsa::servicerun {
namespace {
namespace daemonbuild_test {

using namespace std::chrono_literals;

class DaemonBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = endpoints::Current();
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_));
    endpoints::Set(cloud_->Endpoints());
    char tmpl[] = "/tmp/daemonbuild-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto client = crash::Client::New({.dsn = "http://key@127.0.0.1:" + std::to_string(collector_.Port()) + "/1", .environment = "test", .release = "0.17.200"});
    ASSERT_TRUE(client) << client.error().Message();
    edges_.ctx.hub = std::make_shared<crash::Hub>(*client);
    edges_.ctx.cfg.AppdataPath = localpath::NewFromAbsolute(dir_);
    edges_.ctx.cfg.Version = "0.17.200";
    edges_.ctx.cfg.Hostname = "testhost";
    edges_.ctx.cfg.DeviceType = "CLI";
    edges_.rt = runtime::Runtime{&fsenv::Default(), &concurrent::RealClock(), &executor_};
    edges_.stats = &stats_;
    edges_.debug = &debug_;
  }
  void TearDown() override {
    fsutil::SetErrorReporter(nullptr);
    endpoints::Set(before_);
    httputil::SetExtraRootsPem("");
    std::filesystem::remove_all(dir_);
  }

  endpoints::Endpoints before_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  // The crash-report collector.
  testsupport::PostRecorder collector_{R"(/api/\d+/store/)"};
  std::string dir_;
  concurrent::ThreadExecutor executor_{16};
  iostats::IOStats stats_{concurrent::RealClock()};
  debugstate::DebugState debug_;
  DaemonEdges edges_;
};

// Every builder on the way refuses what it requires and lacks, so a daemon that is built has all
// of it; the edges the function itself requires are refused by name.
TEST_F(DaemonBuildTest, TheWholeDaemonIsBuiltWithEveryRequiredPart) {
  // A settings file that no longer parses: the fault reaches the crash reporter.
  std::ofstream(dir_ + "/settings.dat") << "{ not settings";
  log::CapturedLog logs;
  DaemonParts parts;
  auto built = BuildDaemon(edges_, parts);
  ASSERT_TRUE(built) << built.error().Message() << "\n" << logs.lines();
  std::unique_ptr<localapi::Host> daemon = std::move(*built);
  EXPECT_TRUE(logs.Has("qorsad.init.done => ok")) << logs.lines();
  EXPECT_TRUE(logs.Has("qorsad.init.loaduserconfig => ")) << logs.lines();
  {
    // The start's first lines come before anything is opened or loaded.
    const std::string all = logs.lines();
    const size_t init = all.find("qorsad.init\n"), appdata = all.find("qorsad.init.appdata => ");
    ASSERT_NE(init, std::string::npos) << all;
    EXPECT_LT(init, appdata) << all;
    EXPECT_LT(appdata, all.find("qorsad.init.loaduserconfig => ")) << all;
  }

  const localapi::Backends b = daemon->Faces();
  const std::pair<const char*, const void*> faces[] = {
      {"system", b.system},     {"settings", b.settings},   {"status", b.status},
      {"account", b.account},   {"login", b.login},         {"backup", b.backup},
      {"backupManager", b.backupManager}, {"hooks", b.hooks}, {"settingsImport", b.settingsImport},
      {"support", b.support},   {"photos", b.photos},       {"remote", b.remote},
      {"transfers", b.transfers}, {"completion", b.completion}, {"thumbnails", b.thumbnails},
      {"debug", b.debug},       {"sharing", b.sharing},     {"observe", b.observe},
      {"trash", b.trash},       {"localFiles", b.localFiles}, {"fileBrowser", b.fileBrowser},
      {"sync", b.sync},
  };
  for (const auto& [name, face] : faces) EXPECT_NE(face, nullptr) << name;

  ASSERT_FALSE(daemon->Start());
  // The lost-push-events trigger reaches the push-event handling, which has no user yet.
  api::DebugRequest push;
  push.set_triggermissingqnoteevent(true);
  ASSERT_TRUE(b.debug->Debug(push));
  EXPECT_TRUE(logs.Has("DEBUG TriggerMissingQNoteEvent: Not logged in")) << logs.lines();
  EXPECT_FALSE(daemon->Stop());
  parts.ReleaseAccountSide();
  daemon.reset();

  // The parse error that the start logged is the one reported.
  const std::string all = logs.lines();
  const std::string_view mark = "qorsad.init.loaduserconfig => ";
  const size_t at = all.find(mark);
  ASSERT_NE(at, std::string::npos);
  const std::string parseError = all.substr(at + mark.size(), all.find('\n', at) - at - mark.size());
  EXPECT_TRUE(testsupport::Eventually([&] { return collector_.Saw(parseError); }, 10s))
      << "not reported: " << parseError;
}

// The backup database is the first store opened: a start that cannot open it ends before the
// settings are read, and says why.
TEST_F(DaemonBuildTest, ABackupDatabaseThatDoesNotOpenEndsTheStartBeforeTheSettingsAreRead) {
  std::ofstream(dir_ + "/db") << "not a database, and long enough to be read as one that is broken";
  std::ofstream(dir_ + "/settings.dat") << "{ not settings";
  log::CapturedLog logs;
  DaemonParts parts;
  auto built = BuildDaemon(edges_, parts);
  ASSERT_FALSE(built) << logs.lines();
  EXPECT_TRUE(logs.Has("qorsad.init.database.sanity => ")) << logs.lines();
  EXPECT_FALSE(logs.Has("qorsad.init.loaduserconfig")) << logs.lines();
  parts.ReleaseAccountSide();
}

TEST_F(DaemonBuildTest, AnEdgeLeftOutIsRefusedByName) {
  const std::vector<std::pair<std::string, std::function<void(DaemonEdges&)>>> cases = {
      {"file system", [](DaemonEdges& e) { e.rt.env = nullptr; }},
      {"clock", [](DaemonEdges& e) { e.rt.clock = nullptr; }},
      {"executor", [](DaemonEdges& e) { e.rt.executor = nullptr; }},
      {"IOStats", [](DaemonEdges& e) { e.stats = nullptr; }},
      {"DebugState", [](DaemonEdges& e) { e.debug = nullptr; }},
      {"crash hub", [](DaemonEdges& e) { e.ctx.hub = nullptr; }},
  };
  for (const auto& [name, drop] : cases) {
    DaemonEdges e = edges_;
    drop(e);
    DaemonParts parts;
    auto built = BuildDaemon(e, parts);
    ASSERT_FALSE(built) << name;
    EXPECT_EQ(built.error().Message(), "qorsad.init: no " + name);
  }
}

// The account side refuses, by name, what it stands on and lacks; given all of it, every part it
// hands to the daemon's services is there, the cache file's opener among them.
TEST_F(DaemonBuildTest, TheAccountSideRefusesWhatItLacksAndBuildsEveryPart) {
  auto identity = std::make_shared<qftp::Identity>("0.17.200", false);
  auto settings = std::make_shared<config::SettingsFeed>(config::DefaultUserConfig());
  struct Case {
    const char* name;
    std::shared_ptr<qftp::Identity> identity;
    std::shared_ptr<config::SettingsFeed> settings;
  } cases[] = {{"identity", nullptr, settings}, {"settings", identity, nullptr}};
  for (const Case& c : cases) {
    auto refused = WireAccount(edges_.ctx.cfg, edges_.rt, c.identity, c.settings);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().Message(), std::string("account wiring needs the ") + c.name + " first");
  }
  auto wired = WireAccount(edges_.ctx.cfg, edges_.rt, identity, settings);
  ASSERT_TRUE(wired) << wired.error().Message();
  const std::pair<const char*, bool> parts[] = {
      {"Owned", bool(wired->Owned)},
      {"Auth", bool(wired->Auth)},
      {"Cloud", bool(wired->Cloud)},
      {"Devices", bool(wired->Devices)},
      {"AccountCache", bool(wired->AccountCache)},
      {"Cache", bool(wired->Cache)},
      {"Connection", bool(wired->Connection)},
      {"AccountManager", bool(wired->AccountManager)},
      {"Activity", bool(wired->Activity)},
      {"Shares", bool(wired->Shares)},
      {"RemotePathEvents", bool(wired->RemotePathEvents)},
      {"Connections", bool(wired->Connections)},
  };
  for (const auto& [name, set] : parts) EXPECT_TRUE(set) << name;
}

}  // namespace daemonbuild_test
}  // namespace
}  // namespace qorsa::servicerun

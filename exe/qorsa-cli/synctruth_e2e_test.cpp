// The built qorsa-cli and qorsad against the fake cloud: what `status` says of sync while rounds
// fail, the cloud is gone or the session was revoked; names sync cannot take; a disk without room
// for the downloads; the daemon's own data folder as a root; the sync log followed as it grows.
#include <sys/mount.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <regex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "pkg/crypto/md5/md5.h"
#include "tools/e2e/e2e.h"
#include "tools/e2e/tmux/tmux.h"
#include "tools/fakecloud/files.h"

namespace qorsa {
namespace {
namespace synctruth_e2e_test {

using namespace std::chrono_literals;
using e2e::Show;
namespace fs = std::filesystem;

constexpr auto npos = std::string::npos;

// The section of `status` (or `status -v`) about sync, or the whole outcome when there is none.
std::string SyncSection(const e2e::World& world, bool verbose = false) {
  e2e::Outcome o = world.Cli(verbose ? std::vector<std::string>{"status", "-v"} : std::vector<std::string>{"status"});
  const size_t at = o.Out.find(" Sync ");
  return at == npos || o.Code != 0 ? Show(o) : o.Out.substr(at);
}

bool Has(const std::string& text, std::string_view what) { return text.find(what) != npos; }

class SyncTruthE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(local_.Path().empty()); }
  // The world with alice logged in and sync set up (triggered) at root_, which holds the files
  // (path below the root, content) first.
  void SetUpSync(const std::vector<std::pair<std::string, std::string>>& files,
                 const std::function<void(e2e::World&)>& beforeLogin = {}) {
    for (const auto& [rel, content] : files) e2e::Spit((root_ / rel).string(), content);
    ASSERT_NO_FATAL_FAILURE(LogIn(beforeLogin));
    e2e::Outcome setup = world_->Cli({"sync", "setup", "--root", root_.string(), "--default-everything"});
    ASSERT_EQ(setup.Code, 0) << Show(setup) << world_->DaemonLog();
  }

  // The world with alice logged in.
  void LogIn(const std::function<void(e2e::World&)>& beforeLogin = {}) {
    auto w = e2e::World::Start();
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
    ASSERT_FALSE(world_->StartDaemon());
    if (beforeLogin) beforeLogin(*world_);
    Error err = world_->Login("alice", "alice-laptop");
    ASSERT_FALSE(err) << err.Message() << world_->DaemonLog();
  }

  // `sync log --watch` on a terminal of its own, 200 by 60.
  Result<std::unique_ptr<tmux::Session>> WatchTheLog() {
    tmux::Options opt;
    opt.width = 200;
    opt.height = 60;
    opt.limit = 60s;
    opt.env = {"HOME=" + world_->Home(), "QORSAD_CONFIG_FILE=" + world_->Cloud().EndpointsFile()};
    return tmux::Session::Start(
        {QORSA_CLI_BINARY, "--port", std::to_string(world_->Port()), "sync", "log", "--watch"}, opt);
  }

  e2e::LocalFolder local_;
  const fs::path root_ = fs::path(local_.Path()) / "Sync";
  std::unique_ptr<e2e::World> world_;  // ends before the local folder goes
};

TEST_F(SyncTruthE2eTest, NameTwinsShowInTheStatusWithTheirPathUntilOneIsRenamed) {
  ASSERT_NO_FATAL_FAILURE(SetUpSync({{"names/Case.txt", "upper"}, {"names/case.txt", "lower"}, {"keep.txt", "keep"}}));
  e2e::World& world = *world_;
  const fs::path& root = root_;

  e2e::Outcome start = world.Cli({"sync", "start"});
  ASSERT_EQ(start.Code, 0) << Show(start);
  // Every round stops at the twins: the status tells so and names them, in both forms, and never
  // reads as up to date, while the loop waits to try again.
  auto names = [](const std::string& s) {
    return Has(s, "Case Collision in tree") && (Has(s, "/names/Case.txt") || Has(s, "/names/case.txt"));
  };
  ASSERT_TRUE(e2e::Eventually([&] { return names(SyncSection(world)); }, 60s))
      << SyncSection(world) << world.DaemonLog();
  for (bool verbose : {false, true}) {
    const std::string section = SyncSection(world, verbose);
    EXPECT_TRUE(names(section)) << section;
    EXPECT_TRUE(Has(section, "Sync has encountered a") && Has(section, std::string(37, '*'))) << section;
    EXPECT_FALSE(Has(section, "Up to date")) << section;
  }
  EXPECT_FALSE(world.Cloud().files().Get("alice", "/sync/keep.txt").has_value())
      << "a round that stops at the twins uploaded";

  // Renamed, the twins are gone: the next round syncs everything and the status is clear.
  fs::rename(root / "names" / "case.txt", root / "names" / "lower.txt");
  e2e::Outcome stop = world.Cli({"sync", "stop"});
  ASSERT_EQ(stop.Code, 0) << Show(stop);
  e2e::Outcome trigger = world.Cli({"sync", "trigger"});
  ASSERT_EQ(trigger.Code, 0) << Show(trigger) << world.DaemonLog();
  EXPECT_EQ(e2e::RemoteFiles(world.Cloud(), "alice", "/sync/"),
            (e2e::FileSums{{"keep.txt", md5::Checksum("keep")},
                           {"names/Case.txt", md5::Checksum("upper")},
                           {"names/lower.txt", md5::Checksum("lower")}}));
  const std::string after = SyncSection(world, true);
  EXPECT_FALSE(Has(after, "Case Collision")) << after;
  EXPECT_FALSE(Has(after, "encountered")) << after;
  EXPECT_TRUE(Has(after, "Up to date")) << after;
}

TEST_F(SyncTruthE2eTest, ANameThatIsNotUTF8IsAnErrorOfItsPathWhileTheRestSyncs) {
  const std::string bad = "bad\xff\xfename";
  ASSERT_NO_FATAL_FAILURE(SetUpSync({{"names/" + bad, "bad bytes"}, {"names/good.txt", "good"}}));
  e2e::World& world = *world_;
  const fs::path& root = root_;

  e2e::Outcome trigger = world.Cli({"sync", "trigger"});
  EXPECT_EQ(trigger.Code, 0) << Show(trigger) << world.DaemonLog();
  EXPECT_EQ(e2e::RemoteFiles(world.Cloud(), "alice", "/sync/"),
            (e2e::FileSums{{"names/good.txt", md5::Checksum("good")}}));
  const std::string plain = SyncSection(world);
  EXPECT_TRUE(Has(plain, "Errors    : 1 ( -v to list details )")) << plain;
  const std::string verbose = SyncSection(world, true);
  EXPECT_TRUE(Has(verbose, "invalid filename")) << verbose;
  EXPECT_TRUE(Has(verbose, "/names/bad\\xff\\xfename => the name in path /names/bad\\xff\\xfename is not valid UTF-8"))
      << verbose;
  EXPECT_TRUE(Has(verbose, "rename it")) << verbose;
  e2e::Outcome json = world.Cli({"status", "--json"});
  EXPECT_EQ(json.Code, 0) << Show(json);
  EXPECT_TRUE(Has(json.Out, "not valid UTF-8")) << Show(json);

  // Listening to events, the rest keeps syncing and the error stays; renamed, the file goes up
  // and its error goes.
  e2e::Outcome start = world.Cli({"sync", "start"});
  ASSERT_EQ(start.Code, 0) << Show(start);
  ASSERT_TRUE(e2e::Eventually([&] { return Has(SyncSection(world), "listening to events"); }, 60s))
      << SyncSection(world) << world.DaemonLog();
  e2e::Spit((root / "names" / "later.txt").string(), "later");
  EXPECT_TRUE(e2e::Eventually([&] { return world.Cloud().files().Get("alice", "/sync/names/later.txt").has_value(); },
                              60s))
      << SyncSection(world) << world.DaemonLog();
  EXPECT_TRUE(Has(SyncSection(world, true), "/names/bad\\xff\\xfename")) << SyncSection(world, true);
  fs::rename(root / "names" / bad, root / "names" / "fixed.txt");
  EXPECT_TRUE(e2e::Eventually([&] { return world.Cloud().files().Get("alice", "/sync/names/fixed.txt").has_value(); },
                              60s))
      << SyncSection(world) << world.DaemonLog();
  EXPECT_TRUE(e2e::Eventually([&] { return !Has(SyncSection(world, true), "Errors"); }, 60s))
      << SyncSection(world, true);
  EXPECT_TRUE(world.DaemonRunning()) << world.DaemonLog();
  for (const auto& [path, sum] : e2e::RemoteFiles(world.Cloud(), "alice", "/sync/")) {
    EXPECT_FALSE(Has(path, "\xef\xbf\xbd")) << "a replaced name reached the cloud: " << path;
  }
}

// "Up to date" only after a round that completed with nothing left: never while the last round
// failed, nor while the cloud cannot be reached with a local change waiting.
TEST_F(SyncTruthE2eTest, TheStatusShowsAFailingRoundAndAnUnreachableCloud) {
  ASSERT_NO_FATAL_FAILURE(SetUpSync({{"a.txt", "alpha"}}));
  e2e::World& world = *world_;
  const fs::path& root = root_;
  e2e::Outcome first = world.Cli({"sync", "trigger"});
  ASSERT_EQ(first.Code, 0) << Show(first) << world.DaemonLog();
  EXPECT_TRUE(Has(SyncSection(world), "Up to date")) << SyncSection(world);

  // A round that fails: its error is the status until a round completes.
  const std::string refused = "refused content";
  world.Cloud().files().AddFile("alice", "/sync/r.txt", refused);
  world.Cloud().faults().Set("GET /dl/" + md5::Checksum(refused),
                             fakecloud::Fault{.FailNext = 1000, .Status = 403, .Body = "refused"});
  e2e::Outcome failed = world.Cli({"sync", "trigger"});
  EXPECT_EQ(failed.Code, 1) << Show(failed);
  for (bool verbose : {false, true}) {
    const std::string section = SyncSection(world, verbose);
    EXPECT_TRUE(Has(section, "Sync has encountered a problem:")) << section;
    EXPECT_FALSE(Has(section, "Up to date")) << section;
  }
  world.Cloud().faults().Clear();
  e2e::Outcome healed = world.Cli({"sync", "trigger"});
  ASSERT_EQ(healed.Code, 0) << Show(healed) << world.DaemonLog();
  EXPECT_EQ(e2e::Slurp((root / "r.txt").string()), refused);
  EXPECT_TRUE(Has(SyncSection(world), "Up to date")) << SyncSection(world);
  EXPECT_FALSE(Has(SyncSection(world), "encountered")) << SyncSection(world);

  // The cloud goes away with a local change waiting.
  e2e::Outcome start = world.Cli({"sync", "start"});
  ASSERT_EQ(start.Code, 0) << Show(start);
  ASSERT_TRUE(e2e::Eventually([&] { return Has(SyncSection(world), "listening to events"); }, 60s))
      << SyncSection(world) << world.DaemonLog();
  // The fake stops listening at once, but its stop then waits for the daemon's idle connections:
  // it runs beside the test, which ends the daemon before it waits for the stop.
  std::thread stopping([&] { world.Cloud().Stop(); });
  struct EndDaemonThenJoin {
    e2e::World& world;
    std::thread& stopping;
    ~EndDaemonThenJoin() {
      (void)world.StopDaemon();
      stopping.join();
    }
  } atEnd{world, stopping};
  e2e::Spit((root / "pending.txt").string(), "waits for the cloud");
  ASSERT_TRUE(e2e::Eventually([&] { return Has(SyncSection(world), "Sync has encountered a problem:"); }, 90s))
      << SyncSection(world) << world.DaemonLog();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Has(SyncSection(world), "Up to date")) << SyncSection(world);
}

// Once the daemon knows the service ended the session, `status` answers with the revoked-session
// text and never with the sync block.
TEST_F(SyncTruthE2eTest, TheStatusAfterARevokedSessionAsksForANewLogin) {
  // Every tick of the session owner refreshes, so it meets the revocation at its next tick.
  ASSERT_NO_FATAL_FAILURE(SetUpSync({{"a.txt", "alpha"}}, [](e2e::World& w) { w.Cloud().idp().SetExpiresIn(1); }));
  e2e::World& world = *world_;
  e2e::Outcome start = world.Cli({"sync", "start"});
  ASSERT_EQ(start.Code, 0) << Show(start);
  ASSERT_TRUE(e2e::Eventually([&] { return Has(SyncSection(world), "Up to date"); }, 60s))
      << SyncSection(world) << world.DaemonLog();

  world.Cloud().idp().Revoke("alice");
  ASSERT_TRUE(e2e::Eventually([&] { return Has(world.DaemonLog(), "Unexpected logout"); }, 90s)) << world.DaemonLog();
  e2e::Outcome status = world.Cli({"status"});
  EXPECT_EQ(status.Code, 1) << Show(status);
  EXPECT_TRUE(Has(status.Err, "The session has been revoked. You need to logout and login again.")) << Show(status);
  EXPECT_FALSE(Has(status.Out, "Up to date")) << Show(status);
}

// A folder of its own size on a tmpfs mounted for the test; the test is skipped where this
// process may not mount.
class SmallVolume {
 public:
  explicit SmallVolume(fs::path at, const std::string& size) : at_(std::move(at)) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, ("mode=0755,size=" + size).c_str()) == 0;
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  bool Resize(const std::string& size) {
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT, ("mode=0755,size=" + size).c_str()) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// The downloads of a round are refused while the disk lacks their size plus the 200 MiB reserve;
// every later round meets the refusal again and shows it, a stop and a trigger among them, until
// the disk has room.
TEST_F(SyncTruthE2eTest, RefusedDownloadsStayVisibleUntilTheDiskHasRoom) {
  SmallVolume volume(root_, "16m");
  if (!volume.Mounted()) GTEST_SKIP() << "this process may not mount a tmpfs: " << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(SetUpSync({}, [](e2e::World& w) {
    w.Cloud().files().AddFile("alice", "/sync/one.txt", "one");
    w.Cloud().files().AddFile("alice", "/sync/d/two.txt", "two");
  }));
  e2e::World& world = *world_;
  const fs::path& root = root_;
  const std::string refusal = "2 downloads need more room on the local disk: Cannot download 2 files. Required space "
                              "209715206 < free space ";
  auto refusals = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (bool verbose : {false, true}) {
      const std::string section = SyncSection(world, verbose);
      EXPECT_TRUE(Has(section, "Sync has encountered a problem:\n\n    " + refusal)) << section;
      EXPECT_FALSE(Has(section, "Up to date")) << section;
    }
    // Each refused file is an error of its path.
    e2e::Outcome json = world.Cli({"status", "--json"});
    EXPECT_EQ(json.Code, 0) << Show(json);
    for (const char* path : {"/one.txt", "/d/two.txt"}) {
      EXPECT_TRUE(Has(json.Out, std::string("\"code\": 201,\n        \"path\": \"") + path +
                                    "\",\n        \"message\": \"Could not download file.(3bytes) Not enough space"))
          << path << "\n" << json.Out;
    }
    EXPECT_FALSE(fs::exists(root / "one.txt"));
  };
  e2e::Outcome trigger = world.Cli({"sync", "trigger"});
  EXPECT_EQ(trigger.Code, 1) << Show(trigger);
  EXPECT_TRUE(Has(trigger.Err, "Cannot download 2 files. Required space 209715206 < free space ")) << Show(trigger);
  refusals("the first round");
  e2e::Outcome stop = world.Cli({"sync", "stop"});
  ASSERT_EQ(stop.Code, 0) << Show(stop);
  e2e::Outcome again = world.Cli({"sync", "trigger"});
  EXPECT_EQ(again.Code, 1) << Show(again);
  refusals("a trigger after a stop");
  EXPECT_EQ(e2e::RemoteFiles(world.Cloud(), "alice", "/sync/").size(), 2u) << "a refused download went remotely";

  ASSERT_TRUE(volume.Resize("400m"));
  e2e::Outcome room = world.Cli({"sync", "trigger"});
  ASSERT_EQ(room.Code, 0) << Show(room) << world.DaemonLog();
  EXPECT_EQ(e2e::Slurp((root / "one.txt").string()), "one");
  EXPECT_EQ(e2e::Slurp((root / "d" / "two.txt").string()), "two");
  const std::string after = SyncSection(world, true);
  EXPECT_FALSE(Has(after, "Errors")) << after;
  EXPECT_TRUE(Has(after, "Up to date")) << after;
  world_.reset();  // before the volume goes
}

TEST_F(SyncTruthE2eTest, SetUpRefusesTheDaemonsDataFolderAndWhatHoldsOrIsInIt) {
  ASSERT_NO_FATAL_FAILURE(LogIn());
  e2e::World& world = *world_;
  const fs::path data = world.DataDir();
  struct Case {
    fs::path root;
    std::string why;
  };
  const Case cases[] = {
      {data, "it is the data folder of qorsad"},
      {data / "sync" / "inside", "it is inside the data folder of qorsad"},
      {data / "new", "it is inside the data folder of qorsad"},
      {world.Home(), "it holds the data folder of qorsad"},
  };
  for (const Case& c : cases) {
    e2e::Outcome o = world.Cli({"sync", "setup", "--root", c.root.string(), "--default-everything"});
    EXPECT_EQ(o.Code, 1) << Show(o);
    EXPECT_TRUE(Has(o.Err, "cannot sync " + c.root.string() + ": " + c.why)) << Show(o);
  }
  EXPECT_FALSE(fs::exists(data / "new")) << "a refused root was made";
  EXPECT_TRUE(Has(SyncSection(world), "Sync is not enabled")) << SyncSection(world);

  // Any other folder is taken as before.
  e2e::Outcome ok = world.Cli({"sync", "setup", "--root", root_.string(), "--default-everything"});
  EXPECT_EQ(ok.Code, 0) << Show(ok) << world.DaemonLog();
}

// `sync log --watch` follows every kind of change as it happens, the folders' among them.
TEST_F(SyncTruthE2eTest, TheWatchedLogShowsFolderCreatesMovesAndDeletes) {
  if (!tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  ASSERT_NO_FATAL_FAILURE(SetUpSync({{"a.txt", "alpha"}}));
  e2e::World& world = *world_;
  const fs::path& root = root_;
  e2e::Outcome start = world.Cli({"sync", "start"});
  ASSERT_EQ(start.Code, 0) << Show(start);
  ASSERT_TRUE(e2e::Eventually([&] { return Has(SyncSection(world), "Up to date"); }, 60s))
      << SyncSection(world) << world.DaemonLog();

  auto watch = WatchTheLog();
  ASSERT_TRUE(watch) << watch.error().Message();
  tmux::Session& t = **watch;
  auto remoteHas = [&](const std::string& path) {
    auto e = world.Cloud().files().Get("alice", "/sync" + path);
    return e && e->DeletedMs == 0;
  };
  // The watch is connected once it shows a change made after it began.
  e2e::Spit((root / "first.txt").string(), "first");
  ASSERT_TRUE(t.WaitFor("Upload /first.txt")) << t.Screen() << world.DaemonLog();

  fs::create_directories(root / "made");
  EXPECT_TRUE(t.WaitFor("CreateFolder /made")) << t.Screen() << world.DaemonLog();
  ASSERT_TRUE(e2e::Eventually([&] { return remoteHas("/made"); }, 60s)) << world.DaemonLog();
  e2e::Spit((root / "made" / "in.txt").string(), "inside");
  ASSERT_TRUE(t.WaitFor("Upload /made/in.txt")) << t.Screen() << world.DaemonLog();
  fs::rename(root / "made", root / "moved");
  EXPECT_TRUE(t.WaitFor("RenameFolder /made => /moved")) << t.Screen() << world.DaemonLog();
  ASSERT_TRUE(e2e::Eventually([&] { return remoteHas("/moved/in.txt") && !remoteHas("/made"); }, 60s))
      << world.DaemonLog();
  fs::remove_all(root / "moved");
  EXPECT_TRUE(t.WaitFor("DeleteFolder /moved")) << t.Screen() << world.DaemonLog();
  // And the same kinds coming from the other side.
  e2e::DeviceUploads(world.Cloud(), "alice", "alice-phone", "phone/p.txt", "from the phone");
  EXPECT_TRUE(t.WaitFor("Download /phone/p.txt")) << t.Screen() << world.DaemonLog();
  EXPECT_TRUE(t.WaitFor("CreateFolder /phone")) << t.Screen() << world.DaemonLog();
  (void)t.SendKeys({"C-c"});
}

// `sync log --watch` outlives the daemon: a normal stop and a kill -9 each print the warning with
// the time and the wait before the next try, and a daemon that serves again is followed again
// within one retry wait, its changes shown.
TEST_F(SyncTruthE2eTest, TheWatchedLogReconnectsAfterAStopAndAKill) {
  if (!tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  ASSERT_NO_FATAL_FAILURE(SetUpSync({{"a.txt", "alpha"}}));
  e2e::World& world = *world_;
  e2e::Outcome start = world.Cli({"sync", "start"});
  ASSERT_EQ(start.Code, 0) << Show(start);

  auto watch = WatchTheLog();
  ASSERT_TRUE(watch) << watch.error().Message();
  tmux::Session& t = **watch;
  e2e::Spit((root_ / "first.txt").string(), "first");
  ASSERT_TRUE(t.WaitFor("Upload /first.txt")) << t.Screen() << world.DaemonLog();

  auto count = [](const std::string& screen, const std::string& what) {
    size_t n = 0;
    for (size_t at = screen.find(what); at != npos; at = screen.find(what, at + 1)) ++n;
    return n;
  };
  const std::regex warning(R"(\* WARNING: disconnected from qorsad @ \d\d:\d\d:\d\d\n)");
  const std::regex reconnected(R"(\* Reconnected to qorsad @ \d\d:\d\d:\d\d)");
  auto matches = [](const std::string& screen, const std::regex& re) {
    auto all = std::sregex_iterator(screen.begin(), screen.end(), re);
    return static_cast<size_t>(std::distance(all, std::sregex_iterator()));
  };
  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round == 1 ? "stop" : "kill -9");
    if (round == 1) {
      auto code = world.StopDaemon();
      ASSERT_TRUE(code) << code.error().Message();
    } else {
      world.KillDaemon();
    }
    ASSERT_TRUE(t.WaitUntil([&](const std::string& s) { return matches(s, warning) == round; }))
        << t.Screen() << world.DaemonLog();
    EXPECT_TRUE(t.WaitFor("* Reconnecting in 2s ...")) << t.Screen();
    EXPECT_TRUE(t.WaitFor("* Reconnect failed. Retry every 10s ...")) << t.Screen();
    EXPECT_FALSE(t.WaitExit(1ms)) << "the watch ended\n" << t.Screen();

    ASSERT_FALSE(world.StartDaemon()) << world.DaemonLog();
    EXPECT_TRUE(t.WaitUntil([&](const std::string& s) { return matches(s, reconnected) == round; }, 12s))
        << t.Screen() << world.DaemonLog();
    const std::string name = "after" + std::to_string(round) + ".txt";
    e2e::Spit((root_ / name).string(), "after");
    (void)world.Cli({"sync", "start"});  // whether the restarted daemon syncs on its own is not this test's
    EXPECT_TRUE(t.WaitFor("Upload /" + name)) << t.Screen() << world.DaemonLog();
    EXPECT_EQ(count(t.Screen(), "ERROR"), 0u) << t.Screen();
  }
  (void)t.SendKeys({"C-c"});
}

}  // namespace synctruth_e2e_test
}  // namespace
}  // namespace qorsa

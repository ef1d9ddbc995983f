// The built qorsa-cli and qorsad against the fake cloud: the sync commands from set-up to reset,
// changes on both sides, a deleted and re-created root, and the commands of a daemon on which
// sync is not set up.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <utility>

#include <gtest/gtest.h>

#include "pkg/crypto/md5/md5.h"
#include "tools/e2e/e2e.h"
#include "tools/fakecloud/files.h"

namespace qorsa {
namespace {
namespace sync_e2e_test {

using namespace std::chrono_literals;
using e2e::Show;
namespace fs = std::filesystem;

TEST(SyncE2eTest, CommandsBeforeSetUpFailWithWhatIsMissing) {
  auto w = e2e::World::Start();
  ASSERT_TRUE(w) << w.error().Message();
  e2e::World& world = **w;
  e2e::LocalFolder local;
  ASSERT_FALSE(local.Path().empty());
  ASSERT_FALSE(world.StartDaemon());
  Error err = world.Login("alice", "alice-laptop");
  ASSERT_FALSE(err) << err.Message() << world.DaemonLog();

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"sync", "trigger"}, "sync is not setup as triggered. run 'qorsa-cli sync stop' and then retry"},
      {{"sync", "selective", "list"}, "syncapp: not setup"},
      {{"sync", "log"}, "syncapp: not setup"},
      {{"sync", "move", (fs::path(local.Path()) / "elsewhere").string()}, "syncapp: not setup"},
      {{"sync", "reset"}, "sync not enabled"},
  };
  for (const Case& c : cases) {
    e2e::Outcome o = world.Cli(c.args);
    EXPECT_EQ(o.Code, 1) << Show(o);
    EXPECT_NE(o.Err.find(c.error), std::string::npos) << Show(o);
    EXPECT_EQ(o.Err.find("not implemented"), std::string::npos) << Show(o);
  }
  EXPECT_FALSE(fs::exists(fs::path(local.Path()) / "elsewhere")) << "a refused move made its target";

  // Stopping what does not run is no failure, and leaves sync not set up.
  e2e::Outcome stop = world.Cli({"sync", "stop"});
  EXPECT_EQ(stop.Code, 0) << Show(stop);
  e2e::Outcome status = world.Cli({"status"});
  ASSERT_EQ(status.Code, 0) << Show(status);
  EXPECT_NE(status.Out.find("Sync is not enabled"), std::string::npos) << Show(status);
}

size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The section of `status` about sync.
std::string SyncSection(const e2e::World& world) {
  e2e::Outcome o = world.Cli({"status"});
  const size_t at = o.Out.find(" Sync ");
  return at == std::string::npos ? Show(o) : o.Out.substr(at);
}

TEST(SyncE2eTest, FromSetUpToResetWithChangesOnBothSidesAndARootThatComesBack) {
  auto w = e2e::World::Start();
  ASSERT_TRUE(w) << w.error().Message();
  e2e::World& world = **w;
  fakecloud::Files& cloud = world.Cloud().files();
  e2e::LocalFolder local;
  ASSERT_FALSE(local.Path().empty());
  const fs::path root = fs::path(local.Path()) / "Sync";
  e2e::Spit((root / "docs" / "a.txt").string(), "alpha");
  ASSERT_FALSE(world.StartDaemon());
  Error err = world.Login("alice", "alice-laptop");
  ASSERT_FALSE(err) << err.Message() << world.DaemonLog();
  auto remoteHas = [&](const std::string& path) { return cloud.Get("alice", "/sync" + path).has_value(); };

  e2e::Outcome setup = world.Cli({"sync", "setup", "--root", root.string(), "--default-everything"});
  ASSERT_EQ(setup.Code, 0) << Show(setup) << world.DaemonLog();
  EXPECT_NE(SyncSection(world).find("manually triggered"), std::string::npos) << SyncSection(world);
  EXPECT_FALSE(remoteHas("/docs/a.txt")) << "a new set-up waits for a start or a trigger";

  // A triggered round streams what it does and leaves sync waiting again.
  e2e::Outcome trigger = world.Cli({"sync", "trigger"});
  ASSERT_EQ(trigger.Code, 0) << Show(trigger) << world.DaemonLog();
  EXPECT_TRUE(remoteHas("/docs/a.txt"));
  e2e::Outcome log = world.Cli({"sync", "log"});
  ASSERT_EQ(log.Code, 0) << Show(log);
  EXPECT_NE(log.Out.find("Upload /docs/a.txt"), std::string::npos) << Show(log);

  e2e::Outcome start = world.Cli({"sync", "start"});
  ASSERT_EQ(start.Code, 0) << Show(start);
  ASSERT_TRUE(e2e::Eventually([&] { return SyncSection(world).find("listening to events") != std::string::npos; }, 60s))
      << SyncSection(world) << world.DaemonLog();

  // A local change goes up; one made by another device comes down.
  e2e::Spit((root / "docs" / "b.txt").string(), "bravo");
  EXPECT_TRUE(e2e::Eventually([&] { return remoteHas("/docs/b.txt"); }, 60s)) << world.DaemonLog();
  e2e::DeviceUploads(world.Cloud(), "alice", "alice-phone", "docs/phone.txt", "from the phone");
  EXPECT_TRUE(e2e::Eventually([&] { return e2e::Slurp((root / "docs" / "phone.txt").string()) == "from the phone"; },
                              60s))
      << world.DaemonLog();

  // Selective sync: a folder left out is listed as such.
  e2e::Outcome set = world.Cli({"sync", "selective", "add", "docs"});
  EXPECT_EQ(set.Code, 0) << Show(set);
  e2e::Outcome list = world.Cli({"sync", "selective", "list"});
  EXPECT_EQ(list.Code, 0) << Show(list);
  EXPECT_NE(list.Out.find("docs"), std::string::npos) << Show(list);
  e2e::Outcome rem = world.Cli({"sync", "selective", "rem", "docs"});
  EXPECT_EQ(rem.Code, 0) << Show(rem);

  // The root goes: sync stands blocked. It comes back empty: sync runs again and deletes nothing
  // remotely; what the remote side holds comes back down.
  fs::remove_all(root);
  ASSERT_TRUE(e2e::Eventually([&] { return SyncSection(world).find("critical error") != std::string::npos; }, 60s))
      << SyncSection(world) << world.DaemonLog();
  fs::create_directories(root);
  // The files come down one by one: the move below carries only those already back.
  const std::pair<const char*, const char*> back[] = {
      {"a.txt", "alpha"}, {"b.txt", "bravo"}, {"phone.txt", "from the phone"}};
  for (const auto& [name, content] : back) {
    EXPECT_TRUE(e2e::Eventually([&] { return e2e::Slurp((root / "docs" / name).string()) == content; }, 90s))
        << name << "\n" << SyncSection(world) << world.DaemonLog();
  }
  for (const char* p : {"/docs/a.txt", "/docs/b.txt", "/docs/phone.txt"}) EXPECT_TRUE(remoteHas(p)) << p;
  EXPECT_EQ(SyncSection(world).find("critical error"), std::string::npos) << SyncSection(world);

  // A move into the root itself is refused; one of running sync carries the files to the new root.
  e2e::Outcome inside = world.Cli({"sync", "move", (root / "docs").string()});
  EXPECT_EQ(inside.Code, 1) << Show(inside);
  EXPECT_NE(inside.Err.find("cannot be equal or a child of source"), std::string::npos) << Show(inside);
  const fs::path moved = fs::path(local.Path()) / "Moved";
  const size_t deletedBefore = Count(world.DaemonLog(), "sync root has been deleted");
  e2e::Outcome move = world.Cli({"sync", "move", moved.string()});
  ASSERT_EQ(move.Code, 0) << Show(move) << world.DaemonLog();
  EXPECT_EQ(e2e::Slurp((moved / "docs" / "b.txt").string()), "bravo");
  EXPECT_NE(SyncSection(world).find(moved.string()), std::string::npos) << SyncSection(world);

  // After the move sync runs in the new root only: no error about the old one, local changes
  // go up from the new root, remote ones come down there, and the old root stays gone.
  ASSERT_TRUE(e2e::Eventually([&] { return SyncSection(world).find("listening to events") != std::string::npos; }, 60s))
      << SyncSection(world) << world.DaemonLog();
  e2e::Spit((moved / "docs" / "c.txt").string(), "charlie");
  EXPECT_TRUE(e2e::Eventually([&] { return remoteHas("/docs/c.txt"); }, 60s)) << SyncSection(world) << world.DaemonLog();
  e2e::DeviceUploads(world.Cloud(), "alice", "alice-tablet", "docs/tablet.txt", "from the tablet");
  EXPECT_TRUE(e2e::Eventually(
      [&] { return e2e::Slurp((moved / "docs" / "tablet.txt").string()) == "from the tablet"; }, 60s))
      << SyncSection(world) << world.DaemonLog();
  EXPECT_FALSE(fs::exists(root)) << "the old root came back after the move";
  const std::string after = SyncSection(world);
  EXPECT_EQ(after.find("critical error"), std::string::npos) << after;
  EXPECT_EQ(after.find("problem"), std::string::npos) << after;
  EXPECT_EQ(after.find("Errors"), std::string::npos) << after;
  EXPECT_EQ(Count(world.DaemonLog(), "sync root has been deleted"), deletedBefore) << world.DaemonLog();

  e2e::Outcome stop = world.Cli({"sync", "stop"});
  EXPECT_EQ(stop.Code, 0) << Show(stop);
  EXPECT_NE(SyncSection(world).find("manually triggered"), std::string::npos) << SyncSection(world);
  e2e::Outcome reset = world.Cli({"sync", "reset"}, "y\n");
  EXPECT_EQ(reset.Code, 0) << Show(reset);
  EXPECT_NE(SyncSection(world).find("Sync is not enabled"), std::string::npos) << SyncSection(world);
  EXPECT_EQ(e2e::Slurp((moved / "docs" / "b.txt").string()), "bravo") << "a reset keeps the local files";
  for (const char* p : {"/docs/a.txt", "/docs/b.txt", "/docs/phone.txt"}) EXPECT_TRUE(remoteHas(p)) << p;
}

// A move to another file system copies the root and removes the old one whole, a file the move
// does not take (".DS_Store") with it: the command succeeds.
TEST(SyncE2eTest, AMoveAcrossFileSystemsRemovesTheWholeOldRoot) {
  e2e::LocalFolder local;
  ASSERT_FALSE(local.Path().empty());
  const fs::path shm = "/dev/shm";
  struct stat here {}, there {};
  struct statvfs space {};
  if (::stat(local.Path().c_str(), &here) != 0 || ::stat(shm.c_str(), &there) != 0 || here.st_dev == there.st_dev ||
      ::statvfs(shm.c_str(), &space) != 0 || space.f_bavail * space.f_frsize < (300u << 20)) {
    GTEST_SKIP() << "no second file system with room for the move's margin at " << shm;
  }
  auto w = e2e::World::Start();
  ASSERT_TRUE(w) << w.error().Message();
  e2e::World& world = **w;
  const fs::path root = fs::path(local.Path()) / "Sync";
  e2e::Spit((root / "docs" / "a.txt").string(), "alpha");
  e2e::Spit((root / ".DS_Store").string(), "the move does not take this");
  ASSERT_FALSE(world.StartDaemon());
  Error err = world.Login("alice", "alice-laptop");
  ASSERT_FALSE(err) << err.Message() << world.DaemonLog();
  e2e::Outcome setup = world.Cli({"sync", "setup", "--root", root.string(), "--default-everything"});
  ASSERT_EQ(setup.Code, 0) << Show(setup) << world.DaemonLog();
  e2e::Outcome trigger = world.Cli({"sync", "trigger"});
  ASSERT_EQ(trigger.Code, 0) << Show(trigger) << world.DaemonLog();

  std::string made = (shm / "qorsa-move-XXXXXX").string();
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  struct RemoveAtEnd {
    fs::path p;
    ~RemoveAtEnd() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } removeAtEnd{made};
  const fs::path moved = fs::path(made) / "Moved";
  e2e::Outcome move = world.Cli({"sync", "move", moved.string()});
  EXPECT_EQ(move.Code, 0) << Show(move) << world.DaemonLog();
  EXPECT_EQ(move.Err.find("kept"), std::string::npos) << Show(move);
  // The files are at the new root, the old one is gone and sync is there.
  EXPECT_EQ(e2e::Slurp((moved / "docs" / "a.txt").string()), "alpha");
  EXPECT_FALSE(fs::exists(moved / ".DS_Store")) << "the move takes no .DS_Store along";
  EXPECT_FALSE(fs::exists(root)) << "the old root stayed";
  EXPECT_NE(SyncSection(world).find(moved.string()), std::string::npos) << SyncSection(world);
}

// The daemon's sync application sends the report of a failed round to the collector itself,
// once while the same failure repeats, again when it comes back after another, and none once the
// user turned reports off.
TEST(SyncE2eTest, AFailedRoundIsReportedOnceWhileItRepeatsAndNotOnceReportsAreOff) {
  auto w = e2e::World::Start();
  ASSERT_TRUE(w) << w.error().Message();
  e2e::World& world = **w;
  e2e::LocalFolder local;
  ASSERT_FALSE(local.Path().empty());
  const fs::path root = fs::path(local.Path()) / "Sync";
  fs::create_directories(root);
  const std::string refused = "refused content";
  world.Cloud().files().AddFile("alice", "/sync/r.txt", refused);
  auto refuse = [&](const std::string& why) {
    world.Cloud().faults().Set("GET /dl/" + md5::Checksum(refused),
                               fakecloud::Fault{.FailNext = 1000, .Status = 403, .Body = why});
  };
  refuse("refused");
  ASSERT_FALSE(world.StartDaemon());
  Error err = world.Login("alice", "alice-laptop");
  ASSERT_FALSE(err) << err.Message() << world.DaemonLog();
  e2e::Outcome setup = world.Cli({"sync", "setup", "--root", root.string(), "--default-everything"});
  ASSERT_EQ(setup.Code, 0) << Show(setup) << world.DaemonLog();
  auto trees = [&] { return world.Cloud().collectors().Trees(); };

  e2e::Outcome first = world.Cli({"sync", "trigger"});
  EXPECT_EQ(first.Code, 1) << Show(first);
  ASSERT_TRUE(e2e::Eventually([&] { return trees().size() == 1; }, 60s)) << world.DaemonLog();
  const fakecloud::CollectorPost post = trees()[0];
  EXPECT_EQ(post.Header("x-report-username"), "alice");
  ASSERT_FALSE(post.Parts.empty());
  EXPECT_EQ(post.Parts[0].Get("name"), "err.json");
  EXPECT_NE(post.Parts[0].Content.find("download"), std::string::npos) << post.Parts[0].Content;
  EXPECT_GT(post.Parts.size(), 1u) << "reports are full unless the user chose otherwise";

  e2e::Outcome again = world.Cli({"sync", "trigger"});
  EXPECT_EQ(again.Code, 1) << Show(again);
  EXPECT_TRUE(e2e::Eventually([&] { return Count(world.DaemonLog(), "error already reported once") == 1; }, 60s))
      << world.DaemonLog();

  // Another failure is sent, and then the first again, now that it comes back after it.
  auto reported = [&](const std::string& why, size_t posts) {
    refuse(why);
    e2e::Outcome o = world.Cli({"sync", "trigger"});
    EXPECT_EQ(o.Code, 1) << Show(o);
    EXPECT_TRUE(e2e::Eventually([&] { return trees().size() == posts; }, 60s)) << why << "\n" << world.DaemonLog();
    if (trees().size() == posts) {
      EXPECT_NE(trees().back().Parts.at(0).Content.find(why), std::string::npos) << trees().back().Parts.at(0).Content;
    }
  };
  reported("refused for another reason", 2);
  reported("refused", 3);

  e2e::Outcome off = world.Cli({"sync", "configure", "reporting", "off"});
  ASSERT_EQ(off.Code, 0) << Show(off);
  refuse("refused for a third reason");
  e2e::Outcome other = world.Cli({"sync", "trigger"});
  EXPECT_EQ(other.Code, 1) << Show(other);
  EXPECT_TRUE(e2e::Eventually([&] { return Count(world.DaemonLog(), "sync-debug-metadata-upload == off") == 1; }, 60s))
      << world.DaemonLog();
  EXPECT_EQ(Count(world.DaemonLog(), "qorsad.sync.upload-diagnostics start"), 3) << world.DaemonLog();
  EXPECT_EQ(trees().size(), 3u);
}

}  // namespace sync_e2e_test
}  // namespace
}  // namespace qorsa

// Sync against the built qorsad, killed with SIGKILL at random moments while it downloads and
// renames what another device adds and renames in the cloud and uploads and renames what
// changes in the local root: each start reopens, and at the end both sides hold exactly the
// files made, with their contents. QORSA_SOAK_KILLS sets the number of kills for longer runs.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/crypto/md5/md5.h"
#include "tools/e2e/e2e.h"
#include "tools/fakecloud/files.h"

namespace qorsa {
namespace {
namespace sync_binary_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Tree = e2e::FileSums;

class SyncBinaryTest : public ::testing::Test {
 protected:
  virtual e2e::Options WorldOptions() { return {}; }
  void SetUp() override {
    auto w = e2e::World::Start(WorldOptions());
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
    ASSERT_FALSE(local_.Path().empty());
    root_ = fs::path(local_.Path()) / "Sync";
    fs::create_directories(root_);
  }

  Tree Local() { return e2e::LocalFiles(root_.string()); }
  Tree Remote() { return e2e::RemoteFiles(world_->Cloud(), "alice", "/sync/"); }

  // Another device adds a file, and the push event tells of it.
  void RemoteAdd(const std::string& rel, const std::string& content) {
    e2e::DeviceUploads(world_->Cloud(), "alice", "alice-phone", rel, content);
  }
  // Another device renames a file in its folder.
  void RemoteRename(const std::string& from, const std::string& to) {
    world_->Cloud().files().WithTree("alice", [&](std::map<std::string, fakecloud::Entry>& t) {
      auto it = t.find("/sync/" + from);
      ASSERT_NE(it, t.end()) << from;
      fakecloud::Entry e = std::move(it->second);
      t.erase(it);
      e.Path = "/sync/" + to;
      e.Name.clear();
      t["/sync/" + to] = std::move(e);
    });
    fakecloud::PushEvent e;
    e.Type = "MOVE_FILE";
    e.From = "/alice/Qorsa/Sync/" + from;
    e.To = "/alice/Qorsa/Sync/" + to;
    e.ActorDevice = "alice-phone";
    world_->Cloud().Publish("alice", e);
  }

  // qorsad started, logged in, and the root set up for sync, which then runs when triggered.
  void SetUpSync() {
    ASSERT_FALSE(world_->StartDaemon());
    Error err = world_->Login("alice", "alice-laptop");
    ASSERT_FALSE(err) << err.Message() << world_->DaemonLog();
    e2e::Outcome setup = world_->Cli({"sync", "setup", "--root", root_.string(), "--default-everything"});
    ASSERT_EQ(setup.Code, 0) << e2e::Show(setup) << world_->DaemonLog();
  }
  // qorsad started, logged in, and syncing the root in automatic mode.
  void StartSyncing() {
    ASSERT_NO_FATAL_FAILURE(SetUpSync());
    e2e::Outcome start = world_->Cli({"sync", "start"});
    ASSERT_EQ(start.Code, 0) << e2e::Show(start) << world_->DaemonLog();
  }
  // The status holds no critical error, and the stores open again after the kills: the daemon
  // stops cleanly.
  void EndsCleanly() {
    e2e::Outcome st = world_->Cli({"status"});
    EXPECT_EQ(st.Code, 0) << e2e::Show(st);
    EXPECT_EQ(st.Out.find("critical error"), std::string::npos) << st.Out;
    auto stopped = world_->StopDaemon();
    ASSERT_TRUE(stopped) << stopped.error().Message();
    EXPECT_EQ(*stopped, 0) << world_->DaemonLog();
  }

  e2e::LocalFolder local_;
  std::unique_ptr<e2e::World> world_;
  fs::path root_;
};

TEST_F(SyncBinaryTest, KilledAtRandomMomentsBothSidesEndWithEveryFileOnce) {
  int kills = 5;
  if (const char* k = std::getenv("QORSA_SOAK_KILLS")) kills = std::max(1, std::atoi(k));
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto content = [&](const std::string& rel) {
    std::string c = rel + ":";
    c.resize(c.size() + 16 + rng() % 3000, static_cast<char>('a' + rng() % 26));
    return c;
  };

  // Contents by path, as both sides must end.
  Tree want;
  std::vector<std::string> remoteMade, localMade;  // renamed only on the side that made them
  for (int d = 0; d < 2; ++d) {
    for (int f = 0; f < 10; ++f) {
      const std::string rel = "rem" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
      const std::string c = content(rel);
      world_->Cloud().files().AddFile("alice", "/sync/" + rel, c);
      want[rel] = md5::Checksum(c);
      remoteMade.push_back(rel);
    }
    for (int f = 0; f < 10; ++f) {
      const std::string rel = "loc" + std::to_string(d) + "/f" + std::to_string(f) + ".txt";
      const std::string c = content(rel);
      e2e::Spit((root_ / rel).string(), c);
      want[rel] = md5::Checksum(c);
      localMade.push_back(rel);
    }
  }
  ASSERT_NO_FATAL_FAILURE(StartSyncing());

  auto renamed = [](const std::string& rel, int k) {
    const size_t dot = rel.rfind('.');
    return rel.substr(0, dot) + "-r" + std::to_string(k) + rel.substr(dot);
  };
  auto pick = [&](std::vector<std::string>& made) -> std::string& { return made[rng() % made.size()]; };
  for (int k = 0; k < kills; ++k) {
    // A batch from each side: new files and renames of earlier ones, some of them not yet
    // carried across.
    std::vector<std::string> comingDown;
    for (int n = 0; n < 8; ++n) {
      const std::string rel = "batch" + std::to_string(k) + "/r" + std::to_string(n) + ".txt";
      const std::string c = content(rel);
      RemoteAdd(rel, c);
      want[rel] = md5::Checksum(c);
      remoteMade.push_back(rel);
      comingDown.push_back(rel);
    }
    for (int n = 0; n < 2; ++n) {
      std::string& from = pick(remoteMade);
      const std::string to = renamed(from, k);
      RemoteRename(from, to);
      want[to] = want[from];
      want.erase(from);
      from = to;
      comingDown.push_back(to);
    }
    for (int n = 0; n < 4; ++n) {
      const std::string rel = "loc" + std::to_string(k % 2) + "/k" + std::to_string(k) + "-" + std::to_string(n) + ".txt";
      const std::string c = content(rel);
      e2e::Spit((root_ / rel).string(), c);
      want[rel] = md5::Checksum(c);
      localMade.push_back(rel);
    }
    for (int n = 0; n < 1; ++n) {
      std::string& from = pick(localMade);
      const std::string to = renamed(from, k);
      fs::rename(root_ / from, root_ / to);
      want[to] = want[from];
      want.erase(from);
      from = to;
    }
    // The kill lands once a random part of the batch has come down, or later.
    const size_t until = rng() % (comingDown.size() + 1);
    (void)e2e::Eventually(
        [&] {
          size_t down = 0;
          for (const auto& rel : comingDown) down += fs::exists(root_ / rel);
          return down >= until;
        },
        20s);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 800));
    world_->KillDaemon();
    Error err = world_->StartDaemon();
    ASSERT_FALSE(err) << "start after kill " << k + 1 << ": " << err.Message();
  }

  Tree local, remote;
  const bool agreed = e2e::Eventually(
      [&] {
        local = Local();
        remote = Remote();
        return local == want && remote == want;
      },
      300s);
  ASSERT_TRUE(agreed) << want.size() << " files made\nlocal:\n"
                      << e2e::Differences(local, want) << "remote:\n"
                      << e2e::Differences(remote, want) << world_->DaemonLog();
  std::cerr << "sync soak: " << kills << " kills, " << want.size() << " files on both sides\n";
  EndsCleanly();
}

// Both sides edit, delete and create the same files while qorsad runs its rounds, the other
// device at a random moment after the local change (inside the round that carries it), and
// qorsad is killed at random moments: every version that neither side overwrote or deleted
// itself survives on both sides, once, at its path or in a conflicted copy of it.
// QORSA_SOAK_KILLS sets the number of kills for longer runs, QORSA_SOAK_MINUTES a time the kills
// go on for at least.
TEST_F(SyncBinaryTest, KilledWhileBothSidesEditTheSameFilesNoVersionIsLost) {
  int kills = 3;
  if (const char* k = std::getenv("QORSA_SOAK_KILLS")) kills = std::max(1, std::atoi(k));
  std::chrono::minutes minutes{0};
  if (const char* m = std::getenv("QORSA_SOAK_MINUTES")) minutes = std::chrono::minutes(std::max(0, std::atoi(m)));
  const auto until = std::chrono::steady_clock::now() + minutes;
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int written = 0;
  auto content = [&](const std::string& rel, const char* who) {
    std::string c = rel + " " + who + " " + std::to_string(++written) + ":";
    c.resize(c.size() + 16 + rng() % 2000, static_cast<char>('a' + rng() % 26));
    return c;
  };

  // Every version written with the path it was written at, and those that the side holding
  // them replaced or deleted itself.
  std::map<std::string, std::string> versions;
  std::set<std::string> dropped;
  auto remoteSum = [&](const std::string& rel) {
    auto e = world_->Cloud().files().Get("alice", "/sync/" + rel);
    return e && !e->Folder && !e->DeletedMs ? e->Md5 : std::string();
  };
  auto localSum = [&](const std::string& rel) {
    std::error_code ec;
    return fs::is_regular_file(root_ / rel, ec) ? md5::Checksum(e2e::Slurp((root_ / rel).string())) : std::string();
  };
  auto writeLocal = [&](const std::string& rel) {
    if (std::string was = localSum(rel); !was.empty()) dropped.insert(was);
    const std::string c = content(rel, "laptop");
    e2e::Spit((root_ / rel).string(), c);
    versions[md5::Checksum(c)] = rel;
  };
  auto writeRemote = [&](const std::string& rel) {
    if (std::string was = remoteSum(rel); !was.empty()) dropped.insert(was);
    const std::string c = content(rel, "phone");
    RemoteAdd(rel, c);
    versions[md5::Checksum(c)] = rel;
  };

  std::vector<std::string> shared;
  for (int f = 0; f < 12; ++f) shared.push_back("shared/s" + std::to_string(f) + ".txt");
  for (const auto& rel : shared) writeLocal(rel);
  // Untouched files keep the deletions far from the mass-deletion guard's share.
  for (int f = 0; f < 40; ++f) e2e::Spit((root_ / ("ballast/b" + std::to_string(f))).string(), "ballast " + std::to_string(f));
  ASSERT_NO_FATAL_FAILURE(StartSyncing());
  ASSERT_TRUE(e2e::Eventually([&] { return Remote() == Local() && Local().size() == 52; }, 60s)) << world_->DaemonLog();

  auto pick = [&] { return shared[rng() % shared.size()]; };
  int k = 0;
  for (; k < kills || std::chrono::steady_clock::now() < until; ++k) {
    // The local side changes first; the round that carries it starts at once.
    std::vector<std::string> touched;
    for (int n = 0; n < 2; ++n) {
      touched.push_back(pick());
      writeLocal(touched.back());
    }
    const std::string gone = pick();
    if (std::string was = localSum(gone); !was.empty()) {
      dropped.insert(was);
      fs::remove(root_ / gone);
      touched.push_back(gone);
    }
    const std::string fresh = "new/k" + std::to_string(k) + ".txt";
    writeLocal(fresh);
    // The other device comes inside that round, mostly onto what the laptop just changed.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    for (int n = 0; n < 2; ++n) writeRemote(rng() % 3 ? touched[rng() % touched.size()] : pick());
    if (rng() % 2) writeRemote(fresh);
    // The kill lands at a random real moment of the round.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 800));
    world_->KillDaemon();
    Error err = world_->StartDaemon();
    ASSERT_FALSE(err) << "start after kill " << k + 1 << ": " << err.Message();
    if ((k + 1) % 25 == 0) std::cerr << "sync race soak: " << k + 1 << " kills, " << versions.size() << " versions\n";
  }

  kills = k;

  // A version kept must be held by one file, named as it was written or as a conflicted copy
  // of that name; held twice it is a duplicate, held elsewhere its name was lost.
  auto nameOf = [](const std::string& held, const std::string& written) {
    if (held == written) return true;
    const size_t dot = written.rfind('.');
    const std::string stem = written.substr(0, dot), ext = dot == std::string::npos ? "" : written.substr(dot);
    return held.starts_with(stem + "(") && held.ends_with(")" + ext) && held.find("conflicted copy") != std::string::npos;
  };
  std::vector<std::string> lost, duplicated, renamed;
  Tree local, remote;
  auto settled = [&] {
    local = Local();
    remote = Remote();
    if (local != remote) return false;
    std::map<std::string, std::vector<std::string>> held;
    for (const auto& [p, m] : local) held[m].push_back(p);
    lost.clear();
    duplicated.clear();
    renamed.clear();
    for (const auto& [v, rel] : versions) {
      if (dropped.count(v)) continue;
      auto it = held.find(v);
      if (it == held.end()) {
        lost.push_back(rel + " " + v);
        continue;
      }
      if (it->second.size() > 1) duplicated.push_back(rel + " " + v);
      if (std::ranges::none_of(it->second, [&](const std::string& p) { return nameOf(p, rel); })) {
        renamed.push_back(rel + " as " + it->second.front());
      }
    }
    return lost.empty() && duplicated.empty() && renamed.empty();
  };
  const bool agreed = e2e::Eventually(settled, 300s);
  auto lines = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& l : v) out += "  " + l + "\n";
    return out;
  };
  std::cerr << "sync race soak: " << kills << " kills, " << versions.size() << " versions written, "
            << versions.size() - dropped.size() << " to keep, ";
  // The versions are counted only on sides that agree.
  if (local == remote) {
    std::cerr << lost.size() << " lost, " << duplicated.size() << " duplicated, " << renamed.size()
              << " under another name, " << local.size() << " files\n";
  } else {
    const std::string diff = e2e::Differences(local, remote);
    std::cerr << "not counted: " << std::count(diff.begin(), diff.end(), '\n') << " paths differ\n";
  }
  ASSERT_TRUE(agreed) << (local == remote ? "both sides agree" : "the sides differ") << "\nlost:\n"
                      << lines(lost) << "duplicated:\n"
                      << lines(duplicated) << "under another name:\n"
                      << lines(renamed) << "local against remote:\n"
                      << e2e::Differences(local, remote) << world_->DaemonLog()
                      << "\n--- qorsad's threads when the sides did not settle:\n"
                      << world_->DaemonThreads();
  EndsCleanly();
}

// A file whose name is not UTF-8 in the root: automatic sync goes on around it round after
// round, with no restart of qorsad, and the name never reaches the cloud. QORSA_BADNAME_SECONDS
// sets how long it runs (300 for the long run by hand).
// Sync paused by the user stays paused when qorsad starts again: nothing comes down until the
// user resumes it.
TEST_F(SyncBinaryTest, PausedSyncDoesNotStartWithTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(StartSyncing());
  auto starts = [&] {
    const std::string log = world_->DaemonLog();
    size_t n = 0;
    for (size_t at = log.find("sync: start"); at != std::string::npos; at = log.find("sync: start", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(e2e::Eventually([&] { return starts() >= 1; }, 60s)) << world_->DaemonLog();
  e2e::Outcome pause = world_->Cli({"config", "syncpaused", "true"});
  ASSERT_EQ(pause.Code, 0) << e2e::Show(pause);
  auto stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  const size_t before = starts();

  ASSERT_FALSE(world_->StartDaemon());
  RemoteAdd("while-paused.txt", "made while paused");
  auto paused = [&] { return world_->Cli({"status"}).Out.find("Mode      : paused") != std::string::npos; };
  EXPECT_TRUE(e2e::Eventually(paused, 60s)) << world_->Cli({"status"}).Out;
  // That no round starts while paused takes a real pause to show.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(starts(), before) << world_->DaemonLog();
  EXPECT_FALSE(fs::exists(root_ / "while-paused.txt")) << "sync ran while paused";

  e2e::Outcome resume = world_->Cli({"config", "syncpaused", "false"});
  ASSERT_EQ(resume.Code, 0) << e2e::Show(resume);
  EXPECT_TRUE(e2e::Eventually([&] { return e2e::Slurp((root_ / "while-paused.txt").string()) == "made while paused"; },
                              60s))
      << world_->DaemonLog();
  EXPECT_GT(starts(), before);
  EndsCleanly();
}

// A conflicted copy carries the account holder's name as the account's record gives it.
TEST_F(SyncBinaryTest, AConflictedCopyIsNamedAfterTheAccountHolder) {
  world_->Cloud().state().Update("alice", [](fakecloud::Account& a) { a.Customer.set_full_name("Alice Example"); });
  ASSERT_FALSE(world_->StartDaemon());
  Error err = world_->Login("alice", "alice-laptop");
  ASSERT_FALSE(err) << err.Message() << world_->DaemonLog();
  e2e::Spit((root_ / "a.txt").string(), "written here");
  RemoteAdd("a.txt", "written there");
  e2e::Outcome setup = world_->Cli({"sync", "setup", "--root", root_.string(), "--default-everything"});
  ASSERT_EQ(setup.Code, 0) << e2e::Show(setup) << world_->DaemonLog();
  e2e::Outcome trigger = world_->Cli({"sync", "trigger"});
  ASSERT_EQ(trigger.Code, 0) << e2e::Show(trigger) << world_->DaemonLog();
  std::vector<std::string> copies;
  for (const auto& [path, sum] : Local()) {
    if (path.find("conflicted copy") != std::string::npos) copies.push_back(path);
  }
  ASSERT_EQ(copies.size(), 1u) << e2e::Show(trigger);
  EXPECT_TRUE(copies[0].starts_with("a(Alice Example's conflicted copy ")) << copies[0];
}

TEST_F(SyncBinaryTest, ANameNotInUTF8NeverStopsAutomaticSync) {
  int seconds = 20;
  if (const char* v = std::getenv("QORSA_BADNAME_SECONDS")) seconds = std::max(1, std::atoi(v));
  const std::string bad = std::string("bad") + char(0xff) + ".txt";
  e2e::Spit((root_ / bad).string(), "a name that is not UTF-8");
  e2e::Spit((root_ / "good.txt").string(), "a good name");
  ASSERT_NO_FATAL_FAILURE(StartSyncing());
  ASSERT_TRUE(e2e::Eventually([&] { return Remote().contains("good.txt"); }, 60s)) << world_->DaemonLog();
  const pid_t pid = world_->DaemonPid();

  // Changes on both sides keep rounds coming, each of which meets the name again.
  int rounds = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    const std::string mine = "mine" + std::to_string(rounds) + ".txt", theirs = "theirs" + std::to_string(rounds) + ".txt";
    e2e::Spit((root_ / mine).string(), "local " + std::to_string(rounds));
    RemoteAdd(theirs, "remote " + std::to_string(rounds));
    ASSERT_TRUE(e2e::Eventually([&] { return Remote().contains(mine) && fs::exists(root_ / theirs); }, 60s))
        << "round " << rounds << " did not carry its changes\n" << world_->DaemonLog();
    ASSERT_TRUE(world_->DaemonRunning()) << world_->DaemonLog();
    ASSERT_EQ(world_->DaemonPid(), pid);
    ++rounds;
    // A quiet second between the changes, for the automatic rounds that come on their own.
    std::this_thread::sleep_for(1s);
  }
  const std::string log = world_->DaemonLog();
  const size_t starts = [&] {
    size_t n = 0;
    for (size_t at = log.find("Starting "); at != std::string::npos; at = log.find("Starting ", at + 1)) ++n;
    return n;
  }();
  std::cerr << "bad name: qorsad " << pid << " ran " << seconds << " s through " << rounds << " rounds of changes, "
            << starts << " start(s)\n";
  EXPECT_EQ(starts, 1u) << log;
  e2e::Outcome st = world_->Cli({"status", "-v"});
  EXPECT_NE(st.Out.find("/bad\\xff.txt => the name in path /bad\\xff.txt is not valid UTF-8"), std::string::npos)
      << e2e::Show(st);
  for (const auto& [p, m] : Remote()) EXPECT_EQ(p.find("bad"), std::string::npos) << p;
  EXPECT_TRUE(fs::exists(root_ / bad));
  EndsCleanly();
}

// A change log that no longer reads keeps sync from starting: the status says why instead of
// the last state of the run before.
TEST_F(SyncBinaryTest, ASyncThatCannotStartShowsWhyInsteadOfUpToDate) {
  ASSERT_NO_FATAL_FAILURE(StartSyncing());
  e2e::Spit((root_ / "a.txt").string(), "first");
  ASSERT_TRUE(e2e::Eventually([&] { return Remote().count("a.txt") == 1; }, 60s)) << world_->DaemonLog();
  auto stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped && *stopped == 0) << world_->DaemonLog();
  const fs::path log = fs::path(world_->DataDir()) / "sync" / "cl.sqlite";
  ASSERT_TRUE(fs::exists(log));
  fs::remove(log.string() + "-wal");
  fs::remove(log.string() + "-shm");
  e2e::Spit(log.string(), std::string(8192, 'x'));

  ASSERT_FALSE(world_->StartDaemon());
  auto told = [&] { return world_->DaemonLog().find("Error starting sync could not setup changelist") != std::string::npos; };
  ASSERT_TRUE(e2e::Eventually(told, 60s)) << world_->DaemonLog();
  e2e::Outcome st = world_->Cli({"status"});
  EXPECT_EQ(st.Code, 0) << e2e::Show(st);
  EXPECT_NE(st.Out.find("Sync has encountered a problem"), std::string::npos) << st.Out;
  EXPECT_NE(st.Out.find("could not setup changelist"), std::string::npos) << st.Out;
  EXPECT_EQ(st.Out.find("Up to date"), std::string::npos) << st.Out;
}

class SyncOutageTest : public SyncBinaryTest {
 protected:
  e2e::Options WorldOptions() override { return {.PersistCloud = true}; }
};

// The service goes away under a triggered sync: the round fails with its own cause, never as
// a daemon that cannot be reached, the status shows the problem instead of "Up to date", and
// once the service is back the next round carries the change up.
TEST_F(SyncOutageTest, ATriggeredRoundWithoutTheServiceFailsWithItsCause) {
  ASSERT_NO_FATAL_FAILURE(SetUpSync());
  e2e::Spit((root_ / "before.txt").string(), "before");
  e2e::Outcome first = world_->Cli({"sync", "trigger"});
  ASSERT_EQ(first.Code, 0) << e2e::Show(first) << world_->DaemonLog();

  world_->StopCloud();
  e2e::Spit((root_ / "away.txt").string(), "written while the service was away");
  e2e::Outcome failed = world_->Cli({"sync", "trigger"});
  EXPECT_EQ(failed.Code, 1) << e2e::Show(failed);
  EXPECT_NE(failed.Err.find("ERROR  Could not perform triggered sync: "), std::string::npos) << e2e::Show(failed);
  EXPECT_EQ(failed.Err.find("Could not connect to qorsad"), std::string::npos) << e2e::Show(failed);
  e2e::Outcome st = world_->Cli({"status"});
  EXPECT_EQ(st.Code, 0) << e2e::Show(st);
  EXPECT_NE(st.Out.find("Sync has encountered a problem"), std::string::npos) << st.Out;
  EXPECT_EQ(st.Out.find("Up to date"), std::string::npos) << st.Out;

  Error err = world_->StartCloud();
  ASSERT_FALSE(err) << err.Message();
  auto uploaded = [&] { return world_->Cli({"sync", "trigger"}).Code == 0 && Remote().count("away.txt") == 1; };
  EXPECT_TRUE(e2e::Eventually(uploaded, 60s)) << world_->DaemonLog();
  EXPECT_EQ(Remote(), (Tree{{"before.txt", md5::Checksum(std::string("before"))},
                            {"away.txt", md5::Checksum(std::string("written while the service was away"))}}));
}

}  // namespace sync_binary_test
}  // namespace
}  // namespace qorsa

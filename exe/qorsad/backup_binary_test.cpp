// Backups end to end: qorsa-cli add, scan, ignores and rem against the built qorsad, checked
// against the fake cloud's tree.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "exe/qorsad/daemon/db/db.h"
#include "exe/qorsad/daemon/model/model.h"
#include "pkg/crypto/md5/md5.h"
#include "pkg/proto/qorsad/qorsad.grpc.pb.h"
#include "pkg/rpcerror/rpcerror.h"
#include "tools/e2e/e2e.h"
#include "tools/e2e/rpc.h"
#include "tools/testsupport/whilemoving.h"
#include "tools/fakecloud/files.h"

namespace qorsa {
namespace {
namespace backup_binary_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string Md5Of(const std::string& content) {
  md5::Hash h;
  h.Update(content);
  return h.HexSum();
}

void Write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

class BackupBinaryTest : public ::testing::Test {
 protected:
  virtual e2e::Options WorldOptions() { return {}; }
  void SetUp() override {
    auto w = e2e::World::Start(WorldOptions());
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
    // The daemon refuses folders under /tmp, where the harness's home (and perhaps the clone)
    // is: the backed-up folder lives under /var/tmp instead.
    std::string tmpl = "/var/tmp/backup-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    dir_ = base_ / "Docs";
    fs::create_directories(dir_);
    Error err = world_->StartDaemon();
    ASSERT_FALSE(err) << err.Message();
    err = world_->Login("alice", "alice-laptop");
    ASSERT_FALSE(err) << err.Message() << world_->DaemonLog();
  }
  void TearDown() override {
    world_.reset();
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }

  // The live files of the remote backup named name ("/backup/<device>/<name>"), by path below
  // its root, with their MD5s.
  std::map<std::string, std::string> Remote(const std::string& name = "Docs") {
    std::map<std::string, std::string> out;
    world_->Cloud().files().WithTree("alice", [&](std::map<std::string, fakecloud::Entry>& t) {
      for (const auto& [path, e] : t) {
        std::string rest = BelowDevice(path);
        if (e.Folder || e.DeletedMs != 0 || !rest.starts_with(name + "/")) continue;
        out[rest.substr(name.size() + 1)] = e.Md5;
      }
    });
    return out;
  }
  // Whether the remote root folder of the backup is live.
  bool RemoteRootLive(const std::string& name = "Docs") {
    bool live = false;
    world_->Cloud().files().WithTree("alice", [&](std::map<std::string, fakecloud::Entry>& t) {
      for (const auto& [path, e] : t) {
        if (e.Folder && e.DeletedMs == 0 && BelowDevice(path) == name) live = true;
      }
    });
    return live;
  }
  static std::string BelowDevice(const std::string& path) {
    if (!path.starts_with("/backup/")) return "";
    const size_t slash = path.find('/', 8);
    return slash == std::string::npos ? "" : path.substr(slash + 1);
  }
  std::string Show(const std::map<std::string, std::string>& m) {
    std::ostringstream o;
    for (const auto& [k, v] : m) o << "  " << k << " " << v << "\n";
    return o.str();
  }
  // Waits until the remote copy is exactly want.
  void ExpectRemote(const std::map<std::string, std::string>& want, const std::string& step,
                    const std::string& name = "Docs") {
    std::map<std::string, std::string> got;
    bool ok = e2e::Eventually(
        [&] {
          got = Remote(name);
          return got == want;
        },
        60s);
    EXPECT_TRUE(ok) << step << ": remote holds\n" << Show(got) << "want\n" << Show(want) << world_->DaemonLog();
  }
  e2e::Outcome Cli(std::vector<std::string> args) { return world_->Cli(std::move(args)); }
  // The files of the backed-up folder that the daemon holds in error, as its status shows them;
  // empty when there are none.
  std::string FilesInError() {
    const e2e::Outcome o = Cli({"status", "--json", "--verbose"});
    const nlohmann::json status = nlohmann::json::parse(o.Out, nullptr, false);
    std::string out;
    std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& j) {
      if (j.is_object() && j.value("Path", "") == dir_.string()) {
        const nlohmann::json errors = j.value("Errors", nlohmann::json::object());
        if (errors.value("Files", int64_t{0}) > 0) out += j.value("ErrorFiles", nlohmann::json::array()).dump();
        return;
      }
      if (j.is_structured())
        for (const auto& v : j) walk(v);
    };
    walk(status);
    return out;
  }

  // The folder with a.txt ("first") added and backed up.
  void BackUpOneFile() {
    Write(dir_ / "a.txt", "first");
    e2e::Outcome o = Cli({"add", dir_.string()});
    ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
    ExpectRemote({{"a.txt", Md5Of("first")}}, "backup");
  }
  // Waits until the folder's status block reads "Up to date" and the root is found.
  void ExpectUpToDate() {
    e2e::Outcome o;
    EXPECT_TRUE(e2e::Eventually(
        [&] {
          o = Cli({"status"});
          const size_t at = o.Out.find(dir_.string());
          return o.Code == 0 && at != std::string::npos && o.Out.find("Up to date", at) != std::string::npos &&
                 o.Out.find("Root cannot be found") == std::string::npos;
        },
        60s))
        << o.Out << o.Err << world_->DaemonLog();
  }

  std::unique_ptr<e2e::World> world_;
  fs::path base_, dir_;
};

TEST_F(BackupBinaryTest, AddScanIgnoreAndRemove) {
  const std::map<std::string, std::string> files = {
      {"a.txt", "alpha\n"}, {"b.txt", "bravo bravo\n"}, {"sub/c.bin", std::string(70000, 'c')},
      {"sub/deeper/d.txt", "delta"}, {"empty.txt", ""}};
  std::map<std::string, std::string> want;
  for (const auto& [rel, content] : files) {
    Write(dir_ / rel, content);
    want[rel] = Md5Of(content);
  }

  // A system location is refused with the daemon's reason.
  e2e::Outcome o = Cli({"add", "/tmp"});
  EXPECT_NE(o.Code, 0) << o.Out << o.Err;
  EXPECT_NE((o.Out + o.Err).find("You cannot add [/tmp]"), std::string::npos) << o.Out << o.Err;

  o = Cli({"add", dir_.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
  ExpectRemote(want, "first backup");

  // status --json parses and names the folder.
  o = Cli({"status", "--json"});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err;
  nlohmann::json status = nlohmann::json::parse(o.Out, nullptr, false);
  ASSERT_FALSE(status.is_discarded()) << o.Out;
  EXPECT_NE(status.dump().find(dir_.string()), std::string::npos) << o.Out;

  // An edit and a deletion reach the cloud at the next scan.
  Write(dir_ / "a.txt", "alpha, edited\n");
  want["a.txt"] = Md5Of("alpha, edited\n");
  fs::remove(dir_ / "b.txt");
  want.erase("b.txt");
  // An edit that keeps the size shows only in the time.
  Write(dir_ / "sub/deeper/d.txt", "DELTA");
  fs::last_write_time(dir_ / "sub/deeper/d.txt", fs::last_write_time(dir_ / "sub/deeper/d.txt") + 10s);
  want["sub/deeper/d.txt"] = Md5Of("DELTA");
  o = Cli({"scan", dir_.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err;
  ExpectRemote(want, "edit and delete");

  // An ignore rule keeps new matching files back and removes the matching copies remotely at the
  // next scan; other new files still go up.
  o = Cli({"ignores", "add", "--pattern", "***", "--backup", dir_.string()});
  EXPECT_NE(o.Code, 0) << o.Out << o.Err;
  EXPECT_NE((o.Out + o.Err).find("*** patterns are not valid"), std::string::npos) << o.Out << o.Err;
  o = Cli({"ignores", "add", "--pattern", "**.log", "--backup", dir_.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
  Write(dir_ / "skip.log", "noise");
  Write(dir_ / "sub/skip.log", "more noise");
  Write(dir_ / "keep.txt", "kept");
  want["keep.txt"] = Md5Of("kept");
  o = Cli({"scan", dir_.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err;
  ExpectRemote(want, "ignore rule");
  o = Cli({"ignores", "list", "--backup", dir_.string()});
  EXPECT_EQ(o.Code, 0) << o.Out << o.Err;
  EXPECT_NE((o.Out + o.Err).find("**.log"), std::string::npos) << o.Out << o.Err;

  // The history lists the folder's runs.
  o = Cli({"backuphistory"});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err;
  EXPECT_NE(o.Out.find("Backup history for: " + dir_.string()), std::string::npos) << o.Out;
  EXPECT_NE(o.Out.find("Started:"), std::string::npos) << o.Out;

  // rem moves the remote copy to the trash through a background job that stays in progress for
  // a few polls; the fake deletes at once when the call does not offer to take a job.
  ASSERT_TRUE(RemoteRootLive());
  world_->Cloud().files().ScriptJobs({{.InProgressPolls = 3}});
  o = Cli({"rem", dir_.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
  // The daemon asks after the job and hears that it still runs, or the folder went without one.
  EXPECT_TRUE(e2e::Eventually(
      [&] {
        return world_->DaemonLog().find("still in progress for " + dir_.string()) != std::string::npos ||
               !RemoteRootLive();
      },
      60s))
      << world_->DaemonLog();
  EXPECT_TRUE(RemoteRootLive()) << "deleted without the background job";
  EXPECT_TRUE(e2e::Eventually([&] { return !RemoteRootLive(); }, 60s)) << world_->DaemonLog();
  EXPECT_TRUE(Remote().empty()) << Show(Remote());
  // Once the job has ended the folder is gone from the status as well.
  EXPECT_TRUE(e2e::Eventually(
      [&] {
        o = Cli({"status", "--json"});
        return o.Code == 0 && o.Out.find(dir_.string()) == std::string::npos;
      },
      60s))
      << o.Out << o.Err << world_->DaemonLog();
  // The local files are untouched.
  EXPECT_TRUE(fs::exists(dir_ / "a.txt"));
}

// A file whose uploads keep failing ends its queue in error, shown in the status and not as
// backed up; once the cloud takes uploads again, a scan asked for backs it up.
TEST_F(BackupBinaryTest, AFileWhoseUploadsFailIsShownInErrorUntilAScanUploadsIt) {
  Write(dir_ / "a.txt", "alpha\n");
  fakecloud::Fault refused;
  refused.FailNext = 1000;
  refused.Status = 400;
  refused.Body = R"({"code":400,"message":"refused"})";
  world_->Cloud().faults().Set("POST /upload/*", refused);
  e2e::Outcome o = Cli({"add", dir_.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err;
  std::string errors;
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        errors = FilesInError();
        return !errors.empty();
      },
      60s))
      << world_->DaemonLog();
  EXPECT_NE(errors.find((dir_ / "a.txt").string()), std::string::npos) << errors;
  EXPECT_TRUE(Remote().empty());

  world_->Cloud().faults().Clear();
  o = Cli({"scan", dir_.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err;
  ExpectRemote({{"a.txt", Md5Of("alpha\n")}}, "scan after the refusals");
  EXPECT_TRUE(e2e::Eventually([&] { return FilesInError().empty(); }, 60s)) << FilesInError();
}

// Two folders of the same name get remote copies of their own, and removing one leaves the
// other's files alone.
TEST_F(BackupBinaryTest, TwoFoldersOfOneNameKeepApart) {
  const fs::path other = base_ / "other" / "Docs";
  Write(dir_ / "a.txt", "first");
  Write(other / "z.txt", "second");
  e2e::Outcome o = Cli({"add", dir_.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
  ExpectRemote({{"a.txt", Md5Of("first")}}, "first folder");
  o = Cli({"add", other.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
  ExpectRemote({{"z.txt", Md5Of("second")}}, "second folder", "Docs (2)");
  EXPECT_EQ(Remote(), (std::map<std::string, std::string>{{"a.txt", Md5Of("first")}}));

  o = Cli({"rem", other.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
  EXPECT_TRUE(e2e::Eventually([&] { return !RemoteRootLive("Docs (2)"); }, 60s)) << world_->DaemonLog();
  EXPECT_TRUE(RemoteRootLive());
  EXPECT_EQ(Remote(), (std::map<std::string, std::string>{{"a.txt", Md5Of("first")}}));
  // The remaining folder still backs up.
  Write(dir_ / "b.txt", "later");
  o = Cli({"scan", dir_.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err;
  ExpectRemote({{"a.txt", Md5Of("first")}, {"b.txt", Md5Of("later")}}, "after the removal");
}

// Without a scan interval the file-system events of a backed-up folder start the scans.
TEST_F(BackupBinaryTest, ChangesAreSeenWithoutAScan) {
  e2e::Outcome o = Cli({"config", "scaninterval", "0s"});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err;
  Write(dir_ / "a.txt", "first");
  o = Cli({"add", dir_.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
  ExpectRemote({{"a.txt", Md5Of("first")}}, "backup");
  Write(dir_ / "new/w.txt", "watched");
  fs::remove(dir_ / "a.txt");
  ExpectRemote({{"new/w.txt", Md5Of("watched")}}, "watched change");
}

// A removal whose background job is still running when qorsad stops is finished by the next
// qorsad on the same data directory.
TEST_F(BackupBinaryTest, RemovalFinishesAfterARestart) {
  Write(dir_ / "a.txt", "first");
  e2e::Outcome o = Cli({"add", dir_.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
  ExpectRemote({{"a.txt", Md5Of("first")}}, "backup");

  world_->Cloud().files().ScriptJobs({{.InProgressPolls = 5}});  // outlasts a slow stop
  o = Cli({"rem", dir_.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
  auto stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(*stopped, 0) << world_->DaemonLog();
  ASSERT_TRUE(RemoteRootLive()) << "the job ended before the stop";

  Error err = world_->StartDaemon();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(e2e::Eventually([&] { return !RemoteRootLive(); }, 90s)) << world_->DaemonLog();
  EXPECT_TRUE(e2e::Eventually(
      [&] {
        o = Cli({"status", "--json"});
        return o.Code == 0 && o.Out.find(dir_.string()) == std::string::npos;
      },
      60s))
      << o.Out << o.Err << world_->DaemonLog();
}

// A failed removal job leaves the folder and its remote copy, says why in the status, and a
// second rem removes both.
TEST_F(BackupBinaryTest, AFailedRemovalJobKeepsTheBackupUntilTheNextRem) {
  Write(dir_ / "a.txt", "first");
  e2e::Outcome o = Cli({"add", dir_.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
  ExpectRemote({{"a.txt", Md5Of("first")}}, "backup");

  world_->Cloud().files().ScriptJobs({{.InProgressPolls = 1, .Fail = true}});
  o = Cli({"rem", dir_.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
  EXPECT_TRUE(e2e::Eventually(
      [&] {
        o = Cli({"status", "--json"});
        return o.Code == 0 && o.Out.find("background job") != std::string::npos;
      },
      60s))
      << o.Out << o.Err << world_->DaemonLog();
  EXPECT_NE(o.Out.find(dir_.string()), std::string::npos) << o.Out;
  EXPECT_TRUE(RemoteRootLive());
  EXPECT_EQ(Remote(), (std::map<std::string, std::string>{{"a.txt", Md5Of("first")}}));

  o = Cli({"rem", dir_.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
  EXPECT_TRUE(e2e::Eventually([&] { return !RemoteRootLive(); }, 60s)) << world_->DaemonLog();
  EXPECT_TRUE(e2e::Eventually(
      [&] {
        o = Cli({"status", "--json"});
        return o.Code == 0 && o.Out.find(dir_.string()) == std::string::npos;
      },
      60s))
      << o.Out << o.Err << world_->DaemonLog();
}

// A logout that keeps the local configuration keeps the backups: the same user's next login
// backs up what changed in the folder meanwhile, and the status says so.
TEST_F(BackupBinaryTest, BackupsGoOnAfterALogoutThatKeepsTheConfiguration) {
  ASSERT_NO_FATAL_FAILURE(BackUpOneFile());
  e2e::Outcome o;

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    o = world_->Cli({"logout", "--keeplocalconfig"}, "y\n");
    ASSERT_EQ(o.Code, 0) << o.Out << o.Err;
    Write(dir_ / ("while-out-" + std::to_string(round) + ".txt"), "written while logged out");
    o = world_->Cli({"login"}, "yes\n" + world_->LoginToken("alice") + "\nyes\n");
    ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
    ASSERT_NE(o.Out.find("Use local config"), std::string::npos) << o.Out;

    Write(dir_ / ("after-" + std::to_string(round) + ".txt"), "new");
    o = Cli({"scan", dir_.string()});
    ASSERT_EQ(o.Code, 0) << o.Out << o.Err;
    std::map<std::string, std::string> want{{"a.txt", Md5Of("first")}};
    for (int r = 1; r <= round; ++r) {
      want["while-out-" + std::to_string(r) + ".txt"] = Md5Of("written while logged out");
      want["after-" + std::to_string(r) + ".txt"] = Md5Of("new");
    }
    ExpectRemote(want, "after the login");
    ExpectUpToDate();
  }
}

// A folder that came in by a settings import carries the import's file-system identifier, not
// this system's: it is scanned and backed up all the same.
TEST_F(BackupBinaryTest, AnImportedFolderIsScanned) {
  ASSERT_NO_FATAL_FAILURE(BackUpOneFile());
  e2e::Outcome o;
  auto stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped && *stopped == 0) << world_->DaemonLog();
  {
    auto db = database::Database::Open(fsenv::Default(), localpath::NewFromAbsolute(world_->DataDir() + "/db"));
    ASSERT_TRUE(db) << db.error().Message();
    auto roots = (*db)->GetRoots();
    ASSERT_TRUE(roots && roots->size() == 1u);
    backupmodel::Root r = (*roots)[0];
    ASSERT_FALSE(r.FilesystemID.empty());
    r.FilesystemID = "only-linux-cares-about-this";
    ASSERT_FALSE((*db)->SaveRoot(r));
    ASSERT_FALSE((*db)->Close());
  }
  auto starts = [&] {
    const std::string log = world_->DaemonLog();
    size_t n = 0;
    for (size_t at = log.find("backup: start\n"); at != std::string::npos; at = log.find("backup: start\n", at + 1)) ++n;
    return n;
  };
  const size_t before = starts();
  Error err = world_->StartDaemon();
  ASSERT_FALSE(err) << err.Message();
  // The backups start once the logged-in start has reached the service; a scan before that
  // finds no scheduler.
  ASSERT_TRUE(e2e::Eventually([&] { return starts() > before; }, 60s)) << world_->DaemonLog();

  Write(dir_ / "b.txt", "second");
  o = Cli({"scan", dir_.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
  ExpectRemote({{"a.txt", Md5Of("first")}, {"b.txt", Md5Of("second")}}, "after the import");
  ExpectUpToDate();
}

// Scans and repairs name backed-up folders: the local API refuses a path outside every backup by
// name, and while qorsad is paused both are refused; a repair asked for one file repairs its
// whole folder.
TEST_F(BackupBinaryTest, ScansAndRepairsAreRefusedOutsideABackupAndWhilePaused) {
  ASSERT_NO_FATAL_FAILURE(BackUpOneFile());
  auto stub = api::Qorsa::NewStub(world_->Channel());
  auto scan = [&](bool repair, const std::string& path) {
    grpc::Status st;
    if (repair) {
      api::RepairRequest r;
      r.add_paths(path);
      api::RepairResponse res;
      st = stub->Repair(world_->Context().get(), r, &res);
    } else {
      api::ScanRequest r;
      r.add_paths(path);
      api::ScanResponse res;
      st = stub->Scan(world_->Context().get(), r, &res);
    }
    return st.ok() ? std::string() : rpcerror::FromError(rpcerror::FromStatus(st)).Message();
  };
  const std::string elsewhere = (base_ / "Elsewhere").string();
  fs::create_directories(elsewhere);
  EXPECT_NE(scan(false, elsewhere).find("cannot find backup for " + elsewhere), std::string::npos)
      << scan(false, elsewhere);
  EXPECT_NE(scan(true, elsewhere).find("cannot find backup for " + elsewhere), std::string::npos)
      << scan(true, elsewhere);

  e2e::Outcome o = Cli({"pause", "90m"});
  ASSERT_EQ(o.Code, 0) << e2e::Show(o);
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  for (const Case& c : std::vector<Case>{{{"scan"}, "can't queue scan while paused"},
                                         {{"scan", dir_.string()}, "can't queue scan while paused"},
                                         {{"scan", "--repair", dir_.string()}, "can't queue repair while paused"}}) {
    o = Cli(c.args);
    EXPECT_NE(o.Code, 0) << e2e::Show(o);
    EXPECT_NE((o.Out + o.Err).find(c.says), std::string::npos) << c.says << "\n" << e2e::Show(o);
  }
  EXPECT_NE(scan(false, elsewhere).find("can't queue scan while paused"), std::string::npos) << scan(false, elsewhere);
  o = Cli({"resume"});
  ASSERT_EQ(o.Code, 0) << e2e::Show(o);

  Write(dir_ / "sub/b.txt", "second");
  const std::string repaired = scan(true, (dir_ / "a.txt").string());
  ASSERT_EQ(repaired, "") << world_->DaemonLog();
  ExpectRemote({{"a.txt", Md5Of("first")}, {"sub/b.txt", Md5Of("second")}}, "after the repair");
  ExpectUpToDate();
}

// The local API counts the files and bytes below any folder, backed up or not, with no ignore
// rule of the backups applied, and reports the running totals up to the whole.
TEST_F(BackupBinaryTest, ATreeCountCoversTheWholeFolderWhatTheBackupsIgnore) {
  ASSERT_NO_FATAL_FAILURE(BackUpOneFile());
  e2e::Outcome o = Cli({"ignores", "add", "--pattern", "**.log", "--backup", dir_.string()});
  ASSERT_EQ(o.Code, 0) << e2e::Show(o);
  Write(dir_ / "a.log", "1");
  const fs::path other = base_ / "Other";
  Write(other / "one.txt", std::string(10, 'x'));
  Write(other / "sub/deep/two.bin", std::string(100, 'y'));
  Write(other / "sub/three.log", std::string(1000, 'z'));

  auto stub = api::Qorsa::NewStub(world_->Channel());
  auto count = [&](const fs::path& folder, std::vector<api::CountTreeResponse>* seen) {
    api::CountTreeRequest r;
    r.set_path(folder.string());
    auto ctx = world_->Context();
    auto reader = stub->CountTree(ctx.get(), r);
    api::CountTreeResponse m;
    while (reader->Read(&m)) seen->push_back(m);
    return reader->Finish();
  };
  struct Case {
    fs::path folder;
    int64_t files, bytes;
  };
  for (const Case& c : std::vector<Case>{{other, 3, 1110}, {dir_, 2, 6}}) {
    SCOPED_TRACE(c.folder.string());
    std::vector<api::CountTreeResponse> seen;
    grpc::Status st = count(c.folder, &seen);
    ASSERT_TRUE(st.ok()) << st.error_message() << world_->DaemonLog();
    ASSERT_FALSE(seen.empty());
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].found().files(), seen[i - 1].found().files());
    EXPECT_EQ(seen.back().found().files(), c.files);
    EXPECT_EQ(seen.back().found().bytes(), c.bytes);
  }
  EXPECT_NE(world_->DaemonLog().find("Started CountTree " + other.string()), std::string::npos);
  EXPECT_NE(world_->DaemonLog().find("Completed CountTree in"), std::string::npos);
}

// A manual proxy set with qorsa-cli carries the backup's traffic to the service, with its
// credentials.
TEST_F(BackupBinaryTest, ABackupGoesThroughTheManualProxy) {
  auto proxy = fakecloud::ConnectProxy::Start(world_->Cloud().pki(), "proxyuser", "secret");
  ASSERT_TRUE(proxy) << proxy.error().Message();
  e2e::Outcome o = Cli({"config", "proxy", "proxyuser:secret@127.0.0.1:" + std::to_string((*proxy)->Port())});
  ASSERT_EQ(o.Code, 0) << e2e::Show(o);
  ASSERT_NO_FATAL_FAILURE(BackUpOneFile());
  EXPECT_GT((*proxy)->Tunnels(), 0) << world_->DaemonLog();
  for (const std::string& a : (*proxy)->Authorizations()) EXPECT_EQ(a, "Basic cHJveHl1c2VyOnNlY3JldA==");
  o = Cli({"ls", "/"});
  EXPECT_EQ(o.Code, 0) << e2e::Show(o);
}

// An account that fills up holds the backup's new files back; once the service's customer
// record shows room again the backup goes on by itself and uploads them.
TEST_F(BackupBinaryTest, AFullAccountHoldsTheBackupUntilItHasRoomAgain) {
  ASSERT_NO_FATAL_FAILURE(BackUpOneFile());
  auto quota = [&](int64_t bytes) {
    world_->Cloud().state().Update("alice", [&](fakecloud::Account& a) { a.Customer.set_quota_bytes(bytes); });
    world_->Cloud().customerStreams().Change("alice");
  };
  quota(world_->Cloud().files().Usage("alice"));
  Write(dir_ / "b.txt", "does not fit");
  e2e::Outcome o = Cli({"scan", dir_.string()});
  ASSERT_EQ(o.Code, 0) << e2e::Show(o);
  ASSERT_TRUE(e2e::Eventually(
      [&] { return world_->DaemonLog().find("Account is now full") != std::string::npos; }, 60s))
      << world_->DaemonLog();
  EXPECT_EQ(Remote(), (std::map<std::string, std::string>{{"a.txt", Md5Of("first")}}));

  quota(0);  // the service's default: room to spare
  ASSERT_TRUE(e2e::Eventually(
      [&] { return world_->DaemonLog().find("Account is no longer full") != std::string::npos; }, 60s))
      << world_->DaemonLog();
  ExpectRemote({{"a.txt", Md5Of("first")}, {"b.txt", Md5Of("does not fit")}}, "with room again");
  ExpectUpToDate();
}

// One paused folder is skipped by a scan while the others go on; resumed, it is backed up
// again.
TEST_F(BackupBinaryTest, APausedFolderIsSkippedByAScanUntilItIsResumed) {
  ASSERT_NO_FATAL_FAILURE(BackUpOneFile());
  const fs::path other = base_ / "Other";
  Write(other / "o.txt", "other");
  e2e::Outcome o = Cli({"add", other.string()});
  ASSERT_EQ(o.Code, 0) << e2e::Show(o);
  ExpectRemote({{"o.txt", Md5Of("other")}}, "the other folder", "Other");

  o = Cli({"pause", "--backup", dir_.string()});
  ASSERT_EQ(o.Code, 0) << e2e::Show(o);
  Write(dir_ / "b.txt", "while paused");
  Write(other / "p.txt", "beside the paused one");
  o = Cli({"scan"});
  ASSERT_EQ(o.Code, 0) << e2e::Show(o);
  ExpectRemote({{"o.txt", Md5Of("other")}, {"p.txt", Md5Of("beside the paused one")}}, "the other folder goes on",
               "Other");
  EXPECT_TRUE(e2e::Eventually([&] {
    return world_->DaemonLog().find("Skipping scan of " + dir_.string() + " as it is paused") != std::string::npos;
  })) << world_->DaemonLog();
  EXPECT_EQ(Remote(), (std::map<std::string, std::string>{{"a.txt", Md5Of("first")}}));

  o = Cli({"resume", "--backup", dir_.string()});
  ASSERT_EQ(o.Code, 0) << e2e::Show(o);
  o = Cli({"scan", dir_.string()});
  ASSERT_EQ(o.Code, 0) << e2e::Show(o);
  ExpectRemote({{"a.txt", Md5Of("first")}, {"b.txt", Md5Of("while paused")}}, "resumed");
  ExpectUpToDate();
}

// Hidden files, once the user has them ignored, leave the remote copy at the full scan that the
// switch starts in the backups, with no scan asked; switched back, they return.
TEST_F(BackupBinaryTest, IgnoringHiddenFilesRescansTheBackupsByThemselves) {
  Write(dir_ / "a.txt", "first");
  Write(dir_ / ".hidden.txt", "hidden");
  e2e::Outcome o = Cli({"add", dir_.string()});
  ASSERT_EQ(o.Code, 0) << e2e::Show(o) << world_->DaemonLog();
  const std::map<std::string, std::string> all = {{"a.txt", Md5Of("first")}, {".hidden.txt", Md5Of("hidden")}};
  ExpectRemote(all, "backup");

  o = Cli({"config", "ignorehiddenfiles", "true"});
  ASSERT_EQ(o.Code, 0) << e2e::Show(o);
  ExpectRemote({{"a.txt", Md5Of("first")}}, "hidden files ignored");
  o = Cli({"config", "ignorehiddenfiles", "false"});
  ASSERT_EQ(o.Code, 0) << e2e::Show(o);
  ExpectRemote(all, "hidden files back");
  ExpectUpToDate();
}

// A backed-up folder moved on the disk and relocated through the local API: its copy in the
// backup area takes the new name with what was uploaded, nothing is uploaded again, and the
// backup goes on under the new path. What cannot be relocated is refused before anything changes.
TEST_F(BackupBinaryTest, ARelocatedFolderKeepsItsUploadedCopyUnderItsNewName) {
  ASSERT_NO_FATAL_FAILURE(BackUpOneFile());
  auto stub = api::Qorsa::NewStub(world_->Channel());
  auto relocate = [&](const std::string& from, const std::string& to) {
    api::RelocateBackupRequest r;
    r.set_from(from);
    r.set_to(to);
    api::RelocateBackupResponse res;
    grpc::Status st = stub->RelocateBackup(world_->Context().get(), r, &res);
    return st.ok() ? std::string() : rpcerror::FromError(rpcerror::FromStatus(st)).Message();
  };
  const fs::path moved = base_ / "Pictures";
  struct Refused {
    std::string from, to, says;
  };
  for (const Refused& c : std::vector<Refused>{
           {dir_.string(), moved.string(), "The new path does not exist: " + moved.string()},
           {dir_.string(), dir_.string() + "/", "cannot relocate. Destination and Source are equal"},
           {(base_ / "Other").string(), dir_.string(), "no such backup: " + (base_ / "Other").string()}}) {
    EXPECT_NE(relocate(c.from, c.to).find(c.says), std::string::npos) << c.from << " => " << c.to;
  }
  ExpectRemote({{"a.txt", Md5Of("first")}}, "after the refusals");

  fs::rename(dir_, moved);
  const std::string said = relocate(dir_.string(), moved.string());
  ASSERT_EQ(said, "") << world_->DaemonLog();
  ExpectRemote({{"a.txt", Md5Of("first")}}, "renamed", "Pictures");
  EXPECT_FALSE(RemoteRootLive("Docs"));
  ASSERT_TRUE(e2e::Eventually(
      [&] { return world_->DaemonLog().find("backup: relocate completed") != std::string::npos; }, 60s))
      << world_->DaemonLog();

  dir_ = moved;
  Write(dir_ / "b.txt", "after the move");
  e2e::Outcome o = Cli({"scan", dir_.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
  ExpectRemote({{"a.txt", Md5Of("first")}, {"b.txt", Md5Of("after the move")}}, "after a scan", "Pictures");
  ExpectUpToDate();
  const std::string log = world_->DaemonLog();
  size_t uploads = 0;
  for (size_t at = log.find("backup: uploaded /a.txt "); at != std::string::npos;
       at = log.find("backup: uploaded /a.txt ", at + 1))
    ++uploads;
  EXPECT_EQ(uploads, 1u) << log;
}

// The fake keeps what it holds across its own restart, so that it comes back as the same service.
class BackupOutageTest : public BackupBinaryTest {
 protected:
  e2e::Options WorldOptions() override { return {.PersistCloud = true}; }
};

// The service goes away while a folder is backed up by its file-system events and comes back:
// the backups stop while it is away and go on when it is back, and what changed in the folder
// meanwhile, unseen by the stopped watch, reaches it.
TEST_F(BackupOutageTest, BackupsStopWhileTheServiceIsAwayAndGoOnWhenItIsBack) {
  e2e::Outcome o = Cli({"config", "scaninterval", "0s"});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err;
  ASSERT_NO_FATAL_FAILURE(BackUpOneFile());
  world_->StopCloud();
  EXPECT_TRUE(e2e::Eventually(
      [&] { return world_->DaemonLog().find("backup: disconnect complete") != std::string::npos; }, 60s))
      << world_->DaemonLog();
  Write(dir_ / "while-away.txt", "written while the service was away");

  Error err = world_->StartCloud();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(e2e::Eventually(
      [&] { return world_->DaemonLog().find("backup: reconnected") != std::string::npos; }, 60s))
      << world_->DaemonLog();
  ExpectRemote({{"a.txt", Md5Of("first")}, {"while-away.txt", Md5Of("written while the service was away")}},
               "after the service came back");
  ExpectUpToDate();
}

// The service goes away while a file is on its way up: the lost connection stops the folder's
// work, so the folder does not read as up to date while it waits for the service, and the file
// goes up once the service is back.
TEST_F(BackupOutageTest, AFolderWhoseUploadTheOutageStoppedIsNotUpToDateUntilTheServiceIsBack) {
  ASSERT_NO_FATAL_FAILURE(BackUpOneFile());
  e2e::Outcome o = Cli({"config", "uploadrate", "100k"});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err;
  // About half a minute at that rate.
  const std::string big(3 << 20, 'b');
  Write(dir_ / "big.bin", big);
  o = Cli({"scan", dir_.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        o = Cli({"status"});
        return o.Out.find("Transferring - 1 files") != std::string::npos;
      },
      60s))
      << o.Out << o.Err << world_->DaemonLog();
  world_->StopCloud();
  ASSERT_TRUE(e2e::Eventually(
      [&] { return world_->DaemonLog().find("backup: disconnect complete") != std::string::npos; }, 60s))
      << world_->DaemonLog();
  o = Cli({"status"});
  const size_t at = o.Out.find(dir_.string());
  ASSERT_NE(at, std::string::npos) << o.Out << o.Err;
  EXPECT_NE(o.Out.find("Waiting for scan to start", at), std::string::npos) << o.Out;
  EXPECT_EQ(o.Out.find("Up to date", at), std::string::npos) << "the upload under way was stopped:\n" << o.Out;

  o = Cli({"config", "uploadrate", "0"});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err;
  Error err = world_->StartCloud();
  ASSERT_FALSE(err) << err.Message();
  ExpectRemote({{"a.txt", Md5Of("first")}, {"big.bin", Md5Of(big)}}, "after the service came back");
  ExpectUpToDate();
}

// The account deleted this device while qorsad was stopped: the next start says why it backs
// nothing up and starts no backup, and a changed file stays local.
TEST_F(BackupBinaryTest, NoBackupStartsOnADeviceTheAccountDeleted) {
  ASSERT_NO_FATAL_FAILURE(BackUpOneFile());
  auto stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped && *stopped == 0) << world_->DaemonLog();
  world_->Cloud().state().Update("alice", [](fakecloud::Account& a) { a.Devices.clear(); });
  Write(dir_ / "b.txt", "while stopped");

  Error err = world_->StartDaemon();
  ASSERT_FALSE(err) << err.Message();
  auto thisRun = [&] {
    const std::string log = world_->DaemonLog();
    return log.substr(log.rfind("qorsad.init\n") == std::string::npos ? 0 : log.rfind("qorsad.init\n"));
  };
  ASSERT_TRUE(e2e::Eventually(
      [&] { return thisRun().find("WARNING : cannot start backups due to error:") != std::string::npos; }, 60s))
      << world_->DaemonLog();
  EXPECT_NE(thisRun().find("does not exist remotely"), std::string::npos) << thisRun();
  EXPECT_EQ(thisRun().find("backup: start"), std::string::npos) << thisRun();
  // That the changed file never goes up takes a real pause to show.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Remote(), (std::map<std::string, std::string>{{"a.txt", Md5Of("first")}}));
}

// What the backup engine's log says of uploads: "backup: uploaded <path> <size> <md5>" when a
// file's upload finished, "backup: recorded <path> <size> <md5>" once the backup store holds it;
// paths are below the root ("/d0/f1.bin"), kept here without the leading "/".
struct UploadLog {
  std::map<std::string, std::pair<int64_t, std::string>> Recorded;  // path -> size, MD5
  int Uploads = 0;
  // Uploads of a file the store already held with that size and MD5, by path and log line.
  std::vector<std::string> Again;
  // The run ("pid:<n>", as each line begins) that logged a file's last upload, by path.
  std::map<std::string, std::string> LastUploadRun;
};

UploadLog ReadUploadLog(std::string_view log) {
  UploadLog out;
  int number = 0;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string_view::npos) end = log.size();
    std::string_view line = log.substr(at, end - at);
    at = end + 1;
    ++number;
    const std::string run = line.starts_with("pid:") ? std::string(line.substr(0, line.find(' '))) : "";
    bool uploaded = false;
    size_t mark = line.find("backup: uploaded ");
    if (mark != std::string_view::npos) {
      uploaded = true;
      line.remove_prefix(mark + std::string_view("backup: uploaded ").size());
    } else if (mark = line.find("backup: recorded "); mark != std::string_view::npos) {
      line.remove_prefix(mark + std::string_view("backup: recorded ").size());
    } else {
      continue;
    }
    // Taken from the right: a path may hold blanks.
    const size_t md5At = line.rfind(' ');
    if (md5At == std::string_view::npos || md5At == 0) continue;
    const size_t sizeAt = line.rfind(' ', md5At - 1);
    if (sizeAt == std::string_view::npos) continue;
    std::string_view name = line.substr(0, sizeAt);
    if (name.starts_with('/')) name.remove_prefix(1);
    const std::string path(name);
    const std::string md5(line.substr(md5At + 1));
    int64_t size = -1;
    try {
      size = std::stoll(std::string(line.substr(sizeAt + 1, md5At - sizeAt - 1)));
    } catch (const std::exception&) {
      continue;
    }
    if (!uploaded) {
      out.Recorded[path] = {size, md5};
      continue;
    }
    ++out.Uploads;
    out.LastUploadRun[path] = run;
    auto it = out.Recorded.find(path);
    if (it != out.Recorded.end() && it->second == std::make_pair(size, md5)) {
      out.Again.push_back(path + " (line " + std::to_string(number) + ")");
    }
  }
  return out;
}

TEST(UploadLogTest, FindsAFileUploadedAgainAfterItWasRecorded) {
  const std::string md5a = "0cc175b9c0f1b6a831c399e269772661", md5b = "92eb5ffee6ae2fec3ad71c777531578f";
  struct Case {
    std::string name, log;
    std::vector<std::string> again;
  } cases[] = {
      {"recorded, then uploaded again by the next run",
       "2026/12/15 18:00:00 backup: uploaded /d0/f1.bin 10 " + md5a + "\n" +
           "2026/12/15 18:00:01 backup: recorded /d0/f1.bin 10 " + md5a + "\n" + "[7] creating logger @ /x\n" +
           "2026/12/15 18:00:05 backup: uploaded /d0/f1.bin 10 " + md5a + "\n",
       {"d0/f1.bin (line 4)"}},
      {"killed before the record: the second upload is due",
       "backup: uploaded d0/f1.bin 10 " + md5a + "\n" + "backup: uploaded d0/f1.bin 10 " + md5a + "\n" +
           "backup: recorded d0/f1.bin 10 " + md5a + "\n",
       {}},
      {"changed after the record: a new upload is due",
       "backup: uploaded a.txt 1 " + md5a + "\nbackup: recorded a.txt 1 " + md5a + "\nbackup: uploaded a.txt 1 " +
           md5b + "\nbackup: recorded a.txt 1 " + md5b + "\nbackup: uploaded a.txt 1 " + md5b,
       {"a.txt (line 5)"}},
      {"another file's record does not count",
       "backup: uploaded a.txt 1 " + md5a + "\nbackup: recorded b.txt 1 " + md5a + "\nbackup: uploaded a.txt 1 " + md5a,
       {}},
      {"a path with blanks",
       "backup: recorded my dir/a b.txt 3 " + md5a + "\nbackup: uploaded my dir/a b.txt 3 " + md5a,
       {"my dir/a b.txt (line 2)"}},
      {"no upload lines", "backup: running FullScan\nDeleted /backup/x\n", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadUploadLog(c.log).Again, c.again) << c.name;
  }
  const UploadLog read = ReadUploadLog(cases[0].log);
  EXPECT_EQ(read.Uploads, 2);
  EXPECT_EQ(read.Recorded.at("d0/f1.bin"), std::make_pair(int64_t{10}, md5a));
  const UploadLog runs = ReadUploadLog("pid:7 2026/12/15 18:00:00 backup: uploaded a.txt 1 " + md5a +
                                       "\npid:7 2026/12/15 18:00:00 backup: uploaded b.txt 1 " + md5a +
                                       "\npid:9 2026/12/15 18:00:05 backup: uploaded a.txt 1 " + md5a + "\n");
  EXPECT_EQ(runs.LastUploadRun, (std::map<std::string, std::string>{{"a.txt", "pid:9"}, {"b.txt", "pid:7"}}));
}

// Relative path -> size and MD5 of every regular file below root.
std::map<std::string, std::pair<int64_t, std::string>> LocalTree(const fs::path& root) {
  std::map<std::string, std::pair<int64_t, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out[fs::relative(e.path(), root).string()] = {int64_t(content.size()), Md5Of(content)};
  }
  return out;
}

// qorsad killed with SIGKILL at random moments while a 2,000-file folder is backed up, and
// started again each time: at the end the cloud holds the folder exactly, no file was uploaded
// again after the store had recorded it, the stores open, and no temporary file is left
// behind. QORSA_SOAK_KILLS sets the number of kills for longer runs.
TEST_F(BackupBinaryTest, KilledAtRandomMomentsTheBackupEndsEqualToTheFolder) {
  int kills = 5;
  if (const char* k = std::getenv("QORSA_SOAK_KILLS")) kills = std::max(1, std::atoi(k));
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 50; ++f) {
      const std::string rel = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".bin";
      std::string content = rel + ":";
      content.resize(64 + rng() % 4000, static_cast<char>('a' + rng() % 26));
      Write(dir_ / rel, content);
    }
  }
  const auto want = LocalTree(dir_);
  ASSERT_EQ(want.size(), 2000u);
  e2e::Outcome added = Cli({"add", dir_.string()});
  ASSERT_EQ(added.Code, 0) << added.Out << added.Err;

  const std::string logPath = world_->DataDir() + "/qorsabackup.log";
  auto logged = [&](std::string_view what) {
    std::ifstream in(logPath, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  std::set<std::string> killed;  // the runs, as the log names them
  for (int k = 0; k < kills; ++k) {
    // Each kill lands while files go up, after a random number of them, so that some runs end
    // before their first record is stored and some after.
    const size_t until = logged("backup: uploaded ") + 1 + rng() % 150;
    (void)e2e::Eventually(
        [&] { return logged("backup: uploaded ") >= until || logged("backup: recorded ") >= want.size(); }, 60s);
    // A random real moment later still, so that kills also land between the log's lines.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1000));
    killed.insert("pid:" + std::to_string(world_->DaemonPid()));
    world_->KillDaemon();
    Error err = world_->StartDaemon();
    ASSERT_FALSE(err) << "start after kill " << k + 1 << ": " << err.Message();
  }

  // The cloud's live files below the backup's root: path -> size, MD5.
  auto remote = [&] {
    std::map<std::string, std::pair<int64_t, std::string>> out;
    world_->Cloud().files().WithTree("alice", [&](std::map<std::string, fakecloud::Entry>& t) {
      for (const auto& [path, e] : t) {
        std::string rest = BelowDevice(path);
        if (e.Folder || e.DeletedMs != 0 || !rest.starts_with("Docs/")) continue;
        out[rest.substr(5)] = {e.Size, e.Md5};
      }
    });
    return out;
  };
  // Waits until done holds, however long the backup takes while its log moves on; false once the
  // engine has logged nothing new for a minute.
  auto waitWhileMoving = [&](const std::function<bool()>& done) {
    return testsupport::WhileMoving<size_t>([&] { return logged("backup: "); },
                                            [&](const size_t&) { return done(); }, 100ms);
  };
  // The restart's own scan may still be running; one asked for is merged into it.
  (void)Cli({"scan", dir_.string()});
  // The cloud's tree is read once at the start and then only after a queue has ended, when
  // uploads have finished: reading it takes the fake's lock, which every upload waits for. A
  // queue that ends with files in error is followed by no scan of the daemon's own before the
  // interval has passed; as a user would, the test then shows the errors and asks for one.
  std::map<std::string, std::pair<int64_t, std::string>> got;
  size_t queuesSeen = SIZE_MAX;
  const bool equal = waitWhileMoving([&] {
    const size_t queues = logged("backup: queue for ");
    if (queues == queuesSeen) return false;
    queuesSeen = queues;
    got = remote();
    if (got == want) return true;
    if (const std::string errors = FilesInError(); !errors.empty()) {
      std::cerr << "a queue ended with files in error; scanning again:\n" << errors << "\n";
      (void)Cli({"scan", dir_.string()});
    }
    return false;
  });
  ASSERT_TRUE(equal) << "no headway for a minute: " << got.size() << " of " << want.size()
                     << " files in the cloud\n" << world_->DaemonLog();
  // The cloud can hold every file while the running scan is still storing its records. A scan
  // asked for now ends with or after that one, so its end shows that the store is complete.
  const size_t scansBefore = logged(". Found ");
  e2e::Outcome rescan = Cli({"scan", dir_.string()});
  ASSERT_EQ(rescan.Code, 0) << rescan.Out << rescan.Err;
  ASSERT_TRUE(waitWhileMoving([&] { return logged(". Found ") > scansBefore; }))
      << "no headway for a minute\n" << world_->DaemonLog();

  // Every store opens again after the kills, and the daemon stops cleanly.
  auto stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(*stopped, 0) << world_->DaemonLog();
  Error err = world_->StartDaemon();
  ASSERT_FALSE(err) << err.Message();
  e2e::Outcome st = Cli({"status"});
  EXPECT_EQ(st.Code, 0) << st.Out << st.Err;
  stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(*stopped, 0) << world_->DaemonLog();

  // The backup store records every file as uploaded, with the cloud's checksum.
  {
    auto db = database::Database::Open(fsenv::Default(), localpath::NewFromAbsolute(world_->DataDir() + "/db"));
    ASSERT_TRUE(db) << db.error().Message();
    auto roots = (*db)->GetRoots();
    ASSERT_TRUE(roots) << roots.error().Message();
    ASSERT_EQ(roots->size(), 1u);
    const backupmodel::Root root = roots->front();
    size_t stored = 0;
    for (int d = 0; d < 40; ++d) {
      const std::string folder = "d" + std::to_string(d);
      auto rec = (*db)->GetFolder(root.DatabaseID(), localpath::NewFromAbsolute((dir_ / folder).string()));
      ASSERT_TRUE(rec) << rec.error().Message();
      ASSERT_TRUE(rec->has_value()) << folder;
      for (const auto& f : (*rec)->Files) {
        const std::string rel = folder + "/" + f->Name;
        ASSERT_TRUE(want.contains(rel)) << rel;
        EXPECT_EQ(f->State, backupmodel::kStateCompleted) << rel;
        EXPECT_EQ(f->Checksum, want.at(rel).second) << rel;
        ++stored;
      }
    }
    EXPECT_EQ(stored, want.size());
    EXPECT_FALSE((*db)->Close());
  }

  // The log of all the runs: the files recorded with their sizes and MD5s, and none uploaded
  // again after that.
  std::ifstream logFile(world_->DataDir() + "/qorsabackup.log", std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  const UploadLog uploads = ReadUploadLog(log);
  EXPECT_TRUE(uploads.Again.empty()) << uploads.Again.size() << " uploads after the record, first "
                                     << uploads.Again.front();
  size_t mismatched = 0;
  for (const auto& [rel, entry] : uploads.Recorded) {
    auto it = want.find(rel);
    if (it == want.end() || it->second != entry) ++mismatched;
  }
  EXPECT_EQ(mismatched, 0u);
  // Records are committed in groups of folders and logged after each commit: a kill between the
  // two loses a whole group's lines, and only a kill does. A file the log shows no record of was
  // last uploaded by a run that was killed.
  for (const auto& [rel, entry] : want) {
    if (uploads.Recorded.contains(rel)) continue;
    auto run = uploads.LastUploadRun.find(rel);
    ASSERT_NE(run, uploads.LastUploadRun.end()) << rel << " was never uploaded";
    EXPECT_TRUE(killed.contains(run->second)) << rel << " was last uploaded by " << run->second
                                              << ", which was not killed, and its record was never logged";
  }
  EXPECT_GE(uploads.Uploads, int(uploads.Recorded.size()));
  std::cerr << "soak: " << kills << " kills, " << uploads.Uploads << " uploads of " << want.size() << " files\n";

  // Nothing temporary stays in the folder or the data directory.
  EXPECT_EQ(LocalTree(dir_), want);
  for (const auto& e : fs::recursive_directory_iterator(world_->DataDir())) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".tmp") || name.ends_with(".partial") || name.find("diskqueue") != std::string::npos)
        << e.path();
  }
}

// One folder paused stays as it is at the service, through a restart, until it is resumed; a
// second pause or resume, and a path that is no backup, are refused by name.
TEST_F(BackupBinaryTest, APausedFolderWaitsForItsResume) {
  e2e::Outcome o = Cli({"config", "scaninterval", "0s"});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err;
  ASSERT_NO_FATAL_FAILURE(BackUpOneFile());
  o = Cli({"pause", "--backup", dir_.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
  o = Cli({"pause", "--backup", dir_.string()});
  EXPECT_NE(o.Code, 0);
  EXPECT_NE((o.Out + o.Err).find("backup " + dir_.string() + " already paused"), std::string::npos) << o.Out << o.Err;
  Write(dir_ / "b.txt", "while paused");
  auto stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  ASSERT_FALSE(world_->StartDaemon());
  // Not even a scan asked for takes the paused folder's change; an unpaused folder's would have
  // reached the service by now.
  (void)Cli({"scan", dir_.string()});
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Remote(), (std::map<std::string, std::string>{{"a.txt", Md5Of("first")}})) << world_->DaemonLog();

  o = Cli({"resume", "--backup", dir_.string()});
  ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
  ExpectRemote({{"a.txt", Md5Of("first")}, {"b.txt", Md5Of("while paused")}}, "resumed");
  o = Cli({"resume", "--backup", dir_.string()});
  EXPECT_NE(o.Code, 0);
  EXPECT_NE((o.Out + o.Err).find("backup " + dir_.string() + " already running"), std::string::npos) << o.Out << o.Err;
}

// A front end that moved a backed-up folder tells the daemon where it went: the backup goes on
// from the new place under its old name; a new place that is not there is refused by name.
TEST_F(BackupBinaryTest, ARelocatedFolderIsBackedUpFromItsNewPlace) {
  ASSERT_NO_FATAL_FAILURE(BackUpOneFile());
  const fs::path moved = base_ / "elsewhere" / dir_.filename();
  fs::create_directories(moved.parent_path());
  auto stub = api::Qorsa::NewStub(world_->Channel());
  api::RelocateBackupRequest req;
  req.set_from(dir_.string());
  req.set_to((base_ / "absent").string());
  api::RelocateBackupResponse resp;
  grpc::Status st = stub->RelocateBackup(world_->Context().get(), req, &resp);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.error_message().find("The new path does not exist: " + (base_ / "absent").string()), std::string::npos)
      << st.error_message();

  fs::rename(dir_, moved);
  req.set_to(moved.string());
  st = stub->RelocateBackup(world_->Context().get(), req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message() << world_->DaemonLog();
  Write(moved / "b.txt", "after the move");
  e2e::Outcome o = Cli({"scan", moved.string()});
  EXPECT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
  ExpectRemote({{"a.txt", Md5Of("first")}, {"b.txt", Md5Of("after the move")}}, "relocated",
               dir_.filename().string());
  o = Cli({"status"});
  EXPECT_NE(o.Out.find(moved.string()), std::string::npos) << o.Out;
}

}  // namespace backup_binary_test
}  // namespace
}  // namespace qorsa

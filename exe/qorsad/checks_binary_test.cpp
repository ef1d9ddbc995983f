// The missing-file check and the device check end to end: the built qorsad and qorsa-cli against
// the fake cloud, which announces lost content on its push websocket and orders device checks.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "pkg/crypto/md5/md5.h"
#include "tools/e2e/e2e.h"
#include "tools/fakecloud/files.h"

namespace qorsa {
namespace {
namespace checks_binary_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ChecksBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = e2e::World::Start();
    ASSERT_TRUE(w) << w.error().Message();
    world_ = std::move(*w);
    ASSERT_FALSE(local_.Path().empty());
    base_ = local_.Path();
    Error err = world_->StartDaemon();
    ASSERT_FALSE(err) << err.Message();
    err = world_->Login("alice", "alice-laptop");
    ASSERT_FALSE(err) << err.Message() << world_->DaemonLog();
  }
  void TearDown() override { world_.reset(); }

  // Whether the live remote file below the device's backups ends with suffix and has md5.
  bool RemoteHas(const std::string& suffix, const std::string& md5) {
    bool found = false;
    world_->Cloud().files().WithTree("alice", [&](std::map<std::string, fakecloud::Entry>& t) {
      for (const auto& [path, e] : t) {
        if (!e.Folder && e.DeletedMs == 0 && path.starts_with("/backup/") && path.ends_with(suffix) && e.Md5 == md5) {
          found = true;
        }
      }
    });
    return found;
  }
  // Adds the folder as a backup and waits until the file is uploaded.
  void BackUp(const fs::path& folder, const std::string& file, const std::string& content) {
    e2e::Spit((folder / file).string(), content);
    e2e::Outcome o = world_->Cli({"add", folder.string()});
    ASSERT_EQ(o.Code, 0) << o.Out << o.Err << world_->DaemonLog();
    ASSERT_TRUE(e2e::Eventually([&] { return RemoteHas("/" + folder.filename().string() + "/" + file, md5::Checksum(content)); },
                                60s))
        << world_->DaemonLog();
  }

  e2e::LocalFolder local_;
  std::unique_ptr<e2e::World> world_;
  fs::path base_;
};

TEST_F(ChecksBinaryTest, ContentTheServiceLostIsUploadedAgain) {
  const std::string content = "the content the service lost\n";
  const std::string sum = md5::Checksum(content);
  BackUp(base_ / "Docs", "lost.txt", content);
  ASSERT_TRUE(world_->Cloud().push().WaitOpen("alice", 1, 30s)) << world_->DaemonLog();

  const std::string unknown = md5::Checksum("nothing here has this");
  world_->Cloud().files().ReportChecksumsMissing("alice", {sum, unknown});
  ASSERT_TRUE(e2e::Eventually([&] { return !world_->Cloud().files().MissingChecksumsReports("alice").empty(); }, 60s))
      << world_->DaemonLog();
  auto reuploads = world_->Cloud().files().Reuploads("alice");
  ASSERT_EQ(reuploads.size(), 1u) << world_->DaemonLog();
  EXPECT_EQ(reuploads[0].Md5, sum);
  EXPECT_EQ(reuploads[0].Content, content);
  const fakecloud::MissingChecksumsReport report = world_->Cloud().files().MissingChecksumsReports("alice")[0];
  EXPECT_EQ(report.LookedFor, 2);
  EXPECT_EQ(report.Found, 1);
  EXPECT_FALSE(report.DeviceId.empty());
  // The checksum nobody has was looked for in every store: the sync store, not set up, failed.
  EXPECT_NE(std::find(report.Errors.begin(), report.Errors.end(), "syncapp: not setup"), report.Errors.end())
      << testing::PrintToString(report.Errors);

  // The unknown checksum is no longer under way once its search ended: announced again, it is
  // looked for again.
  world_->Cloud().files().ReportChecksumsMissing("alice", {unknown});
  EXPECT_TRUE(e2e::Eventually([&] { return world_->Cloud().files().MissingChecksumsReports("alice").size() == 2; }, 60s))
      << world_->DaemonLog();
  EXPECT_EQ(world_->Cloud().files().Reuploads("alice").size(), 1u);
}

TEST_F(ChecksBinaryTest, ADeviceCheckOfTwoFoldersIsReportedOnceBothAreScanned) {
  const fs::path a = base_ / "Alpha", b = base_ / "Beta";
  BackUp(a, "a.txt", "alpha");
  BackUp(b, "b.txt", "bravo, twice as long");

  // The order is taken when the backups start: at the next start of the daemon.
  world_->Cloud().files().SetDeviceCheck("alice", "check-e2e", 1);
  auto stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  Error err = world_->StartDaemon();
  ASSERT_FALSE(err) << err.Message();

  ASSERT_TRUE(e2e::Eventually([&] { return !world_->Cloud().files().DeviceCheckResults("alice").empty(); }, 120s))
      << world_->DaemonLog();
  const auto results = world_->Cloud().files().DeviceCheckResults("alice");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Id, "check-e2e");
  ASSERT_EQ(results[0].Folders.size(), 2u) << world_->DaemonLog();
  EXPECT_TRUE(results[0].Folders.contains(a.string()));
  EXPECT_TRUE(results[0].Folders.contains(b.string()));
  // The daemon forgets the check once the service has taken its report.
  EXPECT_TRUE(e2e::Eventually([&] { return !fs::exists(world_->DataDir() + "/device_state_check"); }, 30s));

  // Done: another start takes no check and sends nothing.
  stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  err = world_->StartDaemon();
  ASSERT_FALSE(err) << err.Message();
  e2e::Outcome o = world_->Cli({"status"});
  EXPECT_EQ(o.Code, 0) << o.Out << o.Err;
  EXPECT_EQ(world_->Cloud().files().DeviceCheckResults("alice").size(), 1u);
}

TEST_F(ChecksBinaryTest, AHeldCheckIsKeptPrivateAndSurvivesAFailedSend) {
  const fs::path a = base_ / "Alpha";
  BackUp(a, "a.txt", "alpha");
  world_->Cloud().files().SetDeviceCheck("alice", "check-kept", 3);
  // Every send fails during this run.
  world_->Cloud().faults().Set("/net.qorsa.openapi.chore.v1.ChoreService/ReportBackupDeviceCheckResult",
                               {.FailNext = 1000, .Status = 14, .Body = "unavailable"});
  auto stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  Error err = world_->StartDaemon();
  ASSERT_FALSE(err) << err.Message();
  const std::string state = world_->DataDir() + "/device_state_check";
  ASSERT_TRUE(e2e::Eventually([&] { return world_->DaemonLog().find("could not report backup device check result") !=
                                           std::string::npos; },
                              120s))
      << world_->DaemonLog();
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0) << "the check is kept for the next start";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(world_->DaemonLog().find("backup: completed device check"), std::string::npos);

  // The next start sends the kept report.
  world_->Cloud().faults().Clear();
  stopped = world_->StopDaemon();
  ASSERT_TRUE(stopped) << stopped.error().Message();
  err = world_->StartDaemon();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(e2e::Eventually([&] { return !world_->Cloud().files().DeviceCheckResults("alice").empty(); }, 60s))
      << world_->DaemonLog();
  const auto results = world_->Cloud().files().DeviceCheckResults("alice");
  EXPECT_EQ(results[0].Id, "check-kept");
  EXPECT_TRUE(results[0].Folders.contains(a.string()));
  EXPECT_TRUE(e2e::Eventually([&] { return !fs::exists(state); }, 10s));
}

}  // namespace checks_binary_test
}  // namespace
}  // namespace qorsa

#include "exe/qorsad/daemon/backupexternal.h"

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/backup/app/port.h"
#include "pkg/file/fsenv/memenv/memenv.h"

namespace qorsa::daemon {
namespace {
namespace backupexternal_test {

BackupExternalDeps WithSettings(std::shared_ptr<config::UserConfig> cfg) {
  BackupExternalDeps d;
  d.Settings = [cfg] { return std::shared_ptr<const config::UserConfig>(cfg); };
  return d;
}

TEST(BackupExternal, AllBackupsPausedFollowsBothPauses) {
  struct Case {
    bool paused, backupPaused, want;
  };
  for (const Case& c : std::vector<Case>{{false, false, false}, {true, false, true}, {false, true, true}}) {
    auto cfg = std::make_shared<config::UserConfig>(config::DefaultUserConfig());
    cfg->mutable_user()->set_paused(c.paused);
    cfg->mutable_user()->set_backuppaused(c.backupPaused);
    BackupExternal e(WithSettings(cfg));
    EXPECT_EQ(e.AllBackupsPaused(), c.want) << c.paused << c.backupPaused;
  }
  BackupExternalDeps none;
  none.Settings = [] { return std::shared_ptr<const config::UserConfig>(); };
  EXPECT_FALSE(BackupExternal(none).AllBackupsPaused()) << "no settings loaded";
}

TEST(BackupExternal, BackupStatTellsExistenceBesideItsError) {
  memenv::MemEnv disk;
  const std::string dir = "/home/alice";
  ASSERT_FALSE(fsenv::MakeDirAll(disk, localpath::NewFromAbsolute(dir)));
  ASSERT_FALSE(fsenv::WriteFile(disk, localpath::NewFromAbsolute(dir + "/file"), "x"));
  auto d = WithSettings(std::make_shared<config::UserConfig>());
  d.Env = &disk;
  BackupExternal e(std::move(d));

  auto [missing, merr] = e.BackupStat(localpath::NewFromAbsolute(dir + "/missing"), false);
  EXPECT_TRUE(merr);
  EXPECT_FALSE(missing.Exists);
  EXPECT_FALSE(missing.Info);

  auto [file, ferr] = e.BackupStat(localpath::NewFromAbsolute(dir + "/file"), false);
  EXPECT_TRUE(ferr);
  EXPECT_TRUE(file.Exists);

  auto [folder, err] = e.BackupStat(localpath::NewFromAbsolute(dir), false);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(folder.Exists);
  ASSERT_TRUE(folder.Info);
  EXPECT_FALSE(folder.Info->FilesystemID.empty());
}

TEST(BackupExternal, RevertingTheScheduleAsksForTheIntervalMode) {
  std::vector<settings::ScheduleMode> asked;
  auto d = WithSettings(std::make_shared<config::UserConfig>());
  d.SetScheduleMode = [&](settings::ScheduleMode m) { asked.push_back(m); };
  BackupExternal(std::move(d)).ScheduleRevertedToInterval();
  EXPECT_EQ(asked, std::vector<settings::ScheduleMode>{settings::Interval});
}

TEST(BackupExternal, JobCallsReachTheCloudUnchanged) {
  struct Cloud final : backupapp::BackupCloud {
    Result<backupapp::JobStatus> QueryBackgroundJobStatus(const std::string& id) override {
      if (id == "gone") return errors::Fail(errors::New("boom"));
      return backupapp::JobStatus::Failed;
    }
    Result<std::string> RemoveRemoteBackup(const remotepath::RPath& p) override { return "del:" + p.String(); }
    Result<std::string> RenameRemoteBackup(const concurrent::Context&, const remotepath::RPath& f,
                                           const remotepath::RPath& t) override {
      return f.String() + ">" + t.String();
    }
  };
  auto d = WithSettings(std::make_shared<config::UserConfig>());
  d.Cloud = std::make_shared<Cloud>();
  BackupExternal e(std::move(d));
  const auto a = remotepath::NewFromModulePath(remotepath::Backup, "dev", "a");
  const auto b = remotepath::NewFromModulePath(remotepath::Backup, "dev", "b");
  EXPECT_EQ(*e.RemoveRemoteBackup(a), "del:" + a.String());
  EXPECT_EQ(*e.RenameRemoteBackup(concurrent::Background(), a, b), a.String() + ">" + b.String());
  EXPECT_EQ(*e.QueryBackgroundJobStatus("x"), backupapp::JobStatus::Failed);
  auto gone = e.QueryBackgroundJobStatus("gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "boom");
}

}  // namespace backupexternal_test
}  // namespace
}  // namespace qorsa::daemon

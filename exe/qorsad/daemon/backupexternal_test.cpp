#include "exe/qorsad/daemon/backupexternal.h"

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/backup/app/port.h"
#include "pkg/file/fsenv/memenv/memenv.h"

namespace qorsa::daemon {
namespace {
namespace backupexternal_test {

// What a backup external is built on; each test changes the part it looks at.
struct Parts {
  // Only the settings depend on the caller; the other members start from their own initialisers:
  // nobody logged in, and account manager, auth and cloud unavailable.
  explicit Parts(const config::UserConfig& cfg) : settings(std::make_shared<config::SettingsFeed>(cfg)) {}

  std::shared_ptr<config::SettingsFeed> settings;
  std::shared_ptr<SettingsEditBox> edits = std::make_shared<SettingsEditBox>();
  std::shared_ptr<loop::Feed<bool>> loggedIn = std::make_shared<loop::Feed<bool>>(false);
  std::shared_ptr<account::AccountManager> accounts = std::make_shared<account::Unavailable>();
  std::shared_ptr<loop::Feed<account::Account>> account = std::make_shared<loop::Feed<account::Account>>();
  std::shared_ptr<auth::Auth> auth = std::make_shared<auth::Unavailable>();
  std::shared_ptr<BackupRootBox> roots = std::make_shared<BackupRootBox>();
  std::shared_ptr<backupapp::BackupCloud> cloud = std::make_shared<backupapp::UnavailableBackupCloud>();
  memenv::MemEnv disk;

  // The pointers are handed over as they stand at this call, so a part has to be swapped before
  // it. Afterwards a test can still change what a shared object holds, as with the account
  // snapshot below.
  BackupExternal Make() {
    return BackupExternal(settings, edits, loggedIn, accounts, account, auth, std::make_shared<AppStateWatchers>(),
                          roots, cloud, nullptr, disk, false);
  }
};

TEST(BackupExternal, AllBackupsPausedFollowsBothPauses) {
  struct Case {
    bool paused, backupPaused, want;
  };
  // Either flag alone must be enough to pause, and with neither set the answer must be false,
  // which rules out a result that ignores one of the two.
  for (const Case& c : std::vector<Case>{{false, false, false}, {true, false, true}, {false, true, true}}) {
    config::UserConfig cfg = config::DefaultUserConfig();
    cfg.mutable_user()->set_paused(c.paused);
    cfg.mutable_user()->set_backuppaused(c.backupPaused);
    Parts p(cfg);
    EXPECT_EQ(p.Make().AllBackupsPaused(), c.want) << c.paused << c.backupPaused;
  }
}

// The pair lets a caller tell a path that is not there from one that is there but is no folder:
// both carry an error, yet Exists is false for the first and true for the second. Only the folder
// comes back without an error.
TEST(BackupExternal, BackupStatTellsExistenceBesideItsError) {
  Parts p{config::UserConfig()};
  memenv::MemEnv& disk = p.disk;
  const std::string dir = "/home/alice";
  // An Error tests true when it holds a failure, so ASSERT_FALSE here demands success. The later
  // expectations mean nothing unless the folder and file exist.
  ASSERT_FALSE(fsenv::MakeDirAll(disk, localpath::NewFromAbsolute(dir)));
  ASSERT_FALSE(fsenv::WriteFile(disk, localpath::NewFromAbsolute(dir + "/file"), "x"));
  BackupExternal e = p.Make();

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
  // Fatal on purpose, because the next line dereferences Info.
  ASSERT_TRUE(folder.Info);
  EXPECT_FALSE(folder.Info->FilesystemID.empty());
}

TEST(BackupExternal, RevertingTheScheduleAsksForTheIntervalMode) {
  // The change reaches the settings' owner on its loop; one already in the interval mode is none.
  Parts p{config::UserConfig()};
  config::UserConfig record;  // loop-owned
  // Starting from Events gives the first request something to change.
  record.mutable_user()->set_backupschedulemode(settings::Events);
  std::vector<bool> changed;
  loop::Loop owner;
  owner.Bind();
  // The handler applies each edit to the record and keeps the returned flag, which says whether
  // the edit changed anything.
  p.edits->Attach(owner, [&](const std::function<bool(config::UserConfig*)>& edit) { changed.push_back(edit(&record)); });
  BackupExternal e = p.Make();
  e.ScheduleRevertedToInterval();
  // The first edit has to run before the second request is made, so that the second finds Interval
  // already set. The flags then read true, false.
  owner.RunOne();
  e.ScheduleRevertedToInterval();
  owner.RunOne();
  EXPECT_EQ(record.user().backupschedulemode(), settings::Interval);
  EXPECT_EQ(changed, (std::vector<bool>{true, false}));
}

TEST(BackupExternal, JobCallsReachTheCloudUnchanged) {
  // Answers with text built from its arguments, so a path that was altered or swapped on the way
  // shows in the result.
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
  Parts p{config::UserConfig()};
  p.cloud = std::make_shared<Cloud>();
  BackupExternal e = p.Make();
  const auto a = remotepath::NewFromModulePath(remotepath::Backup, "dev", "a");
  const auto b = remotepath::NewFromModulePath(remotepath::Backup, "dev", "b");
  EXPECT_EQ(*e.RemoveRemoteBackup(a), "del:" + a.String());
  // Source and target have the same type, so a swap would still compile; it would show here as b>a
  // instead of a>b.
  EXPECT_EQ(*e.RenameRemoteBackup(concurrent::Background(), a, b), a.String() + ">" + b.String());
  // A job that failed is a valid answer and arrives as a value; only a query that itself fails, as
  // for "gone", arrives as an error.
  EXPECT_EQ(*e.QueryBackgroundJobStatus("x"), backupapp::JobStatus::Failed);
  auto gone = e.QueryBackgroundJobStatus("gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "boom");
}

// Usage comes first and quota second: Using(100, 100) is a full account, Using(10, 100) has 90
// bytes left.
account::Account Using(int64_t used, int64_t quota) {
  account::Account a;
  a.Info.set_quota_bytes(quota);
  a.Info.set_usage_bytes(used);
  return a;
}

// What the session, the account manager and auth publish is read where they publish it.
TEST(BackupExternal, ReadsTheSessionTheAccountAndAuthWhereTheyPublish) {
  // Counts the refreshes asked for, and fails Get like the unavailable manager until a snapshot is
  // set.
  struct Accounts final : account::Unavailable {
    void UpdateAndWait() override { ++refreshes; }
    Result<account::Account> Get() override {
      if (!snapshot) return account::Unavailable::Get();
      return *snapshot;
    }
    int refreshes = 0;
    std::optional<account::Account> snapshot;
  };
  struct Named final : auth::Unavailable {
    std::string Username() override { return "alice@example"; }
  };
  Parts p{config::UserConfig()};
  auto accounts = std::make_shared<Accounts>();
  p.accounts = accounts;
  p.auth = std::make_shared<Named>();
  p.loggedIn = std::make_shared<loop::Feed<bool>>(true);
  // The session's account is full while the later snapshot has room, so the answer of OutOfSpace
  // reveals which of the two it used.
  p.account = std::make_shared<loop::Feed<account::Account>>(Using(100, 100));
  BackupExternal e = p.Make();

  EXPECT_TRUE(e.LoggedIn());
  EXPECT_EQ(e.Username(), "alice@example");
  EXPECT_TRUE(e.OutOfSpace()) << "no snapshot yet: the session's account";
  accounts->snapshot = Using(10, 100);
  EXPECT_FALSE(e.OutOfSpace()) << "the refreshed snapshot wins";
  // Two OutOfSpace calls make two refreshes, so the call that fell back to the session's account
  // asked for one as well.
  EXPECT_EQ(accounts->refreshes, 2);

  std::vector<std::string> posted;  // loop-owned
  loop::Loop owner;
  owner.Bind();
  // Keeps the path alone; the working tree of the pair is null in this test.
  p.roots->Attach(owner, [&](const std::pair<localpath::LPath, std::shared_ptr<workingtree::WorkingTree>>& r) {
    posted.push_back(r.first.String());
  });
  e.AddBackupRootToWatchers(localpath::NewFromAbsolute("/home/alice/docs"), nullptr);
  owner.RunOne();
  EXPECT_EQ(posted, std::vector<std::string>{"/home/alice/docs"});
}

}  // namespace backupexternal_test
}  // namespace
}  // namespace qorsa::daemon

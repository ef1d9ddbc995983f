// The scheduler with the real scan execution, database and queue; only the cloud and the watcher
// are stand-ins.
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exe/qorsad/daemon/backup/backup.h"
#include "exe/qorsad/daemon/backup/enginetest_test.h"
#include "exe/qorsad/daemon/backup/scheduler.h"
#include "exe/qorsad/daemon/backup/treecount.h"
#include "exe/qorsad/daemon/backup/schedulerfakes_test.h"
#include "exe/qorsad/daemon/backup/watchfakes_test.h"
#include "pkg/concurrent/executors.h"

namespace qorsa::backup {
namespace {
namespace scanrun_test {

using namespace std::chrono_literals;

// Accepts whatever it is asked and remembers the upload paths alone. FileExists answers false, so
// a stored file marked Dirty would be uploaded again and show up in Count.
struct RecordingRemote final : RemoteTree {
  Result<measure::Count> CountTree(const RPath&) override { return measure::Count{}; }
  Error Delete(const concurrent::Context&, const RPath&) override { return {}; }
  Result<bool> FileExists(const RPath&) override { return false; }
  Error Mkdir(const RPath&) override { return {}; }
  Error Move(const RPath&, const RPath&) override { return {}; }
  Result<pathitem::PathItem> SimpleFolderListing(const RPath&) override { return pathitem::PathItem{}; }
  Error Upload(qftp::UploadFileRequest& req) override {
    // The request comes by reference, and its checksum is filled in here before success is
    // returned.
    req.Checksum = "0123456789abcdef0123456789abcdef";
    // Uploads arrive from the executor's threads while the test body reads the list through Count.
    std::lock_guard lock(mu);
    uploads.push_back(req.RemotePath.String());
    return {};
  }
  // Matches the full remote path, so a file uploaded twice counts 2.
  size_t Count(const std::string& remote) {
    std::lock_guard lock(mu);
    return std::count(uploads.begin(), uploads.end(), remote);
  }
  std::mutex mu;
  std::vector<std::string> uploads;
};

class ScanRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("scanrun-{}-{}", getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "data");
    std::filesystem::create_directories(dir_ / "root" / "a");
    Write("a/log.txt", "first");
    auto db = database::Database::Open(fsenv::Default(), localpath::NewFromAbsolute((dir_ / "data" / "db").string()),
                                       database::Options{.no_sync = true});
    ASSERT_TRUE(db) << db.error().Message();
    db_ = *db;
    config::BackupSettings s;
    s.Mode = settings::Events;
    s.Interval = 1h;
    SchedulerDeps d;
    d.db = FromDatabase(db_);
    d.remote = remote_;
    d.excluder = std::make_shared<MockIgnorer>();
    d.settings = std::make_shared<config::SchedulerRuntimeSettings>(s);
    d.datadir = localpath::NewFromAbsolute((dir_ / "data").string());
    d.rt = runtime::Runtime{&fsenv::Default(), &clock_, &executor_};
    d.stats = &stats_;
    d.start = EngineScanStarter();
    d.account = std::make_shared<FakeAccount>();
    d.missing = std::make_shared<FakeMissing>();
    d.crash = std::make_shared<enginetest::RecordingReporter>();
    d.history = backuphistory::StoryStore::Setup(backuphistory::FromBackupDatabase(db_), clock_).first;
    sched_ = Scheduler::NewScheduler(std::move(d));
    sched_->BackupObserver()->OnUpdate([this](Backup&, BackupUpdateHint h) {
      if (h == BackupUpdateHint::BackupQueueFinished) {
        std::lock_guard lock(mu_);
        ++queues_;
        cv_.notify_all();
      }
      return true;
    });
    backupmodel::Root r;
    r.Path = localpath::NewFromAbsolute((dir_ / "root").string());
    r.Name = "root";
    r.Device = "laptop";
    r.DeviceID = "dev";
    r.AutoRepairVersion = 1;
    auto [id, err] = db_->AddRoot(r);
    ASSERT_FALSE(err) << err.Message();
    b_ = Backup::NewBackup(r.Path, r.Name, clock_);
    b_->SetRoot(r);
    b_->SetDatabaseID(id);
    ASSERT_FALSE(b_->AttachScheduler(*sched_, [this](const LPath&) { return watch_; }));
  }
  void TearDown() override {
    if (b_) (void)b_->DetachScheduler();
    b_.reset();
    sched_.reset();
    executor_.Stop();
    if (db_) (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& rel, const std::string& content) {
    std::ofstream(dir_ / "root" / rel, std::ios::trunc) << content;
  }
  bool WaitQueues(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return queues_ >= n; });
  }
  int Queues() {
    std::lock_guard lock(mu_);
    return queues_;
  }

  std::filesystem::path dir_;
  concurrent::FakeClock clock_;
  // Declared after clock_, from which it is built.
  iostats::IOStats stats_{clock_};
  concurrent::ThreadExecutor executor_;
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<RecordingRemote> remote_ = std::make_shared<RecordingRemote>();
  std::shared_ptr<RecordingWatch> watch_ = std::make_shared<RecordingWatch>();
  std::shared_ptr<Scheduler> sched_;
  std::shared_ptr<Backup> b_;
  std::mutex mu_;
  std::condition_variable cv_;
  int queues_ = 0;
};

// A file rewritten every 2 seconds never leaves the folder quiet for 3; it is uploaded again
// all the same, a minute after the first change.
TEST_F(ScanRunTest, AFileRewrittenEveryTwoSecondsIsStillUploaded) {
  const std::string remote = "/backup/dev/root/a/log.txt";
  ASSERT_FALSE(b_->StartScheduling(false));
  ASSERT_TRUE(WaitQueues(1));
  ASSERT_EQ(remote_->Count(remote), 1u);
  auto cb = watch_->Get(2);
  ASSERT_TRUE(cb);
  uint64_t sent = 0;
  // Rewritten at 0, 2, ... 58 s; the clock stops at 60 s, where the batch must go.
  for (int i = 0; i < 30; ++i) {
    // The length grows from 10 to 39, so each rewrite changes the size and does not depend on the
    // file time to be noticed.
    Write("a/log.txt", std::string(size_t(i + 10), 'x'));
    cb(PathEvent("/a/log.txt"));
    // Compared with EventsTaken, so that the clock does not advance before the event has been
    // taken in.
    ++sent;
    while (b_->EventsTaken() < sent) std::this_thread::yield();
    clock_.Advance(2s);
  }
  ASSERT_TRUE(WaitQueues(2));
  // One scan for the whole minute of changes, no earlier ones: that no third queue follows takes
  // a real pause to show.
  std::this_thread::sleep_for(50ms);
  // One scan for the whole minute of changes, no earlier ones.
  EXPECT_EQ(Queues(), 2);
  // One upload from the first scan and one for the 30 rewrites together.
  EXPECT_EQ(remote_->Count(remote), 2u);
}

// A write in Events mode reaches the cloud through one event scan of its folder.
TEST_F(ScanRunTest, AWriteIsUploadedByAnEventScan) {
  ASSERT_FALSE(b_->StartScheduling(false));
  ASSERT_TRUE(WaitQueues(1));
  auto cb = watch_->Get(2);
  ASSERT_TRUE(cb);
  Write("a/new.txt", "new");
  cb(PathEvent("/a/new.txt"));
  while (b_->EventsTaken() < 1) std::this_thread::yield();
  // Three quiet seconds are enough to let the batch go, long before the one-minute limit.
  clock_.Advance(3s);
  ASSERT_TRUE(WaitQueues(2));
  EXPECT_EQ(remote_->Count("/backup/dev/root/a/new.txt"), 1u);
  EXPECT_EQ(remote_->Count("/backup/dev/root/a/log.txt"), 1u);  // unchanged: not again
}

}  // namespace scanrun_test
}  // namespace
}  // namespace qorsa::backup

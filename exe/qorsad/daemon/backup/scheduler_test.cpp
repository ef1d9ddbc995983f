#include "exe/qorsad/daemon/backup/scheduler.h"

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exe/qorsad/daemon/backup/backup.h"
#include "exe/qorsad/daemon/backup/enginetest_test.h"
#include "exe/qorsad/daemon/backup/history/historyfakes_test.h"
#include "exe/qorsad/daemon/backup/schedulerfakes_test.h"
#include "exe/qorsad/daemon/backup/watchfakes_test.h"
#include "pkg/concurrent/executors.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/log/capturedlog.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::backup {
namespace {
namespace scheduler_test {

using namespace std::chrono_literals;
using backupmodel::ScanOperation;

struct FakeDB final : DB {
  Result<measure::Count> CountRoot(std::string_view) override { return measure::Count{5, 50, 0}; }
  Result<std::optional<backupmodel::Folder>> GetFolder(std::string_view, const LPath&) override { return std::nullopt; }
  Result<database::HistoryMap> LoadBackupHistory() override { return database::HistoryMap{}; }
  Error MarkDirty(std::string_view, const LPath&) override { return {}; }
  Result<backupmodel::Count> RemoveFolder(std::string_view, const LPath&) override { return backupmodel::Count{}; }
  Error SaveBackupHistory(const database::HistoryMap&) override { return {}; }
  Error SaveFolder(std::string_view, const backupmodel::Folder&) override { return {}; }
  Error SaveRoot(const backupmodel::Root& r) override {
    std::lock_guard lock(mu);
    saved.push_back(r);
    return {};
  }
  Result<std::vector<backupmodel::Root>> GetRoots() override { return std::vector<backupmodel::Root>{}; }
  backupmodel::Root Last() {
    std::lock_guard lock(mu);
    return saved.back();
  }
  std::mutex mu;
  std::vector<backupmodel::Root> saved;
};

struct FakeExecutor final : Executor {
  explicit FakeExecutor(backupmodel::ScanOperation o) : op(o) {}
  void Add(backupmodel::Folder, folderdiff::FolderDiff, bool) override {}
  void AddRemoteCount(const measure::Diff&) override {}
  void Cancel(const Error&) override { cancelled = true; }
  void Close() override {}
  measure::Diff Count() override { return {}; }
  std::chrono::nanoseconds Duration() override { return {}; }
  root::Root Root() override { return {}; }
  backupmodel::ScanOperation ScanOperation() override { return op; }
  void WaitForStart() override {}
  backupmodel::ScanOperation op;
  std::atomic<bool> cancelled{false};
};

// Stands in for scan execution: records what the loop starts; the scan holds the slot until the
// test ends its walk and its queue.
struct Starts final : ScanStarter {
  struct Started {
    scanRequest req;
    ScanDeps deps;
    std::shared_ptr<FakeExecutor> queue;
  };
  std::optional<RunningScan> Start(const ScanDeps& d, const scanRequest& r) override {
    auto q = std::make_shared<FakeExecutor>(r.Operation);
    std::lock_guard lock(mu);
    started.push_back({r, d, q});
    cv.notify_all();
    return RunningScan{q, concurrent::Context(), [] {}};
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return started.size() >= n; });
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return started.size();
  }
  Started At(size_t i) {
    std::lock_guard lock(mu);
    return started.at(i);
  }
  // The walk ends (slot released) and the queue reports its end.
  void Finish(size_t i) {
    Started s = At(i);
    s.deps.scanThrottler->Release();
    s.deps.queueDone(nullptr);
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Started> started;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("sched-{}-{}", getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "a");
    std::filesystem::create_directories(dir_ / "b");
    settings_ = std::make_shared<config::SchedulerRuntimeSettings>(Settings(settings::Manual));
    sched_ = Scheduler::NewScheduler(Deps());
    sched_->BackupObserver()->OnUpdate([this](Backup&, BackupUpdateHint h) {
      std::lock_guard lock(mu_);
      hints_.push_back(h);
      return true;
    });
  }
  void TearDown() override {
    for (auto& b : backups_) (void)b->DetachScheduler();
    backups_.clear();
    sched_.reset();
    executor_.Stop();
    std::filesystem::remove_all(dir_);
  }
  SchedulerDeps Deps() {
    SchedulerDeps d;
    d.db = db_;
    d.settings = settings_;
    d.start = starts_;
    d.history = backuphistory::historytest::MemoryStore(clock_);
    d.account = std::make_shared<FakeAccount>();
    d.missing = std::make_shared<FakeMissing>();
    d.excluder = std::make_shared<MockIgnorer>();
    d.remote = std::make_shared<enginetest::FakeRemote>();
    d.crash = std::make_shared<enginetest::RecordingReporter>();
    d.rt = runtime::Runtime{&fsenv::Default(), &clock_, &executor_};
    d.stats = &stats_;
    d.datadir = localpath::NewFromAbsolute(dir_.string());
    return d;
  }
  static config::BackupSettings Settings(settings::ScheduleMode m) {
    config::BackupSettings s;
    s.Mode = m;
    s.Interval = std::chrono::hours(1);
    return s;
  }
  std::shared_ptr<Backup> Add(const std::string& sub, WatchFactory fsw = nullptr) {
    const auto p = dir_ / sub;
    std::filesystem::create_directories(p);
    auto b = Backup::NewBackup(localpath::NewFromAbsolute(p.string()), sub, clock_);
    b->UpdateRoot([](backupmodel::Root& r) {
      r.DeviceID = "dev";
      r.AutoRepairVersion = 1;
    });
    EXPECT_FALSE(b->AttachScheduler(*sched_, std::move(fsw)));
    backups_.push_back(b);
    return b;
  }
  size_t Count(BackupUpdateHint h) {
    std::lock_guard lock(mu_);
    return std::count(hints_.begin(), hints_.end(), h);
  }
  LPath P(const std::string& rel) { return localpath::NewFromAbsolute((dir_ / rel).string()); }

  std::filesystem::path dir_;
  concurrent::FakeClock clock_;
  iostats::IOStats stats_{clock_};
  concurrent::ThreadExecutor executor_;
  std::shared_ptr<FakeDB> db_ = std::make_shared<FakeDB>();
  std::shared_ptr<config::SchedulerRuntimeSettings> settings_;
  std::shared_ptr<Starts> starts_ = std::make_shared<Starts>();
  std::shared_ptr<Scheduler> sched_;
  std::vector<std::shared_ptr<Backup>> backups_;
  std::mutex mu_;
  std::vector<BackupUpdateHint> hints_;
};

int32_t CodeOf(const Error& err) {
  auto q = coded::ToQerror(err);
  return q ? q->code() : -1;
}

// Each piece a folder's scans or checks use is required: without it the scheduler does not start,
// and says which piece it lacks.
TEST_F(SchedulerTest, ASchedulerWithoutARequiredPieceStopsTheProgramNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<const char*, std::function<void(SchedulerDeps&)>> cases[] = {
      {"file system", [](SchedulerDeps& d) { d.rt.env = nullptr; }},
      {"clock", [](SchedulerDeps& d) { d.rt.clock = nullptr; }},
      {"executor", [](SchedulerDeps& d) { d.rt.executor = nullptr; }},
      {"input/output statistics", [](SchedulerDeps& d) { d.stats = nullptr; }},
      {"scan starter", [](SchedulerDeps& d) { d.start = nullptr; }},
      {"history store", [](SchedulerDeps& d) { d.history = nullptr; }},
      {"settings", [](SchedulerDeps& d) { d.settings = nullptr; }},
      {"account", [](SchedulerDeps& d) { d.account = nullptr; }},
      {"missing-file manager", [](SchedulerDeps& d) { d.missing = nullptr; }},
      {"database", [](SchedulerDeps& d) { d.db = nullptr; }},
      {"ignore rules", [](SchedulerDeps& d) { d.excluder = nullptr; }},
      {"remote tree", [](SchedulerDeps& d) { d.remote = nullptr; }},
      {"crash reporter", [](SchedulerDeps& d) { d.crash = nullptr; }},
  };
  for (const auto& [name, drop] : cases) {
    SchedulerDeps d = Deps();
    drop(d);
    EXPECT_DEATH((void)Scheduler::NewScheduler(std::move(d)),
                 std::string("cannot start the backup scheduler without its ") + name + "\n")
        << name;
  }
}

TEST_F(SchedulerTest, StopAndStartStates) {
  auto b = Add("root");
  auto s = b->GetScheduler();
  EXPECT_FALSE(s->IsRunning());
  // Stopping a stopped scheduler says so and returns at once.
  EXPECT_FALSE(s->Stop());
  EXPECT_EQ(Count(BackupUpdateHint::BackupStop), 1u);
  EXPECT_FALSE(s->Start());
  EXPECT_TRUE(s->IsRunning());
  EXPECT_EQ(Count(BackupUpdateHint::BackupStart), 1u);
  EXPECT_FALSE(s->Start());  // running: nothing more
  EXPECT_FALSE(s->Stop());
  EXPECT_FALSE(s->IsRunning());
  // A stopped scheduler refuses scans with the paused code.
  EXPECT_EQ(CodeOf(s->Scan(scanRequest{ScanOperation::FullScan, {}})), 130);
  // Restart after a stop runs a new loop that takes requests.
  EXPECT_FALSE(s->Start());
  EXPECT_FALSE(s->Scan(scanRequest{ScanOperation::FullScan, {}}));
  ASSERT_TRUE(starts_->WaitFor(1));
}

TEST_F(SchedulerTest, AfterTheExecutorStoppedAStartNeverServesAndScansAnswerPaused) {
  auto b = Add("root");
  auto s = b->GetScheduler();
  executor_.Stop();  // as at the end of the daemon's stop
  EXPECT_FALSE(s->Start());
  EXPECT_FALSE(s->IsRunning()) << "no loop could run";
  EXPECT_EQ(CodeOf(s->Scan(scanRequest{ScanOperation::FullScan, {}})), 130);
  EXPECT_FALSE(s->Stop());
  EXPECT_EQ(starts_->Size(), 0u);
}

TEST_F(SchedulerTest, PauseAndResumeGiveTheirCodesWhenRepeated) {
  auto b = Add("root");
  auto s = b->GetScheduler();
  ASSERT_FALSE(s->Start());
  ASSERT_FALSE(s->Pause());
  EXPECT_TRUE(db_->Last().Paused);
  EXPECT_FALSE(s->IsRunning());
  Error again = s->Pause();
  EXPECT_EQ(CodeOf(again), 120);
  EXPECT_EQ(coded::MessageOf(again), fmt::format("backup {} already paused", P("root").String()));
  {
    log::CapturedLog logged;
    EXPECT_FALSE(s->Start());
    EXPECT_TRUE(logged.Has("backup: not starting paused scheduler " + P("root").String()));
    EXPECT_FALSE(s->IsRunning());
  }
  ASSERT_FALSE(s->Resume(false));
  EXPECT_FALSE(db_->Last().Paused);
  EXPECT_FALSE(s->IsRunning());
  Error running = s->Resume(false);
  EXPECT_EQ(CodeOf(running), 121);
  EXPECT_EQ(coded::MessageOf(running), fmt::format("backup {} already running", P("root").String()));
  // Resume with start starts and asks for a full scan.
  ASSERT_FALSE(s->Pause());
  ASSERT_FALSE(s->Resume(true));
  EXPECT_TRUE(s->IsRunning());
  ASSERT_TRUE(starts_->WaitFor(1));
  EXPECT_EQ(starts_->At(0).req.Operation, ScanOperation::FullScan);
}

TEST_F(SchedulerTest, WaitingRequestsMerge) {
  auto b = Add("root");
  auto s = b->GetScheduler();
  ASSERT_FALSE(s->Start());
  ASSERT_FALSE(s->Scan(scanRequest{ScanOperation::FullScan, {}}));
  ASSERT_TRUE(starts_->WaitFor(1));
  const LPath a = P("root").Join("a"), bb = P("root").Join("b");
  std::filesystem::create_directories(dir_ / "root" / "a");
  std::filesystem::create_directories(dir_ / "root" / "b");
  // While a queue runs: equal requests wait once, a trailing "/" makes no difference, another
  // order does.
  ASSERT_FALSE(s->Scan(scanRequest{ScanOperation::FullScan, {}}));
  ASSERT_FALSE(s->Scan(scanRequest{ScanOperation::FullScan, {localpath::NewFromAbsolute(P("root").String() + "/")}}));
  ASSERT_FALSE(s->Scan(scanRequest{ScanOperation::EventScan, {a, bb}}));
  ASSERT_FALSE(s->Scan(scanRequest{ScanOperation::EventScan, {bb, a}}));
  ASSERT_FALSE(s->Scan(scanRequest{ScanOperation::EventScan, {a, bb}}));
  EXPECT_EQ(Count(BackupUpdateHint::BackupScanQueued), 3u);
  EXPECT_TRUE(s->WaitingForScan());
  // Each queue end starts the oldest waiting request.
  starts_->Finish(0);
  ASSERT_TRUE(starts_->WaitFor(2));
  EXPECT_EQ(starts_->At(1).req.Operation, ScanOperation::FullScan);
  starts_->Finish(1);
  ASSERT_TRUE(starts_->WaitFor(3));
  EXPECT_EQ(starts_->At(2).req.Paths, (std::vector<LPath>{a, bb}));
  starts_->Finish(2);
  ASSERT_TRUE(starts_->WaitFor(4));
  EXPECT_EQ(starts_->At(3).req.Paths, (std::vector<LPath>{bb, a}));
  starts_->Finish(3);
  ASSERT_TRUE(testsupport::Eventually([&] { return Count(BackupUpdateHint::BackupQueueFinished) == 4; }, 10s));
  // A start after the last queue's end would follow it within a few tasks of the loop; that
  // nothing comes takes a real pause to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(starts_->Size(), 4u);
  // The first finished queue completed the automatic repair.
  EXPECT_EQ(db_->Last().AutoRepairVersion, 1);
}

TEST_F(SchedulerTest, FoldersShareTheScanSlot) {
  auto one = Add("one");
  auto two = Add("two");
  ASSERT_FALSE(one->GetScheduler()->Start());
  ASSERT_FALSE(two->GetScheduler()->Start());
  ASSERT_FALSE(one->GetScheduler()->Scan(scanRequest{ScanOperation::FullScan, {}}));
  ASSERT_TRUE(starts_->WaitFor(1));
  // Scan returns once the loop has taken the request: the second folder has started or waits.
  ASSERT_FALSE(two->GetScheduler()->Scan(scanRequest{ScanOperation::FullScan, {}}));
  EXPECT_EQ(starts_->Size(), 1u) << "the second folder walked while the first held the slot";
  EXPECT_TRUE(two->GetScheduler()->WaitingForScan());
  // The first walk ends: the second folder gets the slot while the first queue still uploads.
  starts_->At(0).deps.scanThrottler->Release();
  ASSERT_TRUE(starts_->WaitFor(2));
  EXPECT_EQ(starts_->At(1).req.Paths, std::vector<LPath>{P("two")});
  EXPECT_FALSE(two->GetScheduler()->WaitingForScan());
}

// Folders that wait for the slot hold no thread of the executor each: one task waits for all the
// grants, and every folder gets the slot in turn.
TEST_F(SchedulerTest, ManyFoldersWaitingForTheSlotHoldNoThreadEach) {
  constexpr size_t kFolders = 40;
  std::vector<std::shared_ptr<Backup>> folders;
  for (size_t i = 0; i < kFolders; ++i) {
    folders.push_back(Add(fmt::format("f{}", i)));
    ASSERT_FALSE(folders.back()->GetScheduler()->Start());
  }
  for (auto& f : folders) ASSERT_FALSE(f->GetScheduler()->Scan(scanRequest{ScanOperation::FullScan, {}}));
  ASSERT_TRUE(starts_->WaitFor(1));
  // Every other folder has reached the wait for the slot before the threads are counted.
  ASSERT_TRUE(testsupport::Eventually([&] {
    return std::count_if(folders.begin() + 1, folders.end(),
                         [](const auto& f) { return f->GetScheduler()->WaitingForScan(); }) == kFolders - 1;
  }, 10s)) << "the folders did not all wait for the slot";
  EXPECT_EQ(starts_->Size(), 1u);
  // The starts' first tasks may overlap for a moment; a thread held per folder needs them all.
  EXPECT_LT(executor_.Threads(), kFolders / 2) << "the waiting folders hold threads";
  for (size_t i = 0; i < kFolders; ++i) {
    ASSERT_TRUE(starts_->WaitFor(i + 1)) << "folder " << i << " never got the slot";
    starts_->Finish(i);
  }
  std::set<std::string> started;
  for (size_t i = 0; i < kFolders; ++i) started.insert(starts_->At(i).req.Paths.at(0).String());
  EXPECT_EQ(started.size(), kFolders);
  EXPECT_LT(executor_.Threads(), kFolders / 2);
  for (auto& f : folders) EXPECT_FALSE(f->GetScheduler()->Stop());
}

TEST_F(SchedulerTest, StopCancelsTheRunningQueue) {
  auto b = Add("root");
  auto s = b->GetScheduler();
  ASSERT_FALSE(s->Start());
  ASSERT_FALSE(s->Scan(scanRequest{ScanOperation::FullScan, {}}));
  ASSERT_TRUE(starts_->WaitFor(1));
  ASSERT_FALSE(s->Stop());
  EXPECT_TRUE(starts_->At(0).queue->cancelled);
  // The queue's late end still reports that the scan finished.
  starts_->Finish(0);
  ASSERT_TRUE(testsupport::Eventually([&] { return Count(BackupUpdateHint::BackupScanFinished) > 0; }));
  EXPECT_EQ(Count(BackupUpdateHint::BackupScanFinished), 1u);
}

TEST_F(SchedulerTest, ACancelledQueueEndingAfterTheExecutorStoppedDoesNotWaitForAReceiver) {
  auto b = Add("root");
  auto s = b->GetScheduler();
  ASSERT_FALSE(s->Start());
  ASSERT_FALSE(s->Scan(scanRequest{ScanOperation::FullScan, {}}));
  ASSERT_TRUE(starts_->WaitFor(1));
  ASSERT_FALSE(s->Stop());
  ASSERT_TRUE(starts_->At(0).queue->cancelled);
  // The loop that started the scan has ended and the executor is gone: the end still counts.
  executor_.Stop();
  auto told = std::async(std::launch::async, [&] { starts_->At(0).deps.queueDone(nullptr); });
  ASSERT_EQ(told.wait_for(60s), std::future_status::ready) << "the queue's end would block its task";
  EXPECT_EQ(Count(BackupUpdateHint::BackupScanFinished), 1u);
}

// A stopped scan's walk still runs on the executor and reports as it goes, holding the folder's
// scheduler while it does; the parent scheduler can have gone by then.
TEST_F(SchedulerTest, AScanThatOutlivesTheSchedulerStillReportsItsProgressAndEnd) {
  auto b = Add("root");
  auto s = b->GetScheduler();
  ASSERT_FALSE(s->Start());
  ASSERT_FALSE(s->Scan(scanRequest{ScanOperation::FullScan, {}}));
  ASSERT_TRUE(starts_->WaitFor(1));
  const ScanDeps d = starts_->At(0).deps;
  ASSERT_FALSE(b->DetachScheduler());
  sched_.reset();
  d.owner->Hint(int(BackupUpdateHint::BackupScanning));
  EXPECT_TRUE(d.owner->RootExists());
  d.queueDone(nullptr);
  EXPECT_EQ(Count(BackupUpdateHint::BackupScanning), 1u);
  EXPECT_EQ(Count(BackupUpdateHint::BackupScanFinished), 1u);
}

// A folder held on after its scheduler went, as a request under way holds it: what it does then
// reaches neither the scheduler it was detached from nor that scheduler's clock.
TEST_F(SchedulerTest, AFolderDetachedFromAGoneSchedulerStillWorksOnItsOwn) {
  auto b = Add("root");
  ASSERT_FALSE(b->DetachScheduler());
  sched_.reset();
  EXPECT_TRUE(errors::Is(b->StartScheduling(false), ErrSchedulerNotInitialized()));
  b->SetRenaming();
  EXPECT_TRUE(b->IsRenaming());
  b->FinishRenaming();
  b->SetDeleting();
  EXPECT_TRUE(b->IsDeleting());
  EXPECT_FALSE(b->DetachScheduler());
}

// Stops from two tasks racing starts: whatever the interleaving, every loop that was launched is
// asked to end, so the last stop leaves none serving and the executor's stop (the daemon's last
// step) finds every task ended.
TEST_F(SchedulerTest, StopsRacingStartsLeaveNoLoopServing) {
  auto b = Add("root");
  auto s = b->GetScheduler();
  std::atomic<bool> done{false};
  std::thread starter([&] {
    for (int i = 0; i < 400; ++i) {
      (void)s->Start();
      (void)s->Stop();
    }
    done = true;
  });
  while (!done) (void)s->Stop();
  starter.join();
  (void)s->Stop();
  EXPECT_FALSE(s->IsRunning());
  auto stopped = std::async(std::launch::async, [&] { executor_.Stop(); });
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready) << "a scheduler loop still serves";
}

TEST_F(SchedulerTest, IntervalTicksScanOnlyOnceTheIntervalHasPassed) {
  settings_->Update(Settings(settings::Interval));
  auto b = Add("root");
  const auto started = clock_.Now() - 59min;
  b->UpdateRoot([&](backupmodel::Root& r) { r.LastScanStarted = datetime::Time(datetime::SysTime(started)); });
  ASSERT_FALSE(b->GetScheduler()->Start());
  clock_.BlockUntil(1);  // the loop's ticker
  clock_.Advance(60s);   // 60 minutes since the start: not more than the interval
  // Nothing shows that the tick was taken and found nothing due: a real pause lets a wrong scan
  // start.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(starts_->Size(), 0u);
  clock_.Advance(60s);
  ASSERT_TRUE(starts_->WaitFor(1));
  EXPECT_EQ(starts_->At(0).req.Operation, ScanOperation::FullScan);
}

// A queue that ends with files in error is scanned again after 30 minutes in Events mode only; in
// Interval mode the next scan comes once the interval has passed since the last scan's start.
TEST_F(SchedulerTest, AQueueEndingWithFileErrorsIsScannedAgainSoonerOnlyInEventsMode) {
  struct Case {
    settings::ScheduleMode mode;
    bool retried;
  };
  for (const Case c : {Case{settings::Events, true}, Case{settings::Interval, false}}) {
    SCOPED_TRACE(settings::ScheduleMode_Name(c.mode));
    settings_->Update(Settings(c.mode));
    auto b = Add("root" + std::to_string(int(c.mode)));
    b->UpdateRoot([&](backupmodel::Root& r) { r.LastScanStarted = datetime::Time(datetime::SysTime(clock_.Now())); });
    ASSERT_FALSE(b->GetScheduler()->Start());
    ASSERT_TRUE(clock_.BlockUntilArmed(60s, 5s));  // the loop's ticker
    const size_t first = starts_->Size();
    ASSERT_FALSE(b->GetScheduler()->Scan(scanRequest{ScanOperation::FullScan, {}}));
    ASSERT_TRUE(starts_->WaitFor(first + 1));
    backupmodel::File f;
    f.Name = "a.txt";
    f.Size = 10;
    b->AddUploadError(b->Path().Join("a.txt"), f, errors::New("upload failed"));
    const size_t ended = Count(BackupUpdateHint::BackupQueueFinished);
    starts_->Finish(first);
    ASSERT_TRUE(testsupport::Eventually([&] { return Count(BackupUpdateHint::BackupQueueFinished) > ended; }));
    const auto queueEnd = clock_.Now();
    if (c.retried) {
      ASSERT_TRUE(clock_.BlockUntilArmed(30min, 5s));
      clock_.Advance(30min);
    } else {
      // Minute by minute, as the ticker drops a tick that comes while the last one waits.
      while (clock_.Now() - queueEnd < 120min && starts_->Size() == first + 1) {
        clock_.Advance(60s);
        // Nothing shows that the loop took the tick; the pause keeps the next from being dropped.
        std::this_thread::sleep_for(20ms);
      }
    }
    ASSERT_TRUE(starts_->WaitFor(first + 2));
    const auto after = clock_.Now() - queueEnd;
    EXPECT_EQ(starts_->At(first + 1).req.Operation, ScanOperation::FullScan);
    if (c.retried) {
      EXPECT_EQ(after, 30min);
    } else {
      EXPECT_GT(after, 60min);
    }
    starts_->Finish(first + 1);
    ASSERT_FALSE(b->GetScheduler()->Stop());
  }
}

// A watch of the Events mode that cannot start (the watch limit) leaves the folder on the interval.
struct FailingWatch final : events::Watcher {
  Error Watch(events::LocalCallback) override { return errors::New("no space left on device"); }
  void Stop() override {}
};

TEST_F(SchedulerTest, AFailedWatchFallsBackToTheInterval) {
  settings_->Update(Settings(settings::Events));
  auto b = Add("root", [](const LPath&) { return std::make_shared<FailingWatch>(); });
  ASSERT_FALSE(b->StartScheduling(false));
  EXPECT_TRUE(b->EventsFallback());
  EXPECT_FALSE(b->HasFileEvents());
  EXPECT_TRUE(b->IsError(b->Path()));
  ASSERT_TRUE(starts_->WaitFor(1));  // the first scan of StartScheduling
  starts_->Finish(0);
  // Unlike a watched folder, the ticker now scans it once the interval has passed.
  b->UpdateRoot([&](backupmodel::Root& r) { r.LastScanStarted = datetime::Time(datetime::SysTime(clock_.Now() - 2h)); });
  clock_.Advance(60s);
  ASSERT_TRUE(starts_->WaitFor(2));
  EXPECT_TRUE(b->GetScheduler()->NextBackup().has_value());
}

}  // namespace scheduler_test
}  // namespace
}  // namespace qorsa::backup

namespace qorsa::backup {
namespace {
namespace scheduler_test {

TEST_F(SchedulerTest, InEventsModeAWriteGivesAnEventScanAfterThreeSeconds) {
  settings_->Update(Settings(settings::Events));
  auto watch = std::make_shared<RecordingWatch>();
  auto b = Add("root", [watch](const LPath&) { return watch; });
  std::filesystem::create_directories(dir_ / "root" / "a");
  ASSERT_FALSE(b->StartScheduling(false));
  EXPECT_TRUE(b->HasFileEvents());
  EXPECT_FALSE(b->EventsFallback());
  ASSERT_TRUE(starts_->WaitFor(1));
  starts_->Finish(0);
  // The backup registers the watch, then the debouncer sets its callback on a task of its own.
  events::LocalCallback cb = watch->Get(2);
  ASSERT_TRUE(cb);
  const size_t before = clock_.Pending();
  cb(PathEvent("/a/new.txt"));
  ASSERT_TRUE(clock_.BlockUntil(before + 2, 5s));  // the quiet timer and the cap
  clock_.Advance(2s);
  // That no scan comes before three quiet seconds takes a real pause to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(starts_->Size(), 1u);
  clock_.Advance(1s);
  ASSERT_TRUE(starts_->WaitFor(2));
  EXPECT_EQ(starts_->At(1).req.Operation, ScanOperation::EventScan);
  EXPECT_EQ(starts_->At(1).req.Paths, std::vector<LPath>{P("root/a")});
  // Leaving the mode stops the debouncer.
  ASSERT_FALSE(b->SchedulerModeChanged(settings::Interval, *sched_, nullptr));
  EXPECT_FALSE(b->HasFileEvents());
}

}  // namespace scheduler_test
}  // namespace
}  // namespace qorsa::backup

namespace qorsa::backup {
namespace {
namespace scheduler_test {

TEST_F(SchedulerTest, ModeChangesAndResumeAskForFullScans) {
  settings_->Update(Settings(settings::Interval));
  auto one = Add("one");
  auto two = Add("two");
  ASSERT_FALSE(one->GetScheduler()->Start());
  ASSERT_FALSE(two->GetScheduler()->Start());
  // Interval to Scheduled: no scan; an unchanged mode: none either.
  EXPECT_FALSE(sched_->UpdateSettings(Settings(settings::Scheduled)));
  EXPECT_FALSE(sched_->UpdateSettings(Settings(settings::Scheduled)));
  // A scan asked for would have started already: Scan returns once the loop has taken it.
  EXPECT_EQ(starts_->Size(), 0u);
  // Scheduled to Interval: every folder is asked for a full scan (they share the slot).
  EXPECT_TRUE(sched_->UpdateSettings(Settings(settings::Interval)));
  ASSERT_TRUE(starts_->WaitFor(1));
  starts_->Finish(0);
  ASSERT_TRUE(starts_->WaitFor(2));
  starts_->Finish(1);
  // After a stop of all, Events mode resumes with a full scan of each folder not paused.
  ASSERT_FALSE(sched_->StopAll());
  EXPECT_FALSE(one->GetScheduler()->IsRunning());
  settings_->Update(Settings(settings::Events));
  ASSERT_FALSE(two->GetScheduler()->Pause());
  ASSERT_FALSE(sched_->ResumeAll(Scheduler::DontForceScanOnResume));
  EXPECT_TRUE(one->GetScheduler()->IsRunning());
  EXPECT_FALSE(two->GetScheduler()->IsRunning());
  ASSERT_TRUE(starts_->WaitFor(3));
  EXPECT_EQ(starts_->At(2).req.Paths, std::vector<LPath>{P("one")});
  starts_->Finish(2);
  ASSERT_TRUE(testsupport::Eventually([&] { return Count(BackupUpdateHint::BackupQueueFinished) == 3; }, 10s));
  // As above: that no further start follows the queue's end takes a real pause to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(starts_->Size(), 3u);
}

}  // namespace scheduler_test
}  // namespace
}  // namespace qorsa::backup

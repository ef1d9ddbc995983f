// An event scan of one folder of 1,000 files through the scheduler, the scan execution, the
// database and the queue (the cloud is a null uploader): from the request until the queue has
// ended. The goal is under 50 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "exe/qorsad/daemon/backup/backup.h"
#include "exe/qorsad/daemon/backup/scheduler.h"
#include "exe/qorsad/daemon/backup/schedulerfakes_test.h"
#include "exe/qorsad/daemon/backup/treecount.h"
#include "pkg/concurrent/executors.h"
#include "pkg/log/log.h"

namespace {

using namespace qorsa;
using namespace qorsa::backup;

struct NullRemote final : RemoteTree {
  Result<measure::Count> CountTree(const RPath&) override { return measure::Count{}; }
  Error Delete(const concurrent::Context&, const RPath&) override { return {}; }
  Result<bool> FileExists(const RPath&) override { return false; }
  Error Mkdir(const RPath&) override { return {}; }
  Error Move(const RPath&, const RPath&) override { return {}; }
  Result<pathitem::PathItem> SimpleFolderListing(const RPath&) override { return pathitem::PathItem{}; }
  Error Upload(qftp::UploadFileRequest& req) override {
    req.Checksum = "0123456789abcdef0123456789abcdef";
    return {};
  }
};

struct Setup {
  Setup() {
    char tmpl[] = "/tmp/bench_backup_events.XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "root" / "folder");
    for (int i = 0; i < 1000; ++i) std::ofstream(dir / "root" / "folder" / fmt::format("file{:04}.txt", i)) << i;
    db = *database::Database::Open(qorsa::fsenv::Default(), localpath::NewFromAbsolute((dir / "data" / "db").string()),
                                   database::Options{.no_sync = true});
    config::BackupSettings s;
    s.Mode = settings::Manual;
    SchedulerDeps d;
    d.db = FromDatabase(db);
    d.remote = std::make_shared<NullRemote>();
    d.excluder = std::make_shared<MockIgnorer>();
    d.settings = std::make_shared<config::SchedulerRuntimeSettings>(s);
    d.datadir = localpath::NewFromAbsolute((dir / "data").string());
    d.rt = runtime::Runtime{&fsenv::Default(), &concurrent::RealClock(), &executor};
    d.stats = &stats;
    d.start = EngineScanStarter();
    d.account = std::make_shared<FakeAccount>();  // logged out: no missing-file check beside the scans
    d.missing = std::make_shared<FakeMissing>();
    d.crash = std::make_shared<crash::HubReporter>(std::make_shared<crash::Hub>(*crash::Client::New({})));  // reporting off
    d.history = qorsa::backuphistory::StoryStore::Setup(qorsa::backuphistory::FromBackupDatabase(db),
                                                        concurrent::RealClock())
                    .first;
    sched = Scheduler::NewScheduler(std::move(d));
    sched->BackupObserver()->OnUpdate([this](Backup&, BackupUpdateHint h) {
      if (h == BackupUpdateHint::BackupQueueFinished) {
        std::lock_guard lock(mu);
        ++queues;
        cv.notify_all();
      }
      return true;
    });
    backupmodel::Root r;
    r.Path = localpath::NewFromAbsolute((dir / "root").string());
    r.Name = "root";
    r.Device = "bench";
    r.DeviceID = "dev";
    r.AutoRepairVersion = 1;
    auto [id, err] = db->AddRoot(r);
    b = Backup::NewBackup(r.Path, r.Name, concurrent::RealClock());
    b->SetRoot(r);
    b->SetDatabaseID(id);
    (void)b->AttachScheduler(*sched, nullptr);
    (void)b->StartScheduling(false);  // the first, full scan uploads everything
    Wait(1);
  }
  ~Setup() {
    (void)b->DetachScheduler();
    b.reset();
    sched.reset();
    executor.Stop();
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }
  void Wait(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return queues >= n; });
  }
  int Queues() {
    std::lock_guard lock(mu);
    return queues;
  }

  iostats::IOStats stats{concurrent::RealClock()};
  concurrent::ThreadExecutor executor;
  std::filesystem::path dir;
  std::shared_ptr<database::Database> db;
  std::shared_ptr<Scheduler> sched;
  std::shared_ptr<Backup> b;
  std::mutex mu;
  std::condition_variable cv;
  int queues = 0;
};

void EventScan(benchmark::State& state, bool change) {
  log::SetOutput([](std::string_view) {});
  Setup s;
  const LPath folder = localpath::NewFromAbsolute((s.dir / "root" / "folder").string());
  int n = s.Queues();
  int round = 0;
  for (auto _ : state) {
    if (change) {
      state.PauseTiming();
      std::ofstream(s.dir / "root" / "folder" / "file0000.txt", std::ios::trunc) << std::string(size_t(++round % 50 + 2), 'x');
      state.ResumeTiming();
    }
    (void)s.b->ScanSelection({folder});
    s.Wait(++n);
  }
  state.counters["files"] = 1000;
  log::SetOutput(nullptr);
}

void BM_EventScanUnchangedFolder(benchmark::State& state) { EventScan(state, false); }
void BM_EventScanOneFileChanged(benchmark::State& state) { EventScan(state, true); }

BENCHMARK(BM_EventScanUnchangedFolder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EventScanOneFileChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

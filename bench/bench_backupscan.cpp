// The backup scan on generated trees (10 folders per folder, 100 files per leaf folder) beside
// find over the same tree: the first scan with an uploader that does nothing, a rescan of the
// unchanged tree, a rescan with 0.1 % of the files changed, and the peak memory the first scan
// adds, in all, split into the heap and mapped file pages, and the dirty pages (heap and written
// mapped pages: what the kernel cannot simply drop). Each rate comes also per CPU
// second used. QORSA_BENCH_DIR picks where trees go (default /dev/shm), QORSA_BENCH_FILES the
// sizes (default "100000,1000000").
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/scantree.h"
#include "exe/qorsad/daemon/backup/scan.h"
#include "pkg/concurrent/executors.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/log.h"

using namespace qorsa;
namespace fs = std::filesystem;

namespace {

// The program's runtime: the queues and scans run on its executor, joined at exit.
const runtime::Runtime& Rt() {
  static concurrent::ThreadExecutor executor;
  static const runtime::Runtime rt{&fsenv::Default(), &concurrent::RealClock(), &executor};
  return rt;
}

class nullRemote final : public backup::RemoteTree {
 public:
  Result<measure::Count> CountTree(const remotepath::RPath&) override { return measure::Count{}; }
  Error Delete(const concurrent::Context&, const remotepath::RPath&) override { return {}; }
  Result<bool> FileExists(const remotepath::RPath&) override { return true; }
  Error Mkdir(const remotepath::RPath&) override { return {}; }
  Error Move(const remotepath::RPath&, const remotepath::RPath&) override { return {}; }
  Result<pathitem::PathItem> SimpleFolderListing(const remotepath::RPath&) override { return pathitem::PathItem{}; }
  Error Upload(qftp::UploadFileRequest& req) override {
    req.Checksum = "d41d8cd98f00b204e9800998ecf8427e";
    return {};
  }
};

class noIgnores final : public qorsa::ignores::Ignorer {
 public:
  bool CheckIgnoreFile() override { return false; }
  std::pair<bool, std::string> Ignore(const localpath::LPath&, const localpath::LPath&, const fsenv::FileInfo&) override {
    return {false, ""};
  }
};

class benchBackup final : public backup::ScanBackup {
 public:
  explicit benchBackup(const localpath::LPath& p) : counter_(p) {
    root_.Path = p;
    root_.Name = "bench";
    root_.Device = root_.DeviceID = "dev1";
  }
  localpath::LPath Path() override { return root_.Path; }
  std::string Name() override { return root_.Name; }
  std::string DatabaseID() override { return root_.DatabaseID(); }
  Result<remotepath::RPath> RemotePath() override { return remotepath::NewFromModulePath(remotepath::Backup, "dev1", "bench"); }
  backupmodel::Root GetRoot() override { return root_; }
  void UpdateRoot(const std::function<void(backupmodel::Root&)>& f) override { f(root_); }
  backup::rootCounter& Counter() override { return counter_; }
  std::shared_ptr<workingtree::WorkingTree> WorkingTree() override { return nullptr; }
  bool IsBusy() override { return false; }
  bool IsPaused() override { return false; }
  void ResetInvalids() override {}
  void IgnoredScanPath(const localpath::LPath&, const Error&) override {}
  void ReportRootEmpty() override {}
  void ReportRootError(const Error&) override {}
  void ClearRootError() override {}
  void ReportRootDeleted() override {}
  void ReportRootPermissionDenied(const Error&) override {}
  void AddUploadError(const localpath::LPath&, const backupmodel::File&, const Error&) override {}
  void ClearUploadError(const localpath::LPath&) override {}
  void ClearUploadErrors(const localpath::LPath&) override {}
  void ReportCaseTwins(const localpath::LPath&, std::vector<backup::CaseTwin>) override {}

 private:
  backupmodel::Root root_;
  backup::rootCounter counter_;
};

int64_t rssKB(const char* key, const char* file = "/proc/self/status") {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + std::strlen(key));
  }
  return 0;
}

// The pages the process holds: heap and stacks and what it dirtied in mapped files, leaving out
// clean file pages, which the kernel takes back at will.
int64_t dirtyKB() {
  return rssKB("Private_Dirty:", "/proc/self/smaps_rollup") + rssKB("Shared_Dirty:", "/proc/self/smaps_rollup");
}

struct Tree {
  std::string dir;
  int64_t files = 0;
  std::shared_ptr<database::Database> db;
  std::shared_ptr<backup::ScanBackup> backup;
  std::shared_ptr<backup::QueueFactory> factory;
  std::shared_ptr<qorsa::backuphistory::StoryStore> history;
};

Tree& tree(int64_t files) {
  static std::map<int64_t, Tree> trees;
  auto& t = trees[files];
  if (!t.dir.empty()) return t;
  t.files = files;
  t.dir = fmt::format("{}/qorsa-bench-{}", bench::BaseDir(), files);
  fs::remove_all(t.dir);
  fs::create_directories(t.dir + "/tree");
  fs::create_directories(t.dir + "/data");
  int levels = files >= 1000000 ? 4 : files >= 100000 ? 3 : files >= 10000 ? 2 : 1;
  bench::MakeTree(t.dir + "/tree", levels);
  auto root = localpath::NewFromAbsolute(t.dir + "/tree");
  t.db = *database::Database::Open(qorsa::fsenv::Default(), localpath::NewFromAbsolute(t.dir + "/data/db"));
  t.backup = std::make_shared<benchBackup>(root);
  (void)t.db->AddRoot(t.backup->GetRoot());
  t.factory = std::make_shared<backup::QueueFactory>(localpath::NewFromAbsolute(t.dir + "/data"), nullptr, Rt());
  t.history = qorsa::backuphistory::StoryStore::Setup(qorsa::backuphistory::FromBackupDatabase(t.db),
                                                      concurrent::RealClock())
                  .first;
  return t;
}

// A scheduler that never stops the scan and takes no hints.
class benchOwner final : public backup::ScanOwner {
 public:
  explicit benchOwner(localpath::LPath root) : root_(std::move(root)) {}
  int32_t State() override { return backup::kStateRunning; }
  void Hint(int) override {}
  bool RootExists() override { return fsutil::PathExists(root_, fsenv::Default()); }

 private:
  localpath::LPath root_;
};

double scanOnce(Tree& t) {
  backup::ScanDeps d;
  d.backup = t.backup;
  d.db = backup::FromDatabase(t.db);
  d.excluder = std::make_shared<noIgnores>();
  d.remote = std::make_shared<nullRemote>();
  d.queueFactory = t.factory;
  d.rt = Rt();
  static iostats::IOStats stats{concurrent::RealClock()};
  d.stats = &stats;
  d.store = t.history;
  d.settings = std::make_shared<config::SchedulerRuntimeSettings>();
  d.crash = std::make_shared<crash::HubReporter>(std::make_shared<crash::Hub>(*crash::Client::New({})));  // reporting off
  // The one scan slot, held as a folder's scheduler holds it for its scan.
  d.scanThrottler = throttler::NewThrottler(1);
  (void)d.scanThrottler->TryClaim(signal::NewSignal(), false);
  const auto ended = concurrent::Chan<concurrent::Unit>::Make(1);
  d.queueDone = [ended](std::shared_ptr<backup::ScanBackup>) { ended.Send(concurrent::Unit{}); };
  d.owner = std::make_shared<benchOwner>(t.backup->Path());
  d.isDesktop = true;
  d.rt.env = &fsenv::Default();
  auto start = std::chrono::steady_clock::now();
  auto req = backup::CheckScan(d, backupmodel::ScanOperation::FullScan, {});
  auto s = backup::startScan(d, *req);
  ended.Recv();
  s->cancel();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double findOnce(Tree& t) { return bench::FindOnce(t.dir + "/tree"); }

// Beside the rate, the rate per CPU second the run used: on a busy machine the wall time says
// more about the other work than about this one.
void report(benchmark::State& state, Tree& t, double secs, double cpu) {
  state.SetIterationTime(secs);
  state.counters["files_per_s"] = double(t.files) / secs;
  state.counters["files_per_cpu_s"] = cpu > 0 ? double(t.files) / cpu : 0;
}

double timed(int who, Tree& t, double (*run)(Tree&), double& cpu) {
  double before = bench::CpuSeconds(who);
  double secs = run(t);
  cpu = bench::CpuSeconds(who) - before;
  return secs;
}

void BM_Find(benchmark::State& state) {
  auto& t = tree(state.range(0));
  for (auto _ : state) {
    double cpu = 0;
    double secs = timed(RUSAGE_CHILDREN, t, findOnce, cpu);
    report(state, t, secs, cpu);
  }
}

void BM_FirstScanNullUploader(benchmark::State& state) {
  auto& t = tree(state.range(0));
  log::SetOutput([](std::string_view) {});
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
    int64_t before = rssKB("VmRSS:");
    int64_t anonBefore = rssKB("RssAnon:"), mappedBefore = rssKB("RssFile:") + rssKB("RssShmem:");
    int64_t dirtyBefore = dirtyKB();
    // The peak split in two, sampled: heap and stacks, and pages of mapped files (the backup
    // store and the disk queue of parked items).
    std::atomic<bool> stop{false};
    int64_t anonPeak = anonBefore, mappedPeak = mappedBefore, dirtyPeak = dirtyBefore;
    std::thread sampler([&] {
      // The dirty pages less often: reading them walks the page tables and holds up the scan's
      // own page faults and thread starts.
      for (int n = 0; !stop.load(); ++n) {
        anonPeak = std::max(anonPeak, rssKB("RssAnon:"));
        mappedPeak = std::max(mappedPeak, rssKB("RssFile:") + rssKB("RssShmem:"));
        if (n % 20 == 0) dirtyPeak = std::max(dirtyPeak, dirtyKB());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    double cpu = 0;
    double secs = timed(RUSAGE_SELF, t, scanOnce, cpu);
    stop = true;
    sampler.join();
    dirtyPeak = std::max(dirtyPeak, dirtyKB());
    report(state, t, secs, cpu);
    state.counters["peak_rss_growth_MB"] = double(rssKB("VmHWM:") - before) / 1024.0;
    state.counters["peak_anon_growth_MB"] = double(anonPeak - anonBefore) / 1024.0;
    state.counters["peak_mapped_growth_MB"] = double(mappedPeak - mappedBefore) / 1024.0;
    state.counters["peak_dirty_growth_MB"] = double(dirtyPeak - dirtyBefore) / 1024.0;
  }
}

void BM_RescanUnchanged(benchmark::State& state) {
  auto& t = tree(state.range(0));
  for (auto _ : state) {
    double cpu = 0;
    double secs = timed(RUSAGE_SELF, t, scanOnce, cpu);
    report(state, t, secs, cpu);
  }
}

void BM_RescanOnePermilleChanged(benchmark::State& state) {
  auto& t = tree(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    int64_t n = 0, want = t.files / 1000;
    for (auto it = fs::recursive_directory_iterator(t.dir + "/tree"); it != fs::recursive_directory_iterator() && n < want;
         ++it) {
      if (!it->is_regular_file()) continue;
      if ((std::hash<std::string>{}(it->path().string()) % 1000) != 0) continue;
      std::ofstream(it->path()) << "changed" << n;
      ++n;
    }
    state.ResumeTiming();
    double cpu = 0;
    double secs = timed(RUSAGE_SELF, t, scanOnce, cpu);
    report(state, t, secs, cpu);
  }
}

int reg = bench::RegisterRuns("100000,1000000", "1000", {{"Find", BM_Find},
                                                 {"FirstScanNullUploader", BM_FirstScanNullUploader},
                                                 {"RescanUnchanged", BM_RescanUnchanged},
                                                 {"RescanOnePermilleChanged", BM_RescanOnePermilleChanged},
                                                 {"FindAgain", BM_Find}});

}  // namespace

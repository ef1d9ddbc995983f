// The sync scanner's full scan of an unchanged tree (10 folders per folder, 100 files per leaf
// folder) beside find -printf over the same tree in the same run: the scan goes through the sync
// file-system layer, the whole filter chain and the name changers, as the sync application
// builds them. "of_find" is the scan's rate over the rate of the find run before it (the goal is
// at least 0.5). QORSA_BENCH_DIR picks where trees go (default /dev/shm), QORSA_BENCH_FILES the
// sizes (default "100000").
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/scantree.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/log/log.h"
#include "sync/filesystem/filesystem.h"
#include "sync/pathfilter/pathfilter.h"
#include "sync/source/namechange/namechange.h"
#include "sync/source/scanner.h"

using namespace qorsa;
namespace stdfs = std::filesystem;

namespace {

struct Tree {
  std::string dir;
  std::int64_t files = 0;
  double findRate = 0;  // files per second of the last find run
};

Tree& tree(std::int64_t files) {
  static std::map<std::int64_t, Tree> trees;
  auto& t = trees[files];
  if (!t.dir.empty()) return t;
  t.files = files;
  t.dir = fmt::format("{}/qorsa-bench-syncscan-{}", bench::BaseDir(), files);
  stdfs::remove_all(t.dir);
  stdfs::create_directories(t.dir + "/tree");
  bench::MakeTree(t.dir + "/tree", files >= 1000000 ? 4 : files >= 100000 ? 3 : files >= 10000 ? 2 : 1);
  return t;
}

double scanOnce(Tree& t, std::int64_t& found) {
  auto fs = *filesystem::NewFilesystem(filesystem::Options{
      .tracer = trace::NewDiscardTracer(), .kind = filesystem::FileSystemType::OsFS, .env = &fsenv::Default()});
  auto filter = pathfilter::New(trace::NewDiscardTracer(), relativepath::FromText("/.qorsaclouddownload"),
                                [](const Error&, bool) {}, {});
  auto changer = namechange::New(namechange::Deps{.fs = fs, .log = trace::NewDiscardTracer()});
  auto scanner = source::NewScanner(fs, filter, changer, nullptr);
  auto start = std::chrono::steady_clock::now();
  source::ScanResult r = scanner->Scan(localpath::NewFromAbsolute(t.dir + "/tree"));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  found = r.err ? -1 : r.tree.Stats().Files;
  return secs;
}

void BM_Find(benchmark::State& state) {
  auto& t = tree(state.range(0));
  for (auto _ : state) {
    double before = bench::CpuSeconds(RUSAGE_CHILDREN);
    double secs = bench::FindOnce(t.dir + "/tree");
    double cpu = bench::CpuSeconds(RUSAGE_CHILDREN) - before;
    if (secs <= 0) {
      state.SkipWithError("find failed");
      return;
    }
    state.SetIterationTime(secs);
    t.findRate = double(t.files) / secs;
    state.counters["files_per_s"] = t.findRate;
    state.counters["files_per_cpu_s"] = cpu > 0 ? double(t.files) / cpu : 0;
  }
}

void BM_ScanUnchanged(benchmark::State& state) {
  auto& t = tree(state.range(0));
  log::SetOutput([](std::string_view) {});
  for (auto _ : state) {
    std::int64_t found = 0;
    double before = bench::CpuSeconds(RUSAGE_SELF);
    double secs = scanOnce(t, found);
    double cpu = bench::CpuSeconds(RUSAGE_SELF) - before;
    if (found != t.files) {
      state.SkipWithError(fmt::format("scan found {} of {} files", found, t.files).c_str());
      return;
    }
    state.SetIterationTime(secs);
    double rate = double(t.files) / secs;
    state.counters["files_per_s"] = rate;
    state.counters["files_per_cpu_s"] = cpu > 0 ? double(t.files) / cpu : 0;
    state.counters["of_find"] = t.findRate > 0 ? rate / t.findRate : 0;
  }
}

// A first scan warms the caches; each unchanged scan follows a find of its own.
int reg = bench::RegisterRuns("100000", "1000", {{"WarmUp", BM_ScanUnchanged},
                                         {"Find", BM_Find},
                                         {"ScanUnchanged", BM_ScanUnchanged},
                                         {"FindAgain", BM_Find},
                                         {"ScanUnchangedAgain", BM_ScanUnchanged}});

}  // namespace

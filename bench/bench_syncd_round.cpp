// Full-check rounds of sync through the built qorsad and qorsa-cli against the fake cloud on
// loopback, the tree seeded on both sides directly (bench/syncd.h).
//
// UpToDateRound/N: one `qorsa-cli sync trigger` over a root of N files already in sync on both
// sides; N from QORSA_BENCH_FILES (sizes separated by ",", default 100000). Goals: 1 s and 1 MB
// written for 100,000 files, 10 s for 1,000,000. The daemon has run since the set-up, and the
// round before the measured ones settled the change cursor: the measured rounds are those of a
// daemon that keeps running (after a restart every trigger builds the sync application anew,
// and the first round of one lists the account). written_kB and read_kB are qorsad's storage
// traffic over the round (/proc/<pid>/io write_bytes, read_bytes), wchar_kB what it handed to
// write calls; listings the listings of the whole account it asked for (0 while the change
// cursor stays), tree_files_written the tree dumps it wrote again (0 when their text is the
// same). Memory of qorsad over the same round: its peak
// (VmHWM, set back to the current size just before) and its resident size right after, per file,
// whole and above the resident size of the daemon logged in, before the set-up. Goals:
// 1 KB per file at the peak, 300 bytes per file after. qorsad_cpu_ms is the daemon's CPU time
// over the round, fake_cpu_ms that of this process, which hosts the fake cloud.
//
// OneChangedRound/N: one file of that root written anew, then one `qorsa-cli sync trigger`, which
// uploads it; the daemon's CPU time and this process's over the round.
//
// FirstSync/N: the first round of a root of N files of 4 KiB (QORSA_BENCH_FIRST_FILES, default
// 10000; QORSA_BENCH_FIRST_BYTES sets the size, QORSA_BENCH_FIRST_FOLDERS spreads them over that
// many folders instead of 100 a folder) into an empty remote side, in files per second, with the
// daemon's CPU time over the round and that of this process, which hosts the fake cloud
// (fake_cpu_ms), the daemon's context switches a file over the round (qorsad_switches_per_file,
// summed over its threads), and the daemon's peak resident size over the round (peak_MB, set back just
// before) beside its size logged in (start_MB), and its resident size right after (after_MB), both
// also per file above start_MB. The fake counts the bodies instead of keeping
// them. FirstSync/N/S uploads with S slots and checksums with as many as the daemon allows up to
// S; S 0 keeps the daemon's defaults (6 and 2). The slot counts run one after the other in the
// same run, so that they compare on the same machine state: QORSA_BENCH_FIRST_SLOTS lists them
// (separated by ",", default "8,0"; 8 is bench_upload's BM_UploadTenThousand4KiB, whose figure
// FirstSync/N/8 compares with), and QORSA_BENCH_FIRST_DEFAULTS=1 runs only 0. QORSA_BENCH_PID_FILE
// names a file that gets the daemon's pid just before the round, for a profiler to attach.
//
// ThreadsUnderSyncAndBackup/N: the first round of a root of N files of 4 KiB (as FirstSync, with
// the daemon's default slots) while a backup of another N files of 4 KiB runs beside it, both
// started together; done when the round has ended and the cloud holds the whole backup. The
// daemon's threads (/proc/<pid>/status Threads) are sampled every 5 ms: threads_peak over the
// run, threads_idle before it and threads_after once both have ended. The executor keeps every
// thread it starts until the daemon stops, so threads_after less threads_idle is what the load
// made it start: the executor's high-water mark above idle.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "bench/scantree.h"
#include "bench/smoke.h"
#include "bench/syncd.h"
#include "sync/model/diff.h"

namespace {

using namespace qorsa;
using namespace qorsa::bench::syncd;

struct Synced {
  std::unique_ptr<SyncWorld> world;
  long startKb = 0;  // VmRSS of the daemon logged in, before the set-up
};

// A root of n files in sync on both sides, its daemon past two rounds; built once per size.
Result<Synced*> SyncedRoot(long long n) {
  static std::map<long long, std::unique_ptr<Synced>> made;
  if (auto it = made.find(n); it != made.end()) return it->second.get();
  auto w = SyncWorld::Start();
  if (!w) return errors::Fail(w.error());
  SyncWorld& world = **w;
  auto t0 = SteadyClock::now();
  if (Error e = world.Seed(n)) return errors::Fail(e);
  fmt::print(stderr, "seeded {} files on both sides in {:.1f} s\n", n, Seconds(SteadyClock::now() - t0));
  auto s = std::make_unique<Synced>();
  s->startKb = world.DaemonKb("VmRSS:");
  if (Error e = world.Setup()) return errors::Fail(e);
  t0 = SteadyClock::now();
  if (Error e = world.Trigger()) return errors::Fail(e);
  fmt::print(stderr, "first round (both sides hold the tree) in {:.1f} s\n", Seconds(SteadyClock::now() - t0));
  if (Error e = world.Trigger()) return errors::Fail(e);
  s->world = std::move(*w);
  return (made[n] = std::move(s)).get();
}

// The round's difference written to the dump is empty.
Error DiffEmpty(SyncWorld& world, const char* name) {
  const std::string bytes = e2e::Slurp((world.DumpDir() / name).string());
  auto d = model::LoadTreeDiff(bytes);
  if (!d) return errors::Errorf("{}: {}", name, d.error().Message());
  if (!d->Equal()) return errors::Errorf("the round was not up to date: {} holds {} bytes of changes", name, bytes.size());
  return {};
}

void BM_UpToDateRound(benchmark::State& state) {
  const long long n = state.range(0);
  auto synced = SyncedRoot(n);
  if (!synced) return state.SkipWithError(synced.error().Message().c_str());
  Synced& s = **synced;
  SyncWorld& world = *s.world;
  for (auto _ : state) {
    if (Error e = world.ResetDaemonPeak()) return state.SkipWithError(e.Message().c_str());
    const long long writtenBefore = world.DaemonIo("write_bytes:"), readBefore = world.DaemonIo("read_bytes:"),
                    wcharBefore = world.DaemonIo("wchar:");
    const size_t listingsBefore = world.Listings();
    const auto dumpsBefore = world.DumpTimes();
    const long long ticksBefore = world.DaemonTicks();
    const double ownBefore = qorsa::bench::CpuSeconds(RUSAGE_SELF);
    const auto wallStart = std::chrono::system_clock::now();
    const auto start = SteadyClock::now();
    if (Error e = world.Trigger()) return state.SkipWithError(e.Message().c_str());
    const double seconds = Seconds(SteadyClock::now() - start);
    const auto wallEnd = std::chrono::system_clock::now();
    state.counters["qorsad_cpu_ms"] = double(world.DaemonTicks() - ticksBefore) * 1000 / double(::sysconf(_SC_CLK_TCK));
    // The fake cloud serves the listing from this process.
    state.counters["fake_cpu_ms"] = (qorsa::bench::CpuSeconds(RUSAGE_SELF) - ownBefore) * 1000;
    const long peakKb = world.DaemonKb("VmHWM:");
    const long afterKb = world.DaemonKb("VmRSS:");
    state.SetIterationTime(seconds);

    for (const char* name : {"local.diff", "remote.diff"}) {
      if (Error e = DiffEmpty(world, name)) return state.SkipWithError(e.Message().c_str());
    }
    state.counters["written_kB"] = double(world.DaemonIo("write_bytes:") - writtenBefore) / 1024;
    state.counters["read_kB"] = double(world.DaemonIo("read_bytes:") - readBefore) / 1024;
    state.counters["wchar_kB"] = double(world.DaemonIo("wchar:") - wcharBefore) / 1024;
    state.counters["listings"] = double(world.Listings() - listingsBefore);
    const auto dumpsAfter = world.DumpTimes();
    int rewritten = 0;
    for (size_t i = 0; i < dumpsAfter.size(); ++i) {
      if (!dumpsAfter[i]) return state.SkipWithError(fmt::format("{} is missing", DumpNames()[i]).c_str());
      const bool tree = std::string_view(DumpNames()[i]).ends_with(".tree");
      rewritten += tree && dumpsAfter[i] != dumpsBefore[i] && *dumpsAfter[i] >= wallStart && *dumpsAfter[i] <= wallEnd;
    }
    state.counters["tree_files_written"] = rewritten;

    const double files = double(n);
    state.counters["files"] = files;
    state.counters["peak_MB"] = double(peakKb) / 1024;
    state.counters["after_MB"] = double(afterKb) / 1024;
    state.counters["start_MB"] = double(s.startKb) / 1024;
    state.counters["peak_B_per_file"] = double(peakKb) * 1024 / files;
    state.counters["peak_above_start_B_per_file"] = double(peakKb - s.startKb) * 1024 / files;
    state.counters["after_B_per_file"] = double(afterKb) * 1024 / files;
    state.counters["after_above_start_B_per_file"] = double(afterKb - s.startKb) * 1024 / files;
  }
}

// RssOverRounds/N: QORSA_BENCH_ROUNDS (default 100, 3 in the smoke pass) up-to-date rounds in a
// row over the same root, after those of UpToDateRound; qorsad's resident size after the first
// and after the last, and its growth per round between the two (goal: none).
void BM_RssOverRounds(benchmark::State& state) {
  const long long n = state.range(0);
  const long long rounds = Setting("QORSA_BENCH_ROUNDS", qorsa::bench::Size(100LL, 3LL));
  auto synced = SyncedRoot(n);
  if (!synced) return state.SkipWithError(synced.error().Message().c_str());
  SyncWorld& world = *(*synced)->world;
  for (auto _ : state) {
    const auto start = SteadyClock::now();
    long firstKb = 0, lastKb = 0, maxKb = 0;
    for (long long r = 0; r < rounds; ++r) {
      if (Error e = world.Trigger()) return state.SkipWithError(e.Message().c_str());
      lastKb = world.DaemonKb("VmRSS:");
      maxKb = std::max(maxKb, lastKb);
      if (r == 0) firstKb = lastKb;
    }
    state.SetIterationTime(Seconds(SteadyClock::now() - start));
    state.counters["rounds"] = double(rounds);
    state.counters["rss_first_MB"] = double(firstKb) / 1024;
    state.counters["rss_last_MB"] = double(lastKb) / 1024;
    state.counters["rss_max_MB"] = double(maxKb) / 1024;
    state.counters["growth_kB_per_round"] = rounds > 1 ? double(lastKb - firstKb) / double(rounds - 1) : 0;
  }
}

void BM_OneChangedRound(benchmark::State& state) {
  const long long n = state.range(0);
  auto synced = SyncedRoot(n);
  if (!synced) return state.SkipWithError(synced.error().Message().c_str());
  SyncWorld& world = *(*synced)->world;
  static long long change = 0;
  for (auto _ : state) {
    const std::string rel = FixturePath(change % n);
    const std::string content = fmt::format("fixture file {}, change {}\n", change % n, change);
    ++change;
    if (Error e = WriteFile(world.Root() / rel, content)) return state.SkipWithError(e.Message().c_str());
    const long long ticksBefore = world.DaemonTicks();
    const double ownBefore = qorsa::bench::CpuSeconds(RUSAGE_SELF);
    const auto start = SteadyClock::now();
    if (Error e = world.Trigger()) return state.SkipWithError(e.Message().c_str());
    state.SetIterationTime(Seconds(SteadyClock::now() - start));
    state.counters["qorsad_cpu_ms"] = double(world.DaemonTicks() - ticksBefore) * 1000 / double(::sysconf(_SC_CLK_TCK));
    state.counters["fake_cpu_ms"] = (qorsa::bench::CpuSeconds(RUSAGE_SELF) - ownBefore) * 1000;
    if (!world.RemoteHolds(rel, md5::Checksum(content))) {
      return state.SkipWithError(fmt::format("the round did not upload {}\n{}", rel, world.LogTail()).c_str());
    }
  }
}

// Where the n-th file of a written tree goes.
using PathOf = std::function<std::string(long long)>;

// n files of bytes random bytes each (from seed) at path(i) below root; their MD5s.
Result<std::vector<std::string>> WriteRandomFiles(const fs::path& root, long long n, uint64_t seed, size_t bytes,
                                                  const PathOf& path) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> sums;
  fs::path lastDir;
  for (long long i = 0; i < n; ++i) {
    std::string content(bytes, '\0');
    for (size_t at = 0; at < content.size(); at += 8) {
      const uint64_t r = rng();
      std::memcpy(content.data() + at, &r, std::min<size_t>(8, content.size() - at));
    }
    const fs::path p = root / path(i);
    if (p.parent_path() != lastDir) fs::create_directories(lastDir = p.parent_path());
    if (Error e = WriteFile(p, content)) return errors::Fail(e);
    sums.push_back(md5::Checksum(content));
  }
  return sums;
}

// A world whose fake counts the uploaded bodies instead of keeping them.
Result<std::unique_ptr<SyncWorld>> SinkingWorld() {
  auto w = SyncWorld::Start();
  if (w) (*w)->Cloud().SinkUploads(true);
  return w;
}

void BM_FirstSync(benchmark::State& state) {
  const long long n = state.range(0);
  const long uploads = long(state.range(1));
  for (auto _ : state) {
    auto w = SinkingWorld();
    if (!w) return state.SkipWithError(w.error().Message().c_str());
    SyncWorld& world = **w;
    if (uploads > 0) {
      // The daemon takes at most one checksum thread fewer than the machine has processors.
      const long sums = std::min<long>(uploads, std::max<long>(1, ::sysconf(_SC_NPROCESSORS_ONLN) - 1));
      for (auto [name, slots] : {std::pair<const char*, long>{"maxuploads", uploads}, {"maxchecksumthreads", sums}}) {
        e2e::Outcome o = world.World().Cli({"config", name, std::to_string(slots)});
        if (o.Code != 0) return state.SkipWithError(fmt::format("config {}: {}", name, e2e::Show(o)).c_str());
      }
    }
    const size_t bytes = size_t(Setting("QORSA_BENCH_FIRST_BYTES", 4096));
    const long long folders = Setting("QORSA_BENCH_FIRST_FOLDERS", 0);
    const PathOf path = [folders](long long i) {
      return folders > 0 ? fmt::format("d{:03}/f{:06}.bin", i % folders, i) : FixturePath(i);
    };
    auto sums = WriteRandomFiles(world.Root(), n, n, bytes, path);
    if (!sums) return state.SkipWithError(sums.error().Message().c_str());
    const long startKb = world.DaemonKb("VmRSS:");
    if (Error e = world.Setup()) return state.SkipWithError(e.Message().c_str());
    if (Error e = world.ResetDaemonPeak()) return state.SkipWithError(e.Message().c_str());
    // A profiler started on this pid sees the round (and the daemon's stop after it).
    if (const char* pidFile = std::getenv("QORSA_BENCH_PID_FILE"); pidFile && *pidFile) {
      std::ofstream(pidFile) << world.DaemonPid() << "\n";
    }
    const long long ticksBefore = world.DaemonTicks();
    const long long switchesBefore = world.DaemonSwitches();
    const double ownBefore = qorsa::bench::CpuSeconds(RUSAGE_SELF);
    const auto start = SteadyClock::now();
    if (Error e = world.Trigger()) return state.SkipWithError(e.Message().c_str());
    const double seconds = Seconds(SteadyClock::now() - start);
    const double cpuMs = double(world.DaemonTicks() - ticksBefore) * 1000 / double(::sysconf(_SC_CLK_TCK));
    const long long switches = world.DaemonSwitches() - switchesBefore;
    const double fakeMs = (qorsa::bench::CpuSeconds(RUSAGE_SELF) - ownBefore) * 1000;
    const long peakKb = world.DaemonKb("VmHWM:");
    const long afterKb = world.DaemonKb("VmRSS:");
    state.SetIterationTime(seconds);
    long long up = 0;
    for (long long i = 0; i < n; ++i) up += world.RemoteHolds(path(i), (*sums)[size_t(i)]);
    if (up != n) {
      return state.SkipWithError(fmt::format("{} of {} files uploaded\n{}", up, n, world.LogTail()).c_str());
    }
    state.counters["files"] = double(n);
    state.counters["files_per_s"] = double(n) / seconds;
    state.counters["qorsad_cpu_ms"] = cpuMs;
    state.counters["qorsad_cpu_ms_per_file"] = cpuMs / double(n);
    state.counters["qorsad_switches_per_file"] = double(switches) / double(n);
    state.counters["fake_cpu_ms"] = fakeMs;
    state.counters["fake_cpu_ms_per_file"] = fakeMs / double(n);
    state.counters["start_MB"] = double(startKb) / 1024;
    state.counters["peak_MB"] = double(peakKb) / 1024;
    state.counters["peak_above_start_B_per_file"] = double(peakKb - startKb) * 1024 / double(n);
    state.counters["after_MB"] = double(afterKb) / 1024;
    state.counters["after_above_start_B_per_file"] = double(afterKb - startKb) * 1024 / double(n);
  }
}
// The slot counts of the FirstSync runs, in their order.
std::vector<long long> FirstSyncSlots() {
  if (Setting("QORSA_BENCH_FIRST_DEFAULTS", 0) == 1) return {0};
  const char* env = std::getenv("QORSA_BENCH_FIRST_SLOTS");
  return qorsa::bench::NumberList(env && *env ? env : "8,0");
}

const int firstSyncRegistered = [] {
  const long long n = Setting("QORSA_BENCH_FIRST_FILES", qorsa::bench::Size(10000, 20));
  for (long long slots : FirstSyncSlots()) {
    benchmark::RegisterBenchmark("BM_FirstSync", BM_FirstSync)
        ->Args({n, slots})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

// Samples the daemon's thread count until stopped, keeping the highest.
class ThreadSampler {
 public:
  explicit ThreadSampler(SyncWorld& world) : world_(world) {
    task_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        peak_ = std::max(peak_.load(), world_.DaemonThreads());
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  long Peak() {
    task_.request_stop();
    task_.join();
    return std::max(peak_.load(), world_.DaemonThreads());
  }

 private:
  SyncWorld& world_;
  std::atomic<long> peak_{0};
  std::jthread task_;
};

// Live files the cloud holds below /backup/<device>/<name>/.
long long BackedUp(SyncWorld& world, const std::string& name) {
  long long n = 0;
  world.Cloud().WithTree("alice", [&](std::map<std::string, fakecloud::Entry>& t) {
    for (const auto& [path, e] : t) {
      if (e.Folder || e.DeletedMs != 0 || !path.starts_with("/backup/")) continue;
      const size_t slash = path.find('/', 8);
      n += slash != std::string::npos && path.compare(slash + 1, name.size() + 1, name + "/") == 0;
    }
  });
  return n;
}

void BM_ThreadsUnderSyncAndBackup(benchmark::State& state) {
  const long long n = state.range(0);
  for (auto _ : state) {
    auto w = SinkingWorld();
    if (!w) return state.SkipWithError(w.error().Message().c_str());
    SyncWorld& world = **w;
    const fs::path backed = world.Root().parent_path() / "Backed";
    for (const fs::path& root : {world.Root(), backed}) {
      auto sums = WriteRandomFiles(root, n, root == backed ? n + 1 : n, 4096, FixturePath);
      if (!sums) return state.SkipWithError(sums.error().Message().c_str());
    }
    if (Error e = world.Setup()) return state.SkipWithError(e.Message().c_str());
    const long idle = world.DaemonThreads();
    ThreadSampler sampler(world);
    const auto start = SteadyClock::now();
    e2e::Outcome added = world.World().Cli({"add", backed.string()});
    if (added.Code != 0) return state.SkipWithError(fmt::format("add: {}", e2e::Show(added)).c_str());
    if (Error e = world.Trigger()) return state.SkipWithError(e.Message().c_str());
    const double synced = Seconds(SteadyClock::now() - start);
    if (!TimeUntil([&] { return BackedUp(world, "Backed") >= n; }, 30min, 200ms)) {
      return state.SkipWithError(
          fmt::format("the backup holds {} of {} files\n{}", BackedUp(world, "Backed"), n, world.LogTail()).c_str());
    }
    const double seconds = Seconds(SteadyClock::now() - start);
    const long peak = sampler.Peak();
    state.SetIterationTime(seconds);
    state.counters["files"] = double(n);
    state.counters["sync_s"] = synced;
    state.counters["threads_idle"] = double(idle);
    state.counters["threads_peak"] = double(peak);
    state.counters["threads_after"] = double(world.DaemonThreads());
  }
}
BENCHMARK(BM_ThreadsUnderSyncAndBackup)
    ->Arg(Setting("QORSA_BENCH_THREADS_FILES", qorsa::bench::Size(10000, 20)))
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

const int registered = qorsa::bench::RegisterRuns("100000", "20",
                                                  {{"BM_UpToDateRound", BM_UpToDateRound},
                                                   {"BM_RssOverRounds", BM_RssOverRounds},
                                                   {"BM_OneChangedRound", BM_OneChangedRound}});

}  // namespace

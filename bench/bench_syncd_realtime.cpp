// Realtime sync through the built qorsad and qorsa-cli against the fake cloud on loopback, over a
// root of QORSA_BENCH_ROOT_FILES files (default 10000) seeded on both sides and synced once, then
// started (bench/syncd.h). All runs share that daemon and root.
//
// LocalChangeToUploaded: a file written in the root, until the fake holds its content; a new file
//   and a change of that file alternate (median_new_s, median_changed_s). Goal: median at most 3.5 s.
// RemoteChangeToDownloaded: another device writes a file in the fake and its push event tells of
//   it, until the local file holds the content; new and changed alternate. Goal: median at most 3.5 s.
// DeviceToDevice, DeviceToDeviceBack: a file written in the root, until another device's qorsad
//   (alice's too, its own root seeded alike, realtime sync started; bench/syncd.h) holds it on its
//   disk, through the fake's push to that device; and the other way. Started at the first of them.
//   Beside the medians, those of the stages on the way (drained_s, uploaded_s, pushed_s,
//   other_drained_s: seconds after the write).
// Latency runs take QORSA_BENCH_LATENCY_N samples each (default 30), one second apart.
// IdleCpu: qorsad's CPU time (user and system, every thread: /proc/<pid>/stat) over
//   QORSA_BENCH_IDLE_S seconds (default 60) while realtime sync runs on the up-to-date root and
//   nothing changes, as a share of one core. Goal: at most 0.1 %.
// EventStorm: QORSA_BENCH_STORM_FILES new files (default 10000) written into new folders of the
//   root, then each renamed, by QORSA_BENCH_STORM_THREADS threads (default 4) as fast as they
//   can; ops_per_s counts those writes, renames and folders made, kernel_events_per_s the events
//   they raise under the daemon's watch (2 per new file: create and modify; 2 per rename; 1 per
//   folder). Then agree_s, the time from the last rename until both sides hold the same files in
//   the storm's folder, and restarts_for_lost_events, how often the daemon restarted for lost
//   events (an overflow of the kernel's queue), which runs a full check. Goal: 50,000 events per
//   second taken.
// The smoke pass (bench/smoke.h) takes a root of 20 files, one sample each, an idle second and a
// storm of 20 files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "bench/smoke.h"
#include "bench/syncd.h"

namespace {

using namespace qorsa;
using namespace qorsa::bench::syncd;

constexpr const char* kLostEvents = "due to missing remote or local events";

struct Shared {
  std::unique_ptr<SyncWorld> world;
  Error failed;
};

// Sync set up on the seeded root, one triggered round, then realtime sync started.
Error SyncedAndStarted(SyncWorld& world) {
  if (Error e = world.Setup()) return e;
  if (Error e = world.Trigger()) return e;
  return world.StartRealtime(600s);
}

// The root seeded, synced once by a triggered round and then started; made once for every run.
Shared& Running() {
  static Shared s = [] {
    Shared out;
    auto w = SyncWorld::Start();
    if (!w) {
      out.failed = w.error();
      return out;
    }
    SyncWorld& world = **w;
    const long long n = Setting("QORSA_BENCH_ROOT_FILES", bench::Size(10000, 20));
    world.Cloud().AddFolder("alice", "/sync/latency");
    std::error_code ec;
    fs::create_directories(world.Root() / "latency", ec);
    out.failed = world.Seed(n);
    if (!out.failed) out.failed = SyncedAndStarted(world);
    out.world = std::move(*w);
    return out;
  }();
  return s;
}

// Another device of alice on the same tree, synced once and started; made at its first use.
Shared& OtherRunning() {
  static Shared s = [] {
    Shared out;
    Shared& first = Running();
    if (first.failed) {
      out.failed = first.failed;
      return out;
    }
    auto w = first.world->OtherDevice("alice-desktop");
    if (!w) {
      out.failed = w.error();
      return out;
    }
    SyncWorld& world = **w;
    std::error_code ec;
    fs::create_directories(world.Root() / "latency", ec);
    out.failed = world.SeedDisk(Setting("QORSA_BENCH_ROOT_FILES", bench::Size(10000, 20)));
    if (!out.failed) out.failed = SyncedAndStarted(world);
    out.world = std::move(*w);
    return out;
  }();
  return s;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Samples alternate between a new file and a change of the file just made; change(name, content)
// makes one and wait(name, content) waits for it on the other side, false at the limit.
template <typename Change, typename Arrived>
void Latency(benchmark::State& state, const char* side, Change change, Arrived arrived) {
  Shared& s = Running();
  if (s.failed) return state.SkipWithError(s.failed.Message().c_str());
  SyncWorld& world = *s.world;
  static int run = 0;
  ++run;
  std::vector<double> all, made, changed;
  int k = 0;
  std::string name;
  for (auto _ : state) {
    const bool isNew = k % 2 == 0;
    if (isNew) name = fmt::format("latency/{}-{}-{}.txt", side, run, k);
    const std::string content = fmt::format("{} change {} of run {}\n", side, k, run);
    ++k;
    const auto start = SteadyClock::now();
    change(world, name, content);
    while (!arrived(world, name, content)) {
      if (SteadyClock::now() - start > 60s) {
        return state.SkipWithError(fmt::format("{} never arrived\n{}", name, world.LogTail()).c_str());
      }
      std::this_thread::sleep_for(10ms);
    }
    const double seconds = Seconds(SteadyClock::now() - start);
    state.SetIterationTime(seconds);
    all.push_back(seconds);
    (isNew ? made : changed).push_back(seconds);
    // The next change is a separate event, not part of this one's settling.
    std::this_thread::sleep_for(bench::Size<std::chrono::milliseconds>(1s, 0ms));
  }
  state.counters["median_s"] = Median(all);
  state.counters["median_new_s"] = Median(made);
  state.counters["median_changed_s"] = Median(changed);
  state.counters["max_s"] = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
}

void BM_LocalChangeToUploaded(benchmark::State& state) {
  Latency(
      state, "local",
      [](SyncWorld& w, const std::string& name, const std::string& content) {
        if (Error e = WriteFile(w.Root() / name, content)) fmt::print(stderr, "{}\n", e.Message());
      },
      [](SyncWorld& w, const std::string& name, const std::string& content) {
        return w.RemoteHolds(name, md5::Checksum(content));
      });
}

void BM_RemoteChangeToDownloaded(benchmark::State& state) {
  Latency(
      state, "remote",
      [](SyncWorld& w, const std::string& name, const std::string& content) { w.RemoteWrite(name, content); },
      [](SyncWorld& w, const std::string& name, const std::string& content) {
        return e2e::Slurp((w.Root() / name).string()) == content;
      });
}

// When the file last changed its inode; none when it is missing.
std::optional<std::chrono::system_clock::time_point> ChangedAt(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

// A file written on one device's disk until the other's disk holds it. Where the time goes, as
// medians of seconds after the write: the writer's realtime pass took the change (its pass dump
// landed: drained_s), the fake holds the content (uploaded_s), the fake pushed an event naming
// the file (pushed_s), the reader's pass took the push (other_drained_s).
void BetweenDevices(benchmark::State& state, bool back) {
  Shared& other = OtherRunning();
  if (other.failed) return state.SkipWithError(other.failed.Message().c_str());
  SyncWorld& b = *other.world;
  SyncWorld& a = *Running().world;
  SyncWorld& writer = back ? b : a;
  SyncWorld& reader = back ? a : b;
  const fs::path writerDump = writer.DumpDir() / "left.final.tree";
  const fs::path readerDump = reader.DumpDir() / "left.final.tree";
  enum { kDrained, kUploaded, kPushed, kOtherDrained, kStages };
  std::vector<double> stages[kStages];
  std::optional<double> seen[kStages];
  std::chrono::system_clock::time_point wrote;
  SteadyClock::time_point began;
  size_t publishedBefore = 0;
  auto after = [&](std::optional<std::chrono::system_clock::time_point> t) -> std::optional<double> {
    if (!t || *t <= wrote) return std::nullopt;
    return Seconds(*t - wrote);
  };
  Latency(
      state, back ? "device-b" : "device-a",
      [&](SyncWorld&, const std::string& name, const std::string& content) {
        for (auto& s : seen) s.reset();
        publishedBefore = a.CloudWorld().Cloud().push().Published("alice").size();
        wrote = std::chrono::system_clock::now();
        began = SteadyClock::now();
        if (Error e = WriteFile(writer.Root() / name, content)) fmt::print(stderr, "{}\n", e.Message());
      },
      [&](SyncWorld&, const std::string& name, const std::string& content) {
        const double now = Seconds(SteadyClock::now() - began);
        if (!seen[kDrained] && !seen[kUploaded]) seen[kDrained] = after(ChangedAt(writerDump));
        if (!seen[kUploaded] && writer.RemoteHolds(name, md5::Checksum(content))) seen[kUploaded] = now;
        if (!seen[kPushed]) {
          const auto frames = a.CloudWorld().Cloud().push().Published("alice");
          for (size_t i = std::min(publishedBefore, frames.size()); i < frames.size(); ++i) {
            if (frames[i].find(fs::path(name).filename().string()) != std::string::npos) seen[kPushed] = now;
          }
        }
        // Before the push the reader's dump is that of an earlier pass (its own download's events).
        if (seen[kPushed] && !seen[kOtherDrained]) {
          if (auto t = after(ChangedAt(readerDump)); t && *t > *seen[kPushed]) seen[kOtherDrained] = t;
        }
        if (e2e::Slurp((reader.Root() / name).string()) != content) return false;
        for (int i = 0; i < kStages; ++i) {
          if (seen[i]) stages[i].push_back(*seen[i]);
        }
        return true;
      });
  state.counters["drained_s"] = Median(stages[kDrained]);
  state.counters["uploaded_s"] = Median(stages[kUploaded]);
  state.counters["pushed_s"] = Median(stages[kPushed]);
  state.counters["other_drained_s"] = Median(stages[kOtherDrained]);
}
void BM_DeviceToDevice(benchmark::State& state) { BetweenDevices(state, false); }
void BM_DeviceToDeviceBack(benchmark::State& state) { BetweenDevices(state, true); }

void BM_IdleCpu(benchmark::State& state) {
  Shared& s = Running();
  if (s.failed) return state.SkipWithError(s.failed.Message().c_str());
  SyncWorld& world = *s.world;
  const long long seconds = Setting("QORSA_BENCH_IDLE_S", bench::Size(60, 1));
  const double tick = 1.0 / double(::sysconf(_SC_CLK_TCK));
  for (auto _ : state) {
    if (!world.Listening()) return state.SkipWithError(("sync is not listening:\n" + world.SyncSection()).c_str());
    // Whatever the runs before left (the status call above included) ends first: a quiet 2 s.
    for (int i = 0; i < bench::Size(30, 1); ++i) {
      const long long before = world.DaemonTicks();
      std::this_thread::sleep_for(bench::Size<std::chrono::milliseconds>(2s, 200ms));
      if (world.DaemonTicks() - before <= 1) break;
    }
    const long long before = world.DaemonTicks();
    const auto start = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long after = world.DaemonTicks();
    const double wall = Seconds(SteadyClock::now() - start);
    if (before < 0 || after < 0) return state.SkipWithError("cannot read qorsad's /proc/<pid>/stat");
    state.SetIterationTime(wall);
    const double cpu = double(after - before) * tick;
    state.counters["cpu_ms"] = cpu * 1000;
    state.counters["cpu_percent_of_core"] = cpu / wall * 100;
    if (!world.Listening()) return state.SkipWithError(("sync stopped listening:\n" + world.SyncSection()).c_str());
  }
}

void BM_EventStorm(benchmark::State& state) {
  Shared& s = Running();
  if (s.failed) return state.SkipWithError(s.failed.Message().c_str());
  SyncWorld& world = *s.world;
  const long long files = Setting("QORSA_BENCH_STORM_FILES", bench::Size(10000, 20));
  const int threads = int(Setting("QORSA_BENCH_STORM_THREADS", 4));
  static int storm = 0;
  for (auto _ : state) {
    const std::string base = fmt::format("storm{}", storm++);
    const size_t lostBefore = world.LogCount(kLostEvents);
    auto written = [&](long long i) { return fmt::format("{}/t{}/d{:03}/w{:06}.txt", base, i % threads, i / threads / 100, i); };
    auto renamed = [&](long long i) { return fmt::format("{}/t{}/d{:03}/r{:06}.txt", base, i % threads, i / threads / 100, i); };
    auto content = [&](long long i) { return fmt::format("{} file {}\n", base, i); };
    // The storm's folder, one per thread, and those of 100 files each below them.
    long long folders = 1 + threads;
    for (int t = 0; t < threads; ++t) folders += ((files - t + threads - 1) / threads + 99) / 100;
    std::atomic<bool> failed = false;
    const auto start = SteadyClock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        std::vector<long long> mine;
        for (long long i = t; i < files; i += threads) mine.push_back(i);
        fs::path lastDir;
        for (long long i : mine) {
          const fs::path p = world.Root() / written(i);
          if (p.parent_path() != lastDir) {
            std::error_code ec;
            fs::create_directories(lastDir = p.parent_path(), ec);
          }
          if (WriteFile(p, content(i))) failed = true;
        }
        for (long long i : mine) {
          if (::rename((world.Root() / written(i)).c_str(), (world.Root() / renamed(i)).c_str()) != 0) failed = true;
        }
      });
    }
    for (auto& w : workers) w.join();
    const double made = Seconds(SteadyClock::now() - start);
    if (failed) return state.SkipWithError("could not write or rename the storm's files");

    // Cheap first: every renamed file is up; then the storm's folder on both sides holds the same
    // files, and nothing else (a name left over from before a rename, a copy).
    const auto limit = std::chrono::seconds(Setting("QORSA_BENCH_STORM_LIMIT_S", 1800));
    long long next = 0;
    std::string why;
    auto agreed = TimeUntil(
        [&] {
          while (next < files && world.RemoteHolds(renamed(next), md5::Checksum(content(next)))) ++next;
          if (next < files) return false;
          why = Differences(e2e::LocalFiles((world.Root() / base).string()),
                            e2e::RemoteFiles(world.World().Cloud(), "alice", "/sync/" + base + "/"));
          return why.empty();
        },
        limit, 500ms);
    if (!agreed) {
      return state.SkipWithError(fmt::format("the sides did not agree within {} s: {} of {} renamed files up\n{}{}",
                                             limit.count(), next, files, why, world.LogTail())
                                     .c_str());
    }
    state.SetIterationTime(made);
    const double ops = double(2 * files + folders);
    state.counters["files"] = double(files);
    state.counters["ops_per_s"] = ops / made;
    state.counters["kernel_events_per_s"] = double(4 * files + folders) / made;
    state.counters["agree_s"] = *agreed;
    state.counters["restarts_for_lost_events"] = double(world.LogCount(kLostEvents) - lostBefore);
  }
}

const int latencyN = int(Setting("QORSA_BENCH_LATENCY_N", bench::Size(30, 1)));
BENCHMARK(BM_LocalChangeToUploaded)->Iterations(latencyN)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteChangeToDownloaded)->Iterations(latencyN)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceToDevice)->Iterations(latencyN)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceToDeviceBack)->Iterations(latencyN)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventStorm)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

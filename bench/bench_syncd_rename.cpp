// Renames through the built qorsad and qorsa-cli against the fake cloud on loopback
// (bench/syncd.h).
//
// RenameInOneFolder/N: a root of N fixture files plus one folder of QORSA_BENCH_RENAMES files of
// 64 KiB (default 1000), all in sync on both sides; every file of that folder is renamed on the
// disk, then one `qorsa-cli sync trigger` takes the renames to the cloud. N from
// QORSA_BENCH_FILES (sizes separated by ",", default "1000,100000"). Goals: 3 s for 1,000 renames
// in a root of 100,000 files, and the daemon's CPU time, bytes read and bytes written per rename
// the same at every N. The round must move every file in the cloud and upload none.
// qorsad_cpu_ms and the byte counts (/proc/<pid>/io, the storage layer's figures) are the
// daemon's over the round; fake_cpu_ms is that of this process, which hosts the fake cloud.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "bench/scantree.h"
#include "bench/smoke.h"
#include "bench/syncd.h"

namespace {

using namespace qorsa;
using namespace qorsa::bench::syncd;

constexpr int64_t kSeededMs = 1'700'000'000'000;
constexpr size_t kRenamedSize = 64 * 1024;

std::string RenamedFrom(long long i) { return fmt::format("renames/f{:04}.bin", i); }
std::string RenamedTo(long long i) { return fmt::format("renames/g{:04}.bin", i); }

// A 64 KiB body of its own for file i.
std::string RenamedContent(long long i) {
  const std::string tag = fmt::format("renamed file {}\n", i);
  std::string s;
  s.reserve(kRenamedSize + tag.size());
  while (s.size() < kRenamedSize) s += tag;
  s.resize(kRenamedSize);
  return s;
}

// The daemon's bytes read from and written to storage so far, from /proc/<pid>/io.
std::pair<long long, long long> DaemonIo(e2e::World& w) {
  std::istringstream in(e2e::Slurp(fmt::format("/proc/{}/io", w.DaemonPid())));
  std::string key;
  long long value = 0, read = -1, written = -1;
  while (in >> key >> value) {
    if (key == "read_bytes:") read = value;
    if (key == "write_bytes:") written = value;
  }
  return {read, written};
}

void BM_RenameInOneFolder(benchmark::State& state) {
  const long long n = state.range(0);
  const long long renames = Setting("QORSA_BENCH_RENAMES", qorsa::bench::Size(1000, 5));
  for (auto _ : state) {
    auto w = SyncWorld::Start();
    if (!w) return state.SkipWithError(w.error().Message().c_str());
    SyncWorld& world = **w;
    if (Error e = world.Seed(n)) return state.SkipWithError(e.Message().c_str());
    fs::create_directories(world.Root() / "renames");
    std::vector<std::string> sums;
    for (long long i = 0; i < renames; ++i) {
      const std::string content = RenamedContent(i);
      const fs::path p = world.Root() / RenamedFrom(i);
      if (Error e = WriteFile(p, content)) return state.SkipWithError(e.Message().c_str());
      const timespec times[2] = {{kSeededMs / 1000, 0}, {kSeededMs / 1000, 0}};
      if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) return state.SkipWithError("utimensat");
      fakecloud::Entry e;
      e.Path = "/sync/" + RenamedFrom(i);
      e.Size = int64_t(content.size());
      e.Md5 = md5::Checksum(content);
      e.CreatedMs = e.ModifiedMs = kSeededMs;
      e.Revisions.push_back(fakecloud::Revision{fmt::format("rev-renamed-{}", i), e.Md5, "", e.Size, kSeededMs, kSeededMs});
      sums.push_back(e.Md5);
      world.Cloud().Put("alice", std::move(e));
    }
    if (Error e = world.Setup()) return state.SkipWithError(e.Message().c_str());
    if (Error e = world.Trigger()) return state.SkipWithError(e.Message().c_str());

    for (long long i = 0; i < renames; ++i) {
      std::error_code ec;
      fs::rename(world.Root() / RenamedFrom(i), world.Root() / RenamedTo(i), ec);
      if (ec) return state.SkipWithError(ec.message().c_str());
    }
    const auto [readBefore, writtenBefore] = DaemonIo(world.World());
    const long long ticksBefore = world.DaemonTicks();
    const double ownBefore = qorsa::bench::CpuSeconds(RUSAGE_SELF);
    const auto start = SteadyClock::now();
    if (Error e = world.Trigger()) return state.SkipWithError(e.Message().c_str());
    const double seconds = Seconds(SteadyClock::now() - start);
    const double cpuMs = double(world.DaemonTicks() - ticksBefore) * 1000 / double(::sysconf(_SC_CLK_TCK));
    const double fakeMs = (qorsa::bench::CpuSeconds(RUSAGE_SELF) - ownBefore) * 1000;
    const auto [readAfter, writtenAfter] = DaemonIo(world.World());
    state.SetIterationTime(seconds);

    long long moved = 0, uploaded = 0;
    for (long long i = 0; i < renames; ++i) {
      moved += world.RemoteHolds(RenamedTo(i), sums[size_t(i)]) && !world.Cloud().Get("alice", "/sync/" + RenamedFrom(i));
      uploaded += world.Cloud().UploadFor("/sync/" + RenamedTo(i), sums[size_t(i)]).has_value();
    }
    if (moved != renames || uploaded != 0) {
      return state.SkipWithError(
          fmt::format("{} of {} files moved in the cloud, {} uploaded\n{}", moved, renames, uploaded, world.LogTail())
              .c_str());
    }
    const double r = double(renames);
    state.counters["files"] = double(n + renames);
    state.counters["renames"] = r;
    state.counters["ms_per_rename"] = seconds * 1000 / r;
    state.counters["qorsad_cpu_ms"] = cpuMs;
    state.counters["qorsad_cpu_ms_per_rename"] = cpuMs / r;
    state.counters["fake_cpu_ms"] = fakeMs;
    state.counters["fake_cpu_ms_per_rename"] = fakeMs / r;
    state.counters["read_kB_per_rename"] = double(readAfter - readBefore) / 1024 / r;
    state.counters["written_kB_per_rename"] = double(writtenAfter - writtenBefore) / 1024 / r;
  }
}

const int registered = qorsa::bench::RegisterRuns("1000,100000", "20", {{"BM_RenameInOneFolder", BM_RenameInOneFolder}});

}  // namespace

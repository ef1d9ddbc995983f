// Renames through the built qorsad and qorsa-cli against the fake cloud on loopback
// (bench/syncd.h).
//
// RenameInOneFolder/N: a root of N fixture files plus one folder of QORSA_BENCH_RENAMES files of
// 64 KiB (default 1000), all in sync on both sides; every file of that folder is renamed on the
// disk, then one `qorsa-cli sync trigger` takes the renames to the cloud. RemoteRenameInOneFolder/N:
// the same renames made in the cloud, which the round makes on the disk. N from
// QORSA_BENCH_FILES (sizes separated by ",", default "1000,100000"). Goals: 3 s for 1,000 renames
// in a root of 100,000 files, and the daemon's CPU time, bytes read and bytes written per rename
// the same at every N. The round must rename every file on the other side and transfer none.
// qorsad_cpu_ms and the byte counts (/proc/<pid>/io, the storage layer's figures) are the
// daemon's over the round; fake_cpu_ms is that of this process, which hosts the fake cloud. The
// figures per rename are those above an up-to-date round of the same root run just before (its
// time is uptodate_ms): what the renames add to a round, apart from the listing, the scan and
// the dumps that every round of the root costs. next_ms and next_qorsad_cpu_ms are those of the
// up-to-date round after the renames (goal: those of the one before, uptodate_ms and
// uptodate_qorsad_cpu_ms).
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "bench/scantree.h"
#include "bench/smoke.h"
#include "bench/syncd.h"

namespace {

using namespace qorsa;
using namespace qorsa::bench::syncd;

constexpr int64_t kSeededMs = SyncWorld::kSeededMs;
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

struct Round {
  double seconds = 0, cpuMs = 0, fakeMs = 0, read = 0, written = 0;
};

// One `sync trigger` with the daemon's CPU time and storage bytes and this process's CPU time.
Result<Round> Measure(SyncWorld& world) {
  const auto [readBefore, writtenBefore] = DaemonIo(world.World());
  const long long ticksBefore = world.DaemonTicks();
  const double ownBefore = qorsa::bench::CpuSeconds(RUSAGE_SELF);
  const auto start = SteadyClock::now();
  if (Error e = world.Trigger()) return errors::Fail(e);
  Round r;
  r.seconds = Seconds(SteadyClock::now() - start);
  r.cpuMs = double(world.DaemonTicks() - ticksBefore) * 1000 / double(::sysconf(_SC_CLK_TCK));
  r.fakeMs = (qorsa::bench::CpuSeconds(RUSAGE_SELF) - ownBefore) * 1000;
  const auto [readAfter, writtenAfter] = DaemonIo(world.World());
  r.read = double(readAfter - readBefore);
  r.written = double(writtenAfter - writtenBefore);
  return r;
}

// The local inode of the file at the path below the root; 0 when there is none.
ino_t InodeOf(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// remote: the files are renamed in the cloud, as another device does, and the round renames
// them on the disk.
void RenameRun(benchmark::State& state, bool remote) {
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
      world.PutSeeded(RenamedFrom(i), content, fmt::format("rev-renamed-{}", i));
      sums.push_back(md5::Checksum(content));
    }
    if (Error e = world.Setup()) return state.SkipWithError(e.Message().c_str());
    if (Error e = world.Trigger()) return state.SkipWithError(e.Message().c_str());

    // An up-to-date round first: what a round of this root costs with nothing to do.
    auto idle = Measure(world);
    if (!idle) return state.SkipWithError(idle.error().Message().c_str());
    std::vector<ino_t> inodes;
    for (long long i = 0; i < renames; ++i) inodes.push_back(InodeOf(world.Root() / RenamedFrom(i)));
    if (remote) {
      world.Cloud().WithTree("alice", [&](std::map<std::string, fakecloud::Entry>& t) {
        for (long long i = 0; i < renames; ++i) {
          auto node = t.extract("/sync/" + RenamedFrom(i));
          if (node.empty()) continue;
          node.key() = node.mapped().Path = "/sync/" + RenamedTo(i);
          t.insert(std::move(node));
        }
      });
    } else {
      for (long long i = 0; i < renames; ++i) {
        std::error_code ec;
        fs::rename(world.Root() / RenamedFrom(i), world.Root() / RenamedTo(i), ec);
        if (ec) return state.SkipWithError(ec.message().c_str());
      }
    }
    auto round = Measure(world);
    if (!round) return state.SkipWithError(round.error().Message().c_str());
    state.SetIterationTime(round->seconds);

    // Both sides hold every file under its new name, the cloud's moved and not uploaded, the
    // disk's renamed and not downloaded (the same inode).
    long long moved = 0, transferred = 0;
    for (long long i = 0; i < renames; ++i) {
      moved += world.RemoteHolds(RenamedTo(i), sums[size_t(i)]) && !world.Cloud().Get("alice", "/sync/" + RenamedFrom(i)) &&
               !fs::exists(world.Root() / RenamedFrom(i));
      transferred += world.Cloud().UploadFor("/sync/" + RenamedTo(i), sums[size_t(i)]).has_value() ||
                     InodeOf(world.Root() / RenamedTo(i)) != inodes[size_t(i)];
    }
    if (moved != renames || transferred != 0) {
      return state.SkipWithError(fmt::format("{} of {} files renamed on both sides, {} transferred\n{}", moved, renames,
                                             transferred, world.LogTail())
                                     .c_str());
    }
    // The round after the renames has nothing to do: it costs what the one before them did.
    auto next = Measure(world);
    if (!next) return state.SkipWithError(next.error().Message().c_str());
    const double r = double(renames);
    state.counters["next_ms"] = next->seconds * 1000;
    state.counters["next_qorsad_cpu_ms"] = next->cpuMs;
    state.counters["uptodate_qorsad_cpu_ms"] = idle->cpuMs;
    state.counters["files"] = double(n + renames);
    state.counters["renames"] = r;
    state.counters["qorsad_cpu_ms"] = round->cpuMs;
    state.counters["fake_cpu_ms"] = round->fakeMs;
    state.counters["written_MB"] = round->written / 1e6;
    state.counters["uptodate_ms"] = idle->seconds * 1000;
    // Above the up-to-date round: what the renames themselves cost.
    state.counters["ms_per_rename"] = (round->seconds - idle->seconds) * 1000 / r;
    state.counters["qorsad_cpu_ms_per_rename"] = (round->cpuMs - idle->cpuMs) / r;
    state.counters["fake_cpu_ms_per_rename"] = (round->fakeMs - idle->fakeMs) / r;
    state.counters["read_kB_per_rename"] = (round->read - idle->read) / 1024 / r;
    state.counters["written_kB_per_rename"] = (round->written - idle->written) / 1024 / r;
  }
}

void BM_RenameInOneFolder(benchmark::State& state) { RenameRun(state, false); }
void BM_RemoteRenameInOneFolder(benchmark::State& state) { RenameRun(state, true); }

const int registered = qorsa::bench::RegisterRuns(
    "1000,100000", "20",
    {{"BM_RenameInOneFolder", BM_RenameInOneFolder}, {"BM_RemoteRenameInOneFolder", BM_RemoteRenameInOneFolder}});

}  // namespace

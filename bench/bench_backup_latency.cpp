// The time from a file's write to its upload completing at the fake cloud, through the built
// qorsad and qorsa-cli, with backups driven by file-system events. Goal: median at most 3.5 s
// over 50 files (the 3 s debounce sets most of it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/smoke.h"
#include "tools/e2e/e2e.h"
#include "tools/fakecloud/files.h"

namespace {

using namespace qorsa;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool Uploaded(e2e::World& w, const std::string& suffix) {
  bool found = false;
  w.Cloud().files().WithTree("alice", [&](std::map<std::string, fakecloud::Entry>& t) {
    for (const auto& [path, e] : t) {
      if (!e.Folder && e.DeletedMs == 0 && path.starts_with("/backup/") && path.ends_with(suffix)) found = true;
    }
  });
  return found;
}

void BM_WriteToUpload(benchmark::State& state) {
  auto w = e2e::World::Start();
  if (!w) return state.SkipWithError(w.error().Message().c_str());
  e2e::World& world = **w;
  if (Error err = world.StartDaemon()) return state.SkipWithError(err.Message().c_str());
  if (Error err = world.Login("alice", "alice-laptop")) return state.SkipWithError(err.Message().c_str());
  // qorsad refuses folders under /tmp.
  std::string tmpl = "/var/tmp/qorsa-latency-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return state.SkipWithError("mkdtemp");
  const fs::path dir = fs::path(tmpl) / "Latency";
  fs::create_directories(dir);
  std::ofstream(dir / "seed.txt") << "seed";
  e2e::Outcome o = world.Cli({"config", "scaninterval", "0s"});  // events mode
  if (o.Code == 0) o = world.Cli({"add", dir.string()});
  if (o.Code != 0 || !e2e::Eventually([&] { return Uploaded(world, "/Latency/seed.txt"); }, 60s)) {
    fs::remove_all(tmpl);
    return state.SkipWithError(("set-up failed: " + o.Out + o.Err).c_str());
  }
  std::vector<double> seconds;
  int n = 0;
  for (auto _ : state) {
    const std::string name = "f" + std::to_string(n++) + ".txt";
    const auto start = Clock::now();
    std::ofstream(dir / name) << "content of " << name;
    while (!Uploaded(world, "/Latency/" + name)) {
      if (Clock::now() - start > 60s) {
        fs::remove_all(tmpl);
        return state.SkipWithError(("no upload of " + name).c_str());
      }
      std::this_thread::sleep_for(10ms);
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    seconds.push_back(s);
    state.SetIterationTime(s);
  }
  std::sort(seconds.begin(), seconds.end());
  if (!seconds.empty()) {
    state.counters["median_s"] = seconds[seconds.size() / 2];
    state.counters["max_s"] = seconds.back();
  }
  fs::remove_all(tmpl);
}
BENCHMARK(BM_WriteToUpload)->Iterations(bench::Iterations(50))->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace


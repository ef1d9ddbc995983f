// One realtime pass over N settled local events, each a new file in its own folder of a synced
// root of 1,000 folders of 20 files: the minimal trees, the diff, the check of the remote side
// and the uploads through the in-memory performer.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/core.h>

#include "bench/smoke.h"
#include "pkg/log/log.h"
#include "sync/model/modeltest/modeltest.h"
#include "sync/synctest/synctest.h"

namespace {

using namespace qorsa;
using namespace std::chrono_literals;

const int kFolders = bench::Size(1000, 10);
constexpr int kFilesPerFolder = 20;

std::string FolderName(int i) { return fmt::format("/f{:04d}", i); }

synctest::Harness& World() {
  static synctest::Harness* h = [] {
    log::SetOutput([](std::string_view) {});
    auto* made = new synctest::Harness();
    std::vector<std::string> entries;
    for (int f = 0; f < kFolders; ++f) {
      entries.push_back(FolderName(f) + "/");
      for (int i = 0; i < kFilesPerFolder; ++i) entries.push_back(fmt::format("{}/file{:02d}.txt:{}:{}", FolderName(f), i, i + 1, 100 + f));
    }
    made->Edit([&](model::Tree& local, model::Tree& remote) {
      local = modeltest::MakeTree(entries);
      remote = modeltest::MakeTree(entries);
    });
    if (Error e = made->Round()) {
      fmt::print(stderr, "first round: {}\n", e.Message());
      std::abort();
    }
    return made;
  }();
  return *h;
}

void BM_RealtimePass(benchmark::State& state) {
  auto& h = World();
  const int events = static_cast<int>(state.range(0));
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> paths;
    h.Edit([&](model::Tree& local, model::Tree&) {
      for (int f = 0; f < events; ++f) {
        local.TryGet(synctest::P(FolderName(f)))
            ->AddFile(model::NewFile(fmt::format("new{}.txt", round), model::Time::FromUnix(1000 + round), 7));
        paths.push_back(FolderName(f));
      }
    });
    h.events->local->Add(paths);
    ++round;
    state.ResumeTiming();
    if (Error e = h.engine->ProcessEvents(concurrent::Background(), 2s)) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
  }
  state.counters["events"] = events;
}
BENCHMARK(BM_RealtimePass)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

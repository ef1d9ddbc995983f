// An up-to-date full-check round of 100,000 files (1,001 folders of 100) over the in-memory sync
// root: the whole round, then each phase alone (loading the last-synced tree from the sync
// database, the remote listing, the local scan, the two differences).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/core.h>

#include "bench/smoke.h"
#include "pkg/log/log.h"
#include "sync/model/diff.h"
#include "sync/model/modeltest/modeltest.h"
#include "sync/synctest/synctest.h"

namespace {

using namespace qorsa;

// Content is set after the files exist, and the totals are recomputed last so that they match the
// final records.
model::Tree MakeTree() {
  model::Tree t = modeltest::AlbumTree(
      [](int i, int seed) {
        return model::NewFile(fmt::format("IMG_{:05d}.jpg", i), model::Time::FromUnix(1'700'000'000 + i),
                              1'000'000 + seed * 31 + i);
      },
      bench::Size(10, 1), bench::Size(99, 2));
  modeltest::SetContent(t);
  t.ReloadStats();
  return t;
}

// One synced root for every benchmark of the run.
synctest::Harness& World() {
  // The harness is built on the first call and kept for the whole process. It is never deleted, so
  // no destructor runs at exit. A failure during setup aborts, because no benchmark here could
  // give a figure without it.
  static synctest::Harness* h = [] {
    log::SetOutput([](std::string_view) {});
    auto* made = new synctest::Harness();
    model::Tree t = MakeTree();
    // The database gets the same tree as both sides below, so the rounds start with nothing to
    // transfer.
    if (Error e = made->database->ImportTree(db::Root(made->root.ToBytes()), t)) {
      fmt::print(stderr, "import: {}\n", e.Message());
      std::abort();
    }
    made->Edit([&](model::Tree& local, model::Tree& remote) {
      local = t.Copy();
      remote = t.Copy();
    });
    // One round is run before any timing, so whatever only a first round does stays out of the
    // figures.
    if (Error e = made->Round()) {
      fmt::print(stderr, "first round: {}\n", e.Message());
      std::abort();
    }
    return made;
  }();
  return *h;
}

void BM_UpToDateRound(benchmark::State& state) {
  auto& h = World();
  for (auto _ : state) {
    if (Error e = h.Round()) state.SkipWithError(e.Message().c_str());
  }
  // 1,001 folders of 100 files.
  state.counters["files"] = 100'100;
}
BENCHMARK(BM_UpToDateRound)->Unit(benchmark::kMillisecond);

template <class Source>
void LoadTree(benchmark::State& state, Source pick) {
  // Taken before the loop: the first benchmark to run pays for building the world, but outside its
  // timing.
  auto& h = World();
  for (auto _ : state) {
    auto t = pick(h).Tree(concurrent::Background());
    if (!t) state.SkipWithError(t.error().Message().c_str());
    benchmark::DoNotOptimize(t);
  }
}

void BM_PhaseDatabaseLoad(benchmark::State& state) {
  // The return type is spelled out because a lambda would otherwise drop the reference and return
  // a Source by value.
  LoadTree(state, [](synctest::Harness& h) -> source::Source& { return h.sources->Database(); });
}
BENCHMARK(BM_PhaseDatabaseLoad)->Unit(benchmark::kMillisecond);

void BM_PhaseRemoteListing(benchmark::State& state) {
  LoadTree(state, [](synctest::Harness& h) -> source::Source& { return h.sources->Remote(); });
}
BENCHMARK(BM_PhaseRemoteListing)->Unit(benchmark::kMillisecond);

void BM_PhaseLocalScan(benchmark::State& state) {
  LoadTree(state, [](synctest::Harness& h) -> source::Source& { return h.sources->Local(); });
}
BENCHMARK(BM_PhaseLocalScan)->Unit(benchmark::kMillisecond);

void BM_PhaseTwoDifferences(benchmark::State& state) {
  auto& h = World();
  // The three trees are loaded once up front, so the loop times the comparisons alone.
  auto stored = h.sources->Database().Tree(concurrent::Background());
  auto local = h.sources->Local().Tree(concurrent::Background());
  auto remote = h.sources->Remote().Tree(concurrent::Background());
  if (!stored || !local || !remote) {
    state.SkipWithError("trees");
    return;
  }
  auto ctx = model::DefaultContext();
  for (auto _ : state) {
    // Both sides are compared with the stored tree, not with each other. Each result must be
    // equal, or the round would not be up to date.
    auto l = model::simpleDiff(ctx, stored->tree, local->tree, false);
    auto r = model::simpleDiff(ctx, stored->tree, remote->tree, false);
    if (!l || !r || !l->Equal() || !r->Equal()) state.SkipWithError("the trees differ");
  }
}
BENCHMARK(BM_PhaseTwoDifferences)->Unit(benchmark::kMillisecond);

}  // namespace

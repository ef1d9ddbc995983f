// How fast one side's event store takes file events and hands out the changed folders: a burst
// of events spread over many folders, then one drain.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/smoke.h"
#include "pkg/concurrent/clock.h"
#include "pkg/events/fswatch/fswatch.h"
#include "sync/app/eventsource.h"

namespace {

using namespace qorsa;

// range(0) events over range(1) folders.
void BM_AddThenDrain(benchmark::State& state) {
  concurrent::FakeClock clock;
  std::vector<fswatch::Event> evs;
  for (int64_t i = 0; i < state.range(0); ++i) {
    auto path = relativepath::New("/d" + std::to_string(i % state.range(1)) + "/f" + std::to_string(i));
    evs.emplace_back(i, path, fswatch::EventType::Path);
  }
  sync::app::EventStore store(clock);
  size_t folders = 0;
  for (auto _ : state) {
    for (const auto& e : evs) store.AddLocal(e);
    folders = store.GetEvents(std::chrono::nanoseconds(0)).first.size();
  }
  state.counters["folders"] = static_cast<double>(folders);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AddThenDrain)->Args({bench::Size(50000, 100), 100})->Args({50000, 50000});

}  // namespace

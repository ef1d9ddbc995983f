// How fast one side's event store takes file events and hands out the changed folders: a burst
// of events spread over many folders, then one drain.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/concurrent/clock.h"
#include "sync/app/eventsource.h"

namespace {

using namespace qorsa;

class FileEvent final : public events::LocalEvent {
 public:
  explicit FileEvent(relativepath::Path p) : path_(std::move(p)) {}
  Error Load(std::string_view) override { return {}; }
  relativepath::Path Path() const override { return path_; }
  std::string Save() const override { return path_.String(); }
  std::string String() const override { return path_.String(); }
  events::EventType Type() const override { return events::EventType::Path; }

 private:
  relativepath::Path path_;
};

// range(0) events over range(1) folders.
void BM_AddThenDrain(benchmark::State& state) {
  concurrent::FakeClock clock;
  std::vector<FileEvent> evs;
  for (int64_t i = 0; i < state.range(0); ++i) {
    evs.emplace_back(relativepath::New("/d" + std::to_string(i % state.range(1)) + "/f" + std::to_string(i)));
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
BENCHMARK(BM_AddThenDrain)->Args({50000, 100})->Args({50000, 50000});

}  // namespace

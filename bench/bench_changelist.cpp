// Figures of the sync change log on SQLite: items stored per second (one transaction per call of
// 1 and of 100 items) and queries per second (the 100 newest items of a root, all types and
// filtered by type, on a log of 100,000 items).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bench/smoke.h"
#include "pkg/changelist/changelist.h"

namespace {

using namespace qorsa;
using namespace qorsa::changelist;

// Every call makes a fresh directory. mkdtemp writes the chosen name over the X's, so the template
// must be a writable local array, and the returned string is a copy that outlives it.
std::string TempDir() {
  char tmpl[] = "/tmp/bench_changelist.XXXXXX";
  return mkdtemp(tmpl);
}

// The item depends on i alone: 1234 gives /folder34/file1234.txt, a timestamp 1234 ms past the
// base and size 12340. Paths never repeat and a higher i is always newer.
Item MakeItem(int64_t i) {
  Item item;
  item.set_path("/folder" + std::to_string(i % 100) + "/file" + std::to_string(i) + ".txt");
  item.set_timestampunixmillis(1'700'000'000'000 + i);
  item.set_changetype(AllTypes()[i % AllTypes().size()]);
  item.set_size(i * 10);
  return item;
}

// n runs on across batches, so no path or timestamp is stored twice. Building the items is part of
// the measured time.
void BM_Insert(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const std::string dir = TempDir();
  auto store = ItemStore::New(localpath::NewFromAbsolute(dir).Join("cl.sqlite"), fsenv::Default());
  if (!store) {
    state.SkipWithError(store.error().Message().c_str());
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    std::vector<Item> items;
    for (int i = 0; i < batch; ++i) items.push_back(MakeItem(n++));
    if (Error err = (*store)->Add("/home/u/Sync", items)) {
      state.SkipWithError(err.Message().c_str());
      // Leaves the loop instead of returning, so that the cleanup below still runs.
      break;
    }
  }
  state.SetItemsProcessed(n);
  // Lets go of the store before its directory is deleted under it.
  store->reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Insert)->Arg(1)->Arg(100);

// SetUp runs again for each run of each benchmark, so the log is static and filled only the first
// time; both queries read the same one.
class QueryFixture : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    if (store) return;
    dir = TempDir();
    store = std::move(*ItemStore::New(localpath::NewFromAbsolute(dir).Join("cl.sqlite"), fsenv::Default()));
    for (int b = 0; b < qorsa::bench::Size(100, 2); ++b) {
      std::vector<Item> items;
      for (int i = 0; i < 1000; ++i) items.push_back(MakeItem(b * 1000 + i));
      (void)store->Add(b % 10 == 0 ? "/other" : "/home/u/Sync", items);
    }
  }
  static inline std::string dir;
  static inline std::unique_ptr<ItemStore> store;
};

BENCHMARK_F(QueryFixture, NewestHundred)(benchmark::State& state) {
  int64_t rows = 0;
  for (auto _ : state) {
    auto items = store->GetRange("/home/u/Sync", 1'700'000'000'000 + 50'000, 100, AllTypes(), false);
    // A failed query adds no rows, so failures show as a lower average in the rows counter.
    rows += items ? static_cast<int64_t>(items->size()) : 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}

BENCHMARK_F(QueryFixture, NewestHundredOfFourTypesDeduplicated)(benchmark::State& state) {
  // The leading :: is needed: with the using directives above, a bare changelist could mean the
  // global namespace or qorsa::changelist.
  const std::vector<Type> types = {::changelist::Upload, ::changelist::Download, ::changelist::RenameFile,
                                   ::changelist::DeleteFile};
  for (auto _ : state) {
    auto items = store->GetRange("/home/u/Sync", 1'700'000'000'000 + 90'000, 100, types, true);
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

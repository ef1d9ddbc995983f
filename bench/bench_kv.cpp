// Figures of the key/value store for 1,000,000 records of about 250 bytes (30-byte keys,
// 220-byte values): puts in one transaction and one durable transaction each, random gets,
// an ordered scan, and bytes on disk per record.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <fmt/core.h>

#include "pkg/kv/kv.h"

namespace {

using qorsa::Error;
using namespace qorsa::kv;

constexpr int kRecords = 1'000'000;
const std::string kValue(220, 'v');

std::string Key(int i) { return fmt::format("/home/user/photos/img{:08d}.jpg", i); }

std::string TempDir() {
  char tmpl[] = "/tmp/bench_kv.XXXXXX";
  return mkdtemp(tmpl);
}

// One store with every record, shared by the read benchmarks.
struct Filled {
  std::string dir = TempDir();
  std::unique_ptr<DB> db;
  Filled() {
    db = std::move(*DB::Open(dir + "/db"));
    (void)db->Update([](WriteTx& tx) -> Error {
      auto b = tx.CreateBucket("files");
      for (int i = 0; i < kRecords; ++i) {
        if (Error e = b->Put(Key(i), kValue)) return e;
      }
      return {};
    });
  }
  ~Filled() {
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }
};

Filled& Shared() {
  static Filled f;
  return f;
}

void BM_PutOneTransaction(benchmark::State& state) {
  for (auto _ : state) {
    std::string dir = TempDir();
    auto db = std::move(*DB::Open(dir + "/db"));
    Error err = db->Update([](WriteTx& tx) -> Error {
      auto b = tx.CreateBucket("files");
      for (int i = 0; i < kRecords; ++i) {
        if (Error e = b->Put(Key(i), kValue)) return e;
      }
      return {};
    });
    if (err) state.SkipWithError(err.Message().c_str());
    struct stat st;
    stat((dir + "/db").c_str(), &st);
    state.counters["disk_bytes_per_record"] = static_cast<double>(st.st_size) / kRecords;
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_PutOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Durable commits are bounded by fsync; range(0) of them on top of a filled store.
void BM_PutTransactionEach(benchmark::State& state) {
  auto& f = Shared();
  int i = kRecords;
  for (auto _ : state) {
    Error err = f.db->Update([&](WriteTx& tx) -> Error { return tx.GetBucket("files")->Put(Key(i++), kValue); });
    if (err) state.SkipWithError(err.Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PutTransactionEach)->Iterations(2000)->UseRealTime();

void BM_Get(benchmark::State& state) {
  auto& f = Shared();
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> pick(0, kRecords - 1);
  (void)f.db->View([&](ReadTx& tx) -> Error {
    auto b = *tx.GetBucket("files");
    for (auto _ : state) {
      auto v = b.Get(Key(pick(rng)));
      benchmark::DoNotOptimize(v);
      if (!v) state.SkipWithError("missing key");
    }
    return {};
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get)->Iterations(1'000'000)->UseRealTime();

void BM_OrderedScan(benchmark::State& state) {
  auto& f = Shared();
  std::int64_t n = 0;
  for (auto _ : state) {
    (void)f.db->View([&](ReadTx& tx) -> Error {
      Cursor c = tx.GetBucket("files")->NewCursor();
      for (auto e = c.First(); e; e = c.Next()) ++n;
      return {};
    });
  }
  state.SetItemsProcessed(n);
  struct stat st;
  stat((f.dir + "/db").c_str(), &st);
  state.counters["disk_bytes_per_record"] = static_cast<double>(st.st_size) / kRecords;
}
BENCHMARK(BM_OrderedScan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

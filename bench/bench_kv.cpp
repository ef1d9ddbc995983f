// Figures of the key/value store for 1,000,000 records of about 250 bytes (30-byte keys,
// 220-byte values): puts in one transaction and one durable transaction each, random gets
// inside one transaction and as point reads (a View each, as the databases above read), the
// same reads on LMDB alone for the floor, an ordered scan, and bytes on disk per record.
// The Hot variants read 256 keys over and over, so that the cost of the layer shows apart from
// the cache misses of a random walk over the whole file.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <lmdb.h>

#include <fmt/core.h>

#include "bench/smoke.h"
#include "pkg/kv/kv.h"

namespace {

using qorsa::Error;
using namespace qorsa::kv;

const int kRecords = qorsa::bench::Size(1'000'000, 1000);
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
BENCHMARK(BM_PutTransactionEach)->Iterations(qorsa::bench::Iterations(2000))->UseRealTime();

// Keys drawn up front, so that the figures are of the reads alone.
const std::vector<std::string>& RandomKeys() {
  static const std::vector<std::string> keys = [] {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> pick(0, kRecords - 1);
    std::vector<std::string> out(1 << 16);
    for (auto& k : out) k = Key(pick(rng));
    return out;
  }();
  return keys;
}

// The first n of the drawn keys, for reads that stay in the CPU caches.
const std::vector<std::string>& Keys(std::size_t n) {
  static const std::vector<std::string> hot(RandomKeys().begin(), RandomKeys().begin() + 256);
  return n == 256 ? hot : RandomKeys();
}

// range(0): how many distinct keys are read (a power of two).
void BM_Get(benchmark::State& state) {
  auto& f = Shared();
  const auto& keys = Keys(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  (void)f.db->View([&](ReadTx& tx) -> Error {
    auto b = *tx.GetBucket("files");
    for (auto _ : state) {
      auto v = b.Get(keys[i++ & (keys.size() - 1)]);
      benchmark::DoNotOptimize(v);
      if (!v) state.SkipWithError("missing key");
    }
    return {};
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get)->Arg(1 << 16)->Arg(256)->Iterations(qorsa::bench::Iterations(1'000'000))->UseRealTime();

// One View per read: the bucket looked up by name and the value copied out, as callers do.
template <class Fixture, class KeyList>
void ReadEachInItsOwnView(benchmark::State& state, Fixture& f, const KeyList& keys) {
  std::size_t i = 0;
  for (auto _ : state) {
    std::optional<std::string> v;
    (void)f.db->View([&](ReadTx& tx) -> Error {
      if (auto b = tx.GetBucket("files")) v = b->Get(keys[i++ & (keys.size() - 1)]);
      return {};
    });
    benchmark::DoNotOptimize(v);
    if (!v) state.SkipWithError("missing key");
  }
}

void BM_PointRead(benchmark::State& state) {
  auto& f = Shared();
  const auto& keys = Keys(static_cast<std::size_t>(state.range(0)));
  ReadEachInItsOwnView(state, f, keys);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointRead)->Arg(1 << 16)->Arg(256)->Iterations(qorsa::bench::Iterations(1'000'000))->UseRealTime();

// Point reads while another thread commits a small write every millisecond, so that views are
// renewed as they go stale.
void BM_PointReadWithWrites(benchmark::State& state) {
  auto& f = Shared();
  const auto& keys = RandomKeys();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) {
      (void)f.db->Update([](WriteTx& tx) -> Error { return tx.GetBucket("files")->Put("/counter", "x"); });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ReadEachInItsOwnView(state, f, keys);
  stop = true;
  writer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointReadWithWrites)->Iterations(qorsa::bench::Iterations(1'000'000))->UseRealTime();

// The same records on LMDB alone, for the cost of our layer over it.
struct LmdbAlone {
  std::string dir = TempDir();
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  bool ok = false;
  LmdbAlone() {
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, std::size_t{1} << 30);
    if (mdb_env_open(env, (dir + "/db").c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NOSYNC, 0600) != 0) return;
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    for (int i = 0; i < kRecords; ++i) {
      std::string k = Key(i);
      MDB_val key{k.size(), k.data()}, val{kValue.size(), const_cast<char*>(kValue.data())};
      mdb_put(txn, dbi, &key, &val, 0);
    }
    ok = mdb_txn_commit(txn) == 0;
  }
  ~LmdbAlone() {
    mdb_env_close(env);
    std::filesystem::remove_all(dir);
  }
};

LmdbAlone& SharedLmdb() {
  static LmdbAlone l;
  return l;
}

// mdb_get alone in one read transaction: the floor of a point read.
void BM_GetLmdbAlone(benchmark::State& state) {
  auto& l = SharedLmdb();
  if (!l.ok) {
    state.SkipWithError("open");
    return;
  }
  const auto& keys = Keys(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  MDB_txn* txn = nullptr;
  mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn);
  for (auto _ : state) {
    const std::string& k = keys[i++ & (keys.size() - 1)];
    MDB_val key{k.size(), const_cast<char*>(k.data())}, val;
    if (mdb_get(txn, l.dbi, &key, &val) != 0) state.SkipWithError("missing key");
    benchmark::DoNotOptimize(val);
  }
  mdb_txn_abort(txn);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetLmdbAlone)->Arg(1 << 16)->Arg(256)->Iterations(qorsa::bench::Iterations(1'000'000))->UseRealTime();

// A fresh snapshot per read on LMDB alone: renew, get, reset of one transaction.
void BM_PointReadLmdbAlone(benchmark::State& state) {
  auto& l = SharedLmdb();
  if (!l.ok) {
    state.SkipWithError("open");
    return;
  }
  const auto& keys = Keys(static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  MDB_txn* txn = nullptr;
  mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &txn);
  mdb_txn_reset(txn);
  for (auto _ : state) {
    const std::string& k = keys[i++ & (keys.size() - 1)];
    MDB_val key{k.size(), const_cast<char*>(k.data())}, val;
    mdb_txn_renew(txn);
    if (mdb_get(txn, l.dbi, &key, &val) != 0) state.SkipWithError("missing key");
    benchmark::DoNotOptimize(val);
    mdb_txn_reset(txn);
  }
  mdb_txn_abort(txn);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointReadLmdbAlone)->Arg(1 << 16)->Arg(256)->Iterations(qorsa::bench::Iterations(1'000'000))->UseRealTime();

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
BENCHMARK(BM_OrderedScan)->Unit(benchmark::kMillisecond)->Iterations(qorsa::bench::Iterations(3))->UseRealTime();

}  // namespace

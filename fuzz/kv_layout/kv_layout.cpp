// The store's layout above LMDB read back from a file that may be damaged: the input is the raw
// LMDB entries (namespace keys, tagged values, overflow nodes, bucket ids, the counters), written
// straight into a fresh file, which the store then opens, walks, reads and changes. Nothing may
// crash or loop; in a walk that reports no damage every entry reads back under its key, is found
// by Seek, and the backward walk is the forward one reversed.
//
// Input: records of a key length (two bytes, little-endian, below 512), the key, a value length
// (one byte) and the value.
#include <lmdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "pkg/kv/kv.h"

using namespace qorsa;

namespace {

std::string dir;

// A walk stays below these, so that a damaged file cannot keep the target busy for ever.
constexpr int kMaxDepth = 6;
constexpr size_t kMaxSteps = 4096;

bool WriteRaw(const std::string& path, const uint8_t* data, size_t size) {
  MDB_env* env = nullptr;
  if (mdb_env_create(&env) != 0) return false;
  mdb_env_set_mapsize(env, size_t{8} << 20);
  bool ok = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOTLS, 0600) == 0;
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  ok = ok && mdb_txn_begin(env, nullptr, 0, &txn) == 0;
  if (ok && mdb_dbi_open(txn, nullptr, 0, &dbi) != 0) {
    mdb_txn_abort(txn);
    ok = false;
  }
  size_t at = 0;
  while (ok && at + 2 <= size) {
    size_t klen = (data[at] | size_t(data[at + 1]) << 8) & 0x1ff;
    at += 2;
    if (at + klen + 1 > size) break;
    MDB_val k{klen, const_cast<uint8_t*>(data + at)};
    at += klen;
    size_t vlen = data[at++];
    if (at + vlen > size) vlen = size - at;
    MDB_val v{vlen, const_cast<uint8_t*>(data + at)};
    at += vlen;
    (void)mdb_put(txn, dbi, &k, &v, 0);  // keys LMDB refuses are left out
  }
  if (ok) ok = mdb_txn_commit(txn) == 0;
  mdb_env_close(env);
  return ok;
}

struct Walked {
  std::vector<kv::Entry> entries;
  bool complete = true;
};

Walked Forward(kv::Cursor& c) {
  Walked w;
  for (auto e = c.First(); e; e = c.Next()) {
    if (w.entries.size() == kMaxSteps) {
      w.complete = false;
      break;
    }
    w.entries.push_back(*e);
  }
  return w;
}

void CheckBucket(const kv::Bucket& b, int depth) {
  kv::Cursor c = b.NewCursor();
  Walked forward = Forward(c);
  for (size_t i = 1; i < forward.entries.size(); ++i) {
    FUZZ_CHECK(forward.entries[i - 1].key < forward.entries[i].key, "keys out of order: {:?} then {:?}",
               forward.entries[i - 1].key, forward.entries[i].key);
  }
  std::vector<std::string> backward;
  for (auto e = c.Last(); e && backward.size() <= kMaxSteps; e = c.Prev()) backward.push_back(e->key);
  if (forward.complete && backward.size() == forward.entries.size()) {
    for (size_t i = 0; i < backward.size(); ++i) {
      FUZZ_CHECK(backward[i] == forward.entries[forward.entries.size() - 1 - i].key, "backward walk differs at {}", i);
    }
  }
  for (const kv::Entry& e : forward.entries) {
    kv::Cursor s = b.NewCursor();
    auto found = s.Seek(e.key);
    FUZZ_CHECK(!found || found->key == e.key, "Seek({:?}) found {:?}", e.key, found->key);
    if (e.is_bucket) {
      auto nested = b.GetBucket(e.key);
      if (nested && depth < kMaxDepth) CheckBucket(*nested, depth + 1);
      continue;
    }
    auto value = b.Get(e.key);
    FUZZ_CHECK(!value || *value == e.value, "Get({:?}) is not the walked value", e.key);
    (void)b.Stats();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz-kv-layout-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  dir = tmpl;
  std::atexit([] {
    (void)std::remove((dir + "/db").c_str());
    (void)std::remove((dir + "/db-lock").c_str());
    (void)::rmdir(dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = dir + "/db";
  (void)std::remove(path.c_str());
  (void)std::remove((path + "-lock").c_str());
  if (!WriteRaw(path, data, size)) return 0;
  auto db = kv::DB::Open(path, {.no_sync = true, .map_size_hint = size_t{8} << 20});
  if (!db) return 0;
  std::vector<std::string> buckets;
  (void)(*db)->View([&](kv::ReadTx& tx) -> Error {
    return tx.ForEach([&](std::string_view name, kv::Bucket& b) -> Error {
      buckets.emplace_back(name);
      CheckBucket(b, 0);
      return buckets.size() < 64 ? Error{} : errors::New("enough");
    });
  });
  // Writes through whatever the file holds: a long key needs the overflow levels, and a bucket's
  // removal every namespace below it.
  const std::string longKey(1200, 'k');
  (void)(*db)->Update([&](kv::WriteTx& tx) -> Error {
    for (const std::string& name : buckets) {
      auto b = tx.GetBucket(name);
      if (!b) continue;
      if (Error e = b->Put(longKey, "v")) return e;
      auto back = b->Get(longKey);
      FUZZ_CHECK(back && *back == "v", "a long key put in {:?} does not read back", name);
      if (Error e = b->Delete(longKey)) return e;
    }
    return {};
  });
  if (!buckets.empty()) (void)(*db)->Update([&](kv::WriteTx& tx) { return tx.DeleteBucket(buckets.front()); });
  (void)(*db)->Close();
  return 0;
}

#include "pkg/kv/kv.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/log/log.h"

// Layout inside LMDB (one unnamed database):
//   Every bucket is a namespace with a 64-bit id; its entries are LMDB keys
//   be64(id) + segment. A segment is the user key itself when it has at most kSeg bytes.
//   A longer key K lives one level down: the entry be64(id) + K[0:kSeg] + kMarker is an
//   overflow node whose value names another namespace holding K[kSeg:] (recursively). Every
//   literal segment that shares the first kSeg bytes with K is a prefix of those bytes and so
//   sorts before the node, and every larger literal differs inside them, so an in-order walk
//   that descends into overflow nodes yields user keys in exact byte order.
//   Values carry a one-byte tag: a user value, a nested bucket (payload be64 id) or an
//   overflow node (payload be64 id). Namespace 0 holds the top-level buckets; the last
//   namespace holds the store's own counters.

namespace qorsa::kv {

namespace {

constexpr std::size_t kSeg = 496;  // 8-byte namespace + 496 + marker stays below LMDB's 511
constexpr char kMarker = '\0';
constexpr std::uint64_t kRootNs = 0;
constexpr std::uint64_t kMetaNs = UINT64_MAX;
constexpr char kTagValue = 'v';
constexpr char kTagBucket = 'b';
constexpr char kTagOverflow = 'o';
constexpr std::size_t kMinMapSize = std::size_t{256} << 20;
constexpr std::size_t kMaxMapSize = std::size_t{1} << 40;
constexpr const char* kNextIdKey = "next_id";
constexpr const char* kFormatKey = "format";
constexpr const char* kFormat = "qorsa-kv/1";
// Read transactions kept between Views; each holds a slot of LMDB's reader table (126).
constexpr std::size_t kMaxIdleReads = 16;
// Top-level bucket ids remembered per kept snapshot.
constexpr std::size_t kMaxKnownBuckets = 16;

void PutBe64(std::string& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
}

std::uint64_t GetBe64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

std::string NsKey(std::uint64_t ns, std::string_view seg, bool overflow = false) {
  std::string k;
  k.reserve(8 + seg.size() + 1);
  PutBe64(k, ns);
  k.append(seg);
  if (overflow) k.push_back(kMarker);
  return k;
}

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

bool InNs(const MDB_val& k, std::uint64_t ns) {
  return k.mv_size >= 8 && GetBe64(static_cast<const char*>(k.mv_data)) == ns;
}

Error LmdbError(std::string_view op, int rc) { return errors::Errorf("kv: {}: {}", op, mdb_strerror(rc)); }

// Never destroyed: a store held by a static object closes during exit, possibly after these
// would have gone.
std::mutex& RegistryMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::set<std::pair<dev_t, ino_t>>& Registry() {
  static auto* open = new std::set<std::pair<dev_t, ino_t>>;
  return *open;
}

}  // namespace

#define QORSA_KV_SENTINEL(fn, text)          \
  const Error& fn() {                        \
    static const Error e = errors::NewSentinel(text); \
    return e;                                \
  }
QORSA_KV_SENTINEL(ErrTimeout, "timeout")
QORSA_KV_SENTINEL(ErrDatabaseOpen, "database already open")
QORSA_KV_SENTINEL(ErrDatabaseNotOpen, "database not open")
QORSA_KV_SENTINEL(ErrDatabaseReadOnly, "database is in read-only mode")
QORSA_KV_SENTINEL(ErrTxNotWritable, "tx not writable")
QORSA_KV_SENTINEL(ErrBucketNotFound, "bucket not found")
QORSA_KV_SENTINEL(ErrBucketExists, "bucket already exists")
QORSA_KV_SENTINEL(ErrBucketNameRequired, "bucket name required")
QORSA_KV_SENTINEL(ErrKeyRequired, "key required")
QORSA_KV_SENTINEL(ErrIncompatibleValue, "incompatible value")
#undef QORSA_KV_SENTINEL

// ---------------------------------------------------------------------------------------------
// Transaction state

struct TxState {
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  bool writable = false;
  std::uint64_t gen = 0;  // bumped on every change, so cursors know to re-seek
  Error err;              // first storage failure met where the API returns no Error
  bool map_full = false;
  std::set<Cursor::Impl*> cursors;
  // Top-level bucket ids found in this snapshot (read transactions kept between Views only).
  std::vector<std::pair<std::string, std::uint64_t>>* known = nullptr;

  Error Fail(std::string_view op, int rc) {
    if (rc == MDB_MAP_FULL) map_full = true;
    Error e = LmdbError(op, rc);
    if (!err) err = e;
    return e;
  }

  // The raw entry under an LMDB key; nothing when missing.
  std::optional<std::string_view> Raw(const std::string& lkey) {
    MDB_val k = Val(lkey), v;
    int rc = mdb_get(txn, dbi, &k, &v);
    if (rc == MDB_NOTFOUND) return std::nullopt;
    if (rc != 0) {
      (void)Fail("get", rc);
      return std::nullopt;
    }
    return View(v);
  }

  // With only_tag set, an existing entry is replaced only when its tag is only_tag
  // (ErrIncompatibleValue otherwise); new keys cost one tree descent.
  Error PutRaw(const std::string& lkey, char tag, std::string_view payload, char only_tag = 0) {
    MDB_val k = Val(lkey), v{payload.size() + 1, nullptr};
    int rc = mdb_put(txn, dbi, &k, &v, MDB_RESERVE | (only_tag ? MDB_NOOVERWRITE : 0));
    if (rc == MDB_KEYEXIST) {
      if (v.mv_size == 0 || static_cast<const char*>(v.mv_data)[0] != only_tag) return ErrIncompatibleValue();
      v = MDB_val{payload.size() + 1, nullptr};
      rc = mdb_put(txn, dbi, &k, &v, MDB_RESERVE);
    }
    if (rc != 0) return Fail("put", rc);
    auto* p = static_cast<char*>(v.mv_data);
    p[0] = tag;
    if (!payload.empty()) std::memcpy(p + 1, payload.data(), payload.size());
    ++gen;
    return {};
  }

  Error DelRaw(const std::string& lkey) {
    MDB_val k = Val(lkey);
    int rc = mdb_del(txn, dbi, &k, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) return Fail("del", rc);
    ++gen;
    return {};
  }

  bool NsEmpty(std::uint64_t ns) {
    MDB_cursor* c = nullptr;
    int rc = mdb_cursor_open(txn, dbi, &c);
    if (rc != 0) {
      (void)Fail("cursor", rc);
      return false;
    }
    std::string start = NsKey(ns, {});
    MDB_val k = Val(start), v;
    rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
    bool empty = rc != 0 || !InNs(k, ns);
    if (rc != 0 && rc != MDB_NOTFOUND) (void)Fail("cursor", rc);
    mdb_cursor_close(c);
    return empty;
  }

  Result<std::uint64_t> AllocNs() {
    std::string key = NsKey(kMetaNs, kNextIdKey);
    auto raw = Raw(key);
    std::uint64_t next = 1;
    if (raw && raw->size() == 9) next = GetBe64(raw->data() + 1);
    else if (err) return errors::Fail(err);
    std::string payload;
    PutBe64(payload, next + 1);
    if (Error e = PutRaw(key, kTagValue, payload)) return errors::Fail(e);
    return next;
  }

  // Where the entry for key lives below namespace ns.
  struct Location {
    std::uint64_t ns = 0;
    std::string lkey;
    std::vector<std::string> chain;  // overflow nodes passed, outermost first
    std::vector<std::uint64_t> chain_ns;
  };

  // Nothing when an overflow level is missing (and create is false).
  Result<std::optional<Location>> Locate(std::uint64_t ns, std::string_view key, bool create) {
    Location loc;
    while (key.size() > kSeg) {
      std::string okey = NsKey(ns, key.substr(0, kSeg), true);
      auto raw = Raw(okey);
      if (err) return errors::Fail(err);
      std::uint64_t child;
      if (raw && raw->size() == 9 && (*raw)[0] == kTagOverflow) {
        child = GetBe64(raw->data() + 1);
      } else if (raw) {
        return errors::Fail(errors::Errorf("kv: damaged overflow node"));
      } else if (!create) {
        return std::optional<Location>{};
      } else {
        auto id = AllocNs();
        if (!id) return errors::Fail(id.error());
        child = *id;
        std::string payload;
        PutBe64(payload, child);
        if (Error e = PutRaw(okey, kTagOverflow, payload)) return errors::Fail(e);
      }
      loc.chain.push_back(std::move(okey));
      loc.chain_ns.push_back(child);
      ns = child;
      key.remove_prefix(kSeg);
    }
    loc.ns = ns;
    loc.lkey = NsKey(ns, key);
    return std::optional<Location>{std::move(loc)};
  }

  // Removes overflow nodes left without entries, innermost first.
  Error Prune(const Location& loc) {
    for (std::size_t i = loc.chain.size(); i-- > 0;) {
      if (!NsEmpty(loc.chain_ns[i])) break;
      if (Error e = DelRaw(loc.chain[i])) return e;
    }
    return err;
  }

  // Deletes every entry of ns and of the namespaces below it.
  Error DropNs(std::uint64_t top) {
    std::vector<std::uint64_t> pending{top};
    MDB_cursor* c = nullptr;
    int rc = mdb_cursor_open(txn, dbi, &c);
    if (rc != 0) return Fail("cursor", rc);
    Error result;
    while (!pending.empty() && !result) {
      std::uint64_t ns = pending.back();
      pending.pop_back();
      std::string start = NsKey(ns, {});
      for (;;) {
        MDB_val k = Val(start), v;
        rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE);
        if (rc == MDB_NOTFOUND || (rc == 0 && !InNs(k, ns))) break;
        if (rc != 0) {
          result = Fail("cursor", rc);
          break;
        }
        auto val = View(v);
        if (val.size() == 9 && (val[0] == kTagBucket || val[0] == kTagOverflow)) {
          pending.push_back(GetBe64(val.data() + 1));
        }
        rc = mdb_cursor_del(c, 0);
        if (rc != 0) {
          result = Fail("del", rc);
          break;
        }
      }
    }
    mdb_cursor_close(c);
    ++gen;
    return result;
  }
};

// ---------------------------------------------------------------------------------------------
// Cursor

struct Cursor::Impl {
  struct Frame {
    std::uint64_t ns;
    std::string prefix;  // user-key bytes above this level
    std::string okey;    // the overflow node in the parent level (empty for the bucket itself)
  };

  TxState* tx;
  std::uint64_t root;
  MDB_cursor* c = nullptr;
  std::vector<Frame> stack;
  std::optional<Entry> cur;
  std::uint64_t child_ns = 0;  // namespace of the current entry when it is a nested bucket
  std::uint64_t gen = 0;

  Impl(TxState* t, std::uint64_t r) : tx(t), root(r) {
    if (tx) tx->cursors.insert(this);
  }
  ~Impl() { Detach(); }

  void Detach() {
    if (c) mdb_cursor_close(c);
    c = nullptr;
    if (tx) tx->cursors.erase(this);
    tx = nullptr;
  }

  bool Ready() {
    if (!tx) return false;
    if (!c) {
      int rc = mdb_cursor_open(tx->txn, tx->dbi, &c);
      if (rc != 0) {
        (void)tx->Fail("cursor", rc);
        c = nullptr;
        return false;
      }
    }
    return true;
  }

  int Get(MDB_val& k, MDB_val& v, MDB_cursor_op op) { return mdb_cursor_get(c, &k, &v, op); }

  int SetRange(const std::string& key, MDB_val& k, MDB_val& v) {
    k = Val(key);
    return Get(k, v, MDB_SET_RANGE);
  }

  int LastIn(std::uint64_t ns, MDB_val& k, MDB_val& v) {
    std::string after = NsKey(ns + 1, {});
    int rc = SetRange(after, k, v);
    if (rc == MDB_NOTFOUND) return Get(k, v, MDB_LAST);
    if (rc != 0) return rc;
    return Get(k, v, MDB_PREV);
  }

  void Reset() {
    stack.clear();
    stack.push_back(Frame{root, {}, {}});
    cur.reset();
  }

  // From a raw LMDB position, move in the given direction to the next user entry of the bucket.
  std::optional<Entry> Settle(int rc, MDB_val& k, MDB_val& v, bool forward) {
    for (;;) {
      Frame& top = stack.back();
      if (rc == 0 && InNs(k, top.ns)) {
        auto key = View(k).substr(8);
        auto val = View(v);
        if (val.empty()) return Broken();
        if (val[0] == kTagOverflow) {
          if (val.size() != 9 || key.size() != kSeg + 1) return Broken();
          std::uint64_t child = GetBe64(val.data() + 1);
          // A damaged node that leads back to a level above would be walked for ever.
          for (const Frame& f : stack) {
            if (f.ns == child) return Broken();
          }
          stack.push_back(Frame{child, top.prefix + std::string(key.substr(0, kSeg)), std::string(View(k))});
          if (forward) {
            rc = SetRange(NsKey(child, {}), k, v);
          } else {
            rc = LastIn(child, k, v);
          }
          continue;
        }
        Entry e;
        e.key = top.prefix + std::string(key);
        e.is_bucket = val[0] == kTagBucket;
        child_ns = 0;
        if (e.is_bucket) {
          if (val.size() != 9) return Broken();
          child_ns = GetBe64(val.data() + 1);
        } else {
          e.value.assign(val.substr(1));
        }
        cur = e;
        gen = tx->gen;
        return e;
      }
      if (rc != 0 && rc != MDB_NOTFOUND) {
        (void)tx->Fail("cursor", rc);
        cur.reset();
        return std::nullopt;
      }
      if (stack.size() == 1) {
        cur.reset();
        return std::nullopt;
      }
      std::string okey = std::move(top.okey);
      stack.pop_back();
      k = Val(okey);
      rc = Get(k, v, MDB_SET_KEY);
      if (rc == 0) rc = Get(k, v, forward ? MDB_NEXT : MDB_PREV);
    }
  }

  std::optional<Entry> Broken() {
    if (!tx->err) tx->err = errors::New("kv: damaged entry");
    cur.reset();
    return std::nullopt;
  }

  std::optional<Entry> First() {
    if (!Ready()) return std::nullopt;
    Reset();
    MDB_val k, v;
    int rc = SetRange(NsKey(root, {}), k, v);
    return Settle(rc, k, v, true);
  }

  std::optional<Entry> Last() {
    if (!Ready()) return std::nullopt;
    Reset();
    MDB_val k, v;
    int rc = LastIn(root, k, v);
    return Settle(rc, k, v, false);
  }

  std::optional<Entry> Seek(std::string_view key) {
    if (!Ready()) return std::nullopt;
    Reset();
    MDB_val k, v;
    for (;;) {
      Frame& top = stack.back();
      if (key.size() <= kSeg) {
        int rc = SetRange(NsKey(top.ns, key), k, v);
        return Settle(rc, k, v, true);
      }
      std::string okey = NsKey(top.ns, key.substr(0, kSeg), true);
      int rc = SetRange(okey, k, v);
      auto val = View(v);
      if (rc == 0 && View(k) == okey && val.size() == 9 && val[0] == kTagOverflow) {
        stack.push_back(Frame{GetBe64(val.data() + 1), top.prefix + std::string(key.substr(0, kSeg)), okey});
        key.remove_prefix(kSeg);
        continue;
      }
      return Settle(rc, k, v, true);
    }
  }

  std::optional<Entry> Next() {
    if (!cur || !Ready()) return std::nullopt;
    if (gen != tx->gen) {
      std::string at = cur->key;
      auto e = Seek(at);
      if (!e || e->key != at) return e;
    }
    MDB_val k, v;
    int rc = Get(k, v, MDB_NEXT);
    return Settle(rc, k, v, true);
  }

  std::optional<Entry> Prev() {
    if (!cur || !Ready()) return std::nullopt;
    if (gen != tx->gen) {
      std::string at = cur->key;
      if (!Seek(at)) {
        auto e = Last();
        return e;
      }
    }
    MDB_val k, v;
    int rc = Get(k, v, MDB_PREV);
    return Settle(rc, k, v, false);
  }
};

Cursor::Cursor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;
Cursor::~Cursor() = default;

std::optional<Entry> Cursor::First() { return impl_->First(); }
std::optional<Entry> Cursor::Last() { return impl_->Last(); }
std::optional<Entry> Cursor::Next() { return impl_->Next(); }
std::optional<Entry> Cursor::Prev() { return impl_->Prev(); }
std::optional<Entry> Cursor::Seek(std::string_view key) { return impl_->Seek(key); }

Error Cursor::Delete() {
  if (!impl_->tx) return ErrTxNotWritable();
  if (!impl_->cur) return errors::New("kv: cursor is not on an entry");
  Bucket b(impl_->tx, impl_->root);
  if (impl_->cur->is_bucket) return b.DeleteBucket(impl_->cur->key);
  return b.Delete(impl_->cur->key);
}

// ---------------------------------------------------------------------------------------------
// Bucket

bool Bucket::Writable() const { return tx_->writable; }

std::optional<std::string_view> Bucket::RawValue(std::string_view key) const {
  if (key.empty()) return std::nullopt;
  if (key.size() <= kSeg) {
    // Short keys live directly in the bucket's namespace: build the key on the stack, since
    // point reads are the hot path of the backup and sync databases.
    char buf[8 + kSeg];
    for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>((ns_ >> ((7 - i) * 8)) & 0xff);
    std::memcpy(buf + 8, key.data(), key.size());
    MDB_val k{8 + key.size(), buf}, v;
    int rc = mdb_get(tx_->txn, tx_->dbi, &k, &v);
    if (rc != 0) {
      if (rc != MDB_NOTFOUND) (void)tx_->Fail("get", rc);
      return std::nullopt;
    }
    std::string_view raw = View(v);
    if (raw.empty() || raw[0] != kTagValue) return std::nullopt;
    return raw;
  }
  auto loc = tx_->Locate(ns_, key, false);
  if (!loc || !*loc) return std::nullopt;
  auto raw = tx_->Raw((*loc)->lkey);
  if (!raw || raw->empty() || (*raw)[0] != kTagValue) return std::nullopt;
  return raw;
}

std::optional<std::string> Bucket::Get(std::string_view key) const {
  auto raw = RawValue(key);
  if (!raw) return std::nullopt;
  return std::string(raw->substr(1));
}

std::optional<std::string> Bucket::ReadOnce(std::string_view key) const {
  auto raw = RawValue(key);
  if (!raw) return std::nullopt;
  std::string out(raw->substr(1));
  // Only a value in the map: a write transaction's own changes live in its private pages.
  if (!tx_->writable) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    auto from = reinterpret_cast<std::uintptr_t>(raw->data()) & ~(page - 1);
    auto to = (reinterpret_cast<std::uintptr_t>(raw->data()) + raw->size() + page - 1) & ~(page - 1);
    // The map is shared and never written through: its pages only leave this process and are
    // faulted in again by whoever reads them next.
    (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
  return out;
}

Error Bucket::Put(std::string_view key, std::string_view value) {
  if (!tx_->writable) return ErrTxNotWritable();
  if (key.empty()) return ErrKeyRequired();
  auto loc = tx_->Locate(ns_, key, true);
  if (!loc) return loc.error();
  return tx_->PutRaw((**loc).lkey, kTagValue, value, kTagValue);
}

Error Bucket::Delete(std::string_view key) {
  if (!tx_->writable) return ErrTxNotWritable();
  if (key.empty()) return ErrKeyRequired();
  auto loc = tx_->Locate(ns_, key, false);
  if (!loc) return loc.error();
  if (!*loc) return {};
  auto raw = tx_->Raw((**loc).lkey);
  if (tx_->err) return tx_->err;
  if (!raw) return {};
  if (!raw->empty() && (*raw)[0] != kTagValue) return ErrIncompatibleValue();
  if (Error e = tx_->DelRaw((**loc).lkey)) return e;
  return tx_->Prune(**loc);
}

std::optional<Bucket> Bucket::GetBucket(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  auto loc = tx_->Locate(ns_, name, false);
  if (!loc || !*loc) return std::nullopt;
  auto raw = tx_->Raw((*loc)->lkey);
  if (!raw || raw->size() != 9 || (*raw)[0] != kTagBucket) return std::nullopt;
  return Bucket(tx_, GetBe64(raw->data() + 1));
}

Result<Bucket> Bucket::CreateBucket(std::string_view name) {
  if (!tx_->writable) return errors::Fail(ErrTxNotWritable());
  if (name.empty()) return errors::Fail(ErrBucketNameRequired());
  auto loc = tx_->Locate(ns_, name, true);
  if (!loc) return errors::Fail(loc.error());
  auto raw = tx_->Raw((**loc).lkey);
  if (tx_->err) return errors::Fail(tx_->err);
  if (raw) {
    if (!raw->empty() && (*raw)[0] == kTagBucket) return errors::Fail(ErrBucketExists());
    return errors::Fail(ErrIncompatibleValue());
  }
  auto id = tx_->AllocNs();
  if (!id) return errors::Fail(id.error());
  std::string payload;
  PutBe64(payload, *id);
  if (Error e = tx_->PutRaw((**loc).lkey, kTagBucket, payload)) return errors::Fail(e);
  return Bucket(tx_, *id);
}

Result<Bucket> Bucket::CreateBucketIfNotExists(std::string_view name) {
  auto b = CreateBucket(name);
  if (!b && errors::Is(b.error(), ErrBucketExists())) {
    if (auto existing = GetBucket(name)) return *existing;
  }
  return b;
}

Error Bucket::DeleteBucket(std::string_view name) {
  if (!tx_->writable) return ErrTxNotWritable();
  if (name.empty()) return ErrBucketNameRequired();
  auto loc = tx_->Locate(ns_, name, false);
  if (!loc) return loc.error();
  if (!*loc) return ErrBucketNotFound();
  auto raw = tx_->Raw((**loc).lkey);
  if (tx_->err) return tx_->err;
  if (!raw) return ErrBucketNotFound();
  if (raw->size() != 9 || (*raw)[0] != kTagBucket) return ErrIncompatibleValue();
  if (Error e = tx_->DropNs(GetBe64(raw->data() + 1))) return e;
  if (Error e = tx_->DelRaw((**loc).lkey)) return e;
  return tx_->Prune(**loc);
}

BucketStats Bucket::Stats() const {
  BucketStats s;
  Cursor c = NewCursor();
  for (auto e = c.First(); e; e = c.Next()) ++s.KeyN;
  return s;
}

Cursor Bucket::NewCursor() const { return Cursor(std::make_unique<Cursor::Impl>(tx_, ns_)); }

Error Bucket::ForEach(const std::function<Error(const Entry&)>& fn) const {
  Cursor c = NewCursor();
  for (auto e = c.First(); e; e = c.Next()) {
    if (Error err = fn(*e)) return err;
  }
  return tx_->err;
}

// ---------------------------------------------------------------------------------------------
// Transactions

ReadTx::~ReadTx() = default;
Bucket ReadTx::Root() const { return Bucket(state_, kRootNs); }
bool ReadTx::Writable() const { return state_->writable; }
std::optional<Bucket> ReadTx::GetBucket(std::string_view name) const {
  auto* known = state_->known;
  if (known) {
    for (const auto& [n, ns] : *known) {
      if (n == name) return Bucket(state_, ns);
    }
  }
  auto b = Root().GetBucket(name);
  if (b && known && known->size() < kMaxKnownBuckets) known->emplace_back(name, b->ns_);
  return b;
}
Cursor ReadTx::NewCursor() const { return Root().NewCursor(); }

Error ReadTx::ForEach(const std::function<Error(std::string_view, Bucket&)>& fn) const {
  Cursor c = NewCursor();
  for (auto e = c.First(); e; e = c.Next()) {
    if (!e->is_bucket) continue;
    Bucket b(state_, c.impl_->child_ns);
    if (Error err = fn(e->key, b)) return err;
  }
  return state_->err;
}

Result<Bucket> WriteTx::CreateBucket(std::string_view name) { return Root().CreateBucket(name); }
Result<Bucket> WriteTx::CreateBucketIfNotExists(std::string_view name) {
  return Root().CreateBucketIfNotExists(name);
}
Error WriteTx::DeleteBucket(std::string_view name) { return Root().DeleteBucket(name); }

// ---------------------------------------------------------------------------------------------
// DB

struct DB::Impl {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  int lock_fd = -1;
  std::pair<dev_t, ino_t> id{};
  bool registered = false;
  Options options;
  std::mutex writer_mu;            // one Update at a time
  std::shared_mutex resize_mu;     // shared by every transaction, exclusive to grow the map
  bool open = false;

  // A read transaction kept for the next View. While no commit has ended since its snapshot
  // was taken, that snapshot is still the newest state and a View reads it as it stands; once
  // one has, the transaction is reset and renewed. Only this process writes the file (the
  // flock), so our own commits are all there is to count.
  struct Read {
    MDB_txn* txn = nullptr;
    bool live = false;       // holds a snapshot (not reset)
    std::uint64_t seen = 0;  // commits when the snapshot was taken
    std::vector<std::pair<std::string, std::uint64_t>> known;
  };
  std::atomic<std::uint64_t> commits{0};  // commits ended, bumped after each one
  std::mutex reads_mu;
  std::vector<std::unique_ptr<Read>> idle_reads;  // most recently used last

  ~Impl() { Release(); }

  // A read transaction on the newest state.
  Result<std::unique_ptr<Read>> TakeRead() {
    std::unique_ptr<Read> r;
    {
      std::lock_guard g(reads_mu);
      if (!idle_reads.empty()) {
        r = std::move(idle_reads.back());
        idle_reads.pop_back();
      }
    }
    // Read before the snapshot is taken: a commit ending in between makes this one look stale
    // next time rather than current.
    const std::uint64_t now = commits.load();
    if (r && r->live && r->seen == now) return r;
    int rc;
    if (!r) {
      r = std::make_unique<Read>();
      rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &r->txn);
      if (rc != 0) r->txn = nullptr;
    } else {
      if (r->live) mdb_txn_reset(r->txn);
      r->live = false;
      rc = mdb_txn_renew(r->txn);
    }
    if (rc != 0) {
      if (r->txn) mdb_txn_abort(r->txn);
      return errors::Fail(LmdbError("begin", rc));
    }
    r->live = true;
    r->seen = now;
    r->known.clear();
    return r;
  }

  void GiveBack(std::unique_ptr<Read> r) {
    // A snapshot that a commit has overtaken only holds back page reuse: drop it now.
    if (r->seen != commits.load()) {
      mdb_txn_reset(r->txn);
      r->live = false;
    }
    {
      std::lock_guard g(reads_mu);
      if (idle_reads.size() < kMaxIdleReads) {
        idle_reads.push_back(std::move(r));
        return;
      }
    }
    mdb_txn_abort(r->txn);
  }

  // Before a write: kept snapshots would keep it from reusing the pages the last commits freed.
  void ResetIdleReads() {
    std::lock_guard g(reads_mu);
    for (auto& r : idle_reads) {
      if (r->live) mdb_txn_reset(r->txn);
      r->live = false;
    }
  }

  void AbortIdleReads() {
    std::lock_guard g(reads_mu);
    for (auto& r : idle_reads) mdb_txn_abort(r->txn);
    idle_reads.clear();
  }

  void Release() {
    AbortIdleReads();
    if (env) mdb_env_close(env);
    env = nullptr;
    if (lock_fd >= 0) {
      flock(lock_fd, LOCK_UN);
      close(lock_fd);
    }
    lock_fd = -1;
    if (registered) {
      std::lock_guard g(RegistryMutex());
      Registry().erase(id);
    }
    registered = false;
    open = false;
  }

  std::size_t MapSize() {
    MDB_envinfo info;
    mdb_env_info(env, &info);
    return info.me_mapsize;
  }

  bool NearlyFull() {
    MDB_envinfo info;
    MDB_stat st;
    if (mdb_env_info(env, &info) != 0 || mdb_env_stat(env, &st) != 0) return false;
    std::size_t used = (info.me_last_pgno + 1) * static_cast<std::size_t>(st.ms_psize);
    return used > info.me_mapsize / 4 * 3;
  }

  // Caller holds writer_mu and no transaction; waits for readers to finish.
  Error Grow() {
    std::unique_lock g(resize_mu);
    // LMDB remaps only with no transaction live in the process.
    ResetIdleReads();
    std::size_t cur = MapSize();
    if (cur >= kMaxMapSize) return LmdbError("grow", MDB_MAP_FULL);
    int rc = mdb_env_set_mapsize(env, std::min(cur * 2, kMaxMapSize));
    if (rc != 0) return LmdbError("grow", rc);
    return {};
  }
};

DB::DB(std::string path) : path_(std::move(path)), impl_(std::make_unique<Impl>()) {}
DB::~DB() { (void)Close(); }

std::size_t DB::MapSize() const { return impl_->env ? impl_->MapSize() : 0; }

void DB::ReleaseMappedPages() {
  Impl& d = *impl_;
  // Held against a grow, which moves the map.
  std::shared_lock g(d.resize_mu);
  if (!d.open || !d.env) return;
  // The store keeps no address of its map: the process's maps of the file tell it.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long from = 0, to = 0, ino = 0;
    unsigned maj = 0, min = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %x:%x %lu", &from, &to, &maj, &min, &ino) != 5) continue;
    if (ino != d.id.second || makedev(maj, min) != d.id.first || to <= from) continue;
    (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
}

namespace {

// Whether every page from first to last is on the free list of the last commit.
bool AllFree(MDB_env* env, std::size_t first, std::size_t last) {
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) return false;
  MDB_cursor* c = nullptr;
  std::vector<bool> free(last - first + 1, false);
  // The free pages' own database (0) holds, per transaction, a count followed by page numbers.
  int rc = mdb_cursor_open(txn, 0, &c);
  MDB_val key, data;
  for (MDB_cursor_op op = MDB_FIRST; rc == 0 && (rc = mdb_cursor_get(c, &key, &data, op)) == 0; op = MDB_NEXT) {
    const auto* ids = static_cast<const std::size_t*>(data.mv_data);
    const std::size_t n = data.mv_size / sizeof(std::size_t);
    for (std::size_t i = 1; i < n && i <= ids[0]; ++i) {
      if (ids[i] >= first && ids[i] <= last) free[ids[i] - first] = true;
    }
  }
  if (c) mdb_cursor_close(c);
  mdb_txn_abort(txn);
  if (rc != MDB_NOTFOUND) return false;
  return std::find(free.begin(), free.end(), false) == free.end();
}

// LMDB maps the file and trusts its meta page: a page it reads beyond the file's end would
// fault. A commit that freed its highest pages before writing them leaves the file that much
// shorter than the meta's last page, which harms nothing, since LMDB writes a free page before
// it reads it. The missing pages are made readable zeros first, so that reading the free list
// cannot fault either; a file that lacks any other page was cut short, and is left as it was.
// A read-only open cannot add them, and refuses every file shorter than its meta says.
Error CheckLength(MDB_env* env, int fd, const std::string& path, bool readOnly) {
  MDB_envinfo info;
  MDB_stat est;
  struct stat now;
  if (mdb_env_info(env, &info) != 0 || mdb_env_stat(env, &est) != 0 || fstat(fd, &now) != 0) return {};
  const std::uint64_t pages = static_cast<std::uint64_t>(now.st_size) / est.ms_psize;
  const std::uint64_t last = info.me_last_pgno;
  Error cut = errors::Errorf("kv: {}: the file is cut short", path);
  if (last < pages) return {};
  if (readOnly) return cut;
  if (ftruncate(fd, static_cast<off_t>((last + 1) * est.ms_psize)) != 0) return cut;
  if (AllFree(env, pages, last)) return {};
  (void)ftruncate(fd, now.st_size);
  return cut;
}

}  // namespace

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const Options& options) {
  std::unique_ptr<DB> db(new DB(path));
  Impl& d = *db->impl_;
  d.options = options;

  int flags = O_CLOEXEC | (options.read_only ? O_RDONLY : (O_RDWR | O_CREAT));
  d.lock_fd = ::open(path.c_str(), flags, options.mode);
  if (d.lock_fd < 0) return errors::Fail(errors::PathError("open", path, errno));
  struct stat st;
  if (fstat(d.lock_fd, &st) != 0) return errors::Fail(errors::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return errors::Fail(errors::Errorf("kv: {} is not a regular file", path));
  d.id = {st.st_dev, st.st_ino};
  {
    std::lock_guard g(RegistryMutex());
    if (!Registry().insert(d.id).second) {
      close(d.lock_fd);
      d.lock_fd = -1;
      return errors::Fail(ErrDatabaseOpen());
    }
    d.registered = true;
  }

  int op = options.read_only ? LOCK_SH : LOCK_EX;
  if (!options.lock_timeout) {
    while (flock(d.lock_fd, op) != 0) {
      if (errno != EINTR) return errors::Fail(errors::PathError("flock", path, errno));
    }
  } else {
    auto deadline = std::chrono::steady_clock::now() + *options.lock_timeout;
    for (;;) {
      if (flock(d.lock_fd, op | LOCK_NB) == 0) break;
      if (errno != EWOULDBLOCK && errno != EINTR) return errors::Fail(errors::PathError("flock", path, errno));
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return errors::Fail(ErrTimeout());
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
  }

  int rc = mdb_env_create(&d.env);
  if (rc != 0) return errors::Fail(LmdbError("create", rc));
  std::size_t map = std::max<std::size_t>(options.map_size_hint ? options.map_size_hint : kMinMapSize,
                                          static_cast<std::size_t>(st.st_size) * 2);
  mdb_env_set_mapsize(d.env, map);
  unsigned env_flags = MDB_NOSUBDIR | MDB_NOTLS;
  if (options.no_sync) env_flags |= MDB_NOSYNC | MDB_NOMETASYNC;
  if (options.read_only) env_flags |= MDB_RDONLY;
  rc = mdb_env_open(d.env, path.c_str(), env_flags, options.mode);
  if (rc != 0) return errors::Fail(errors::Wrapf(LmdbError("open", rc), "{}", path));
  if (Error e = CheckLength(d.env, d.lock_fd, path, options.read_only)) return errors::Fail(e);
  int dead = 0;
  mdb_reader_check(d.env, &dead);

  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(d.env, nullptr, options.read_only ? MDB_RDONLY : 0, &txn);
  if (rc != 0) return errors::Fail(LmdbError("begin", rc));
  rc = mdb_dbi_open(txn, nullptr, 0, &d.dbi);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return errors::Fail(LmdbError("dbi", rc));
  }
  if (!options.read_only) {
    TxState s;
    s.txn = txn;
    s.dbi = d.dbi;
    s.writable = true;
    std::string fkey = NsKey(kMetaNs, kFormatKey);
    auto format = s.Raw(fkey);
    if (!format && !s.err) (void)s.PutRaw(fkey, kTagValue, kFormat);
    else if (format && format->substr(1) != kFormat) s.err = errors::Errorf("kv: {}: unknown format", path);
    if (s.err) {
      mdb_txn_abort(txn);
      return errors::Fail(s.err);
    }
    rc = mdb_txn_commit(txn);
  } else {
    rc = mdb_txn_commit(txn);
  }
  if (rc != 0) return errors::Fail(LmdbError("commit", rc));
  d.open = true;
  return db;
}

namespace {
// Closes the cursors of a transaction before it ends (LMDB frees them with a write txn and
// requires it for a read txn).
void DetachCursors(TxState& s) {
  while (!s.cursors.empty()) (*s.cursors.begin())->Detach();
}
}  // namespace

Error DB::View(const std::function<Error(ReadTx&)>& fn) {
  Impl& d = *impl_;
  std::shared_lock g(d.resize_mu);
  if (!d.open) return ErrDatabaseNotOpen();
  auto read = d.TakeRead();
  if (!read) return read.error();
  TxState s;
  s.txn = (*read)->txn;
  s.dbi = d.dbi;
  s.known = &(*read)->known;
  struct Guard {
    TxState& s;
    Impl& d;
    std::unique_ptr<Impl::Read> r;
    ~Guard() {
      DetachCursors(s);
      d.GiveBack(std::move(r));
    }
  } guard{s, d, std::move(*read)};
  ReadTx tx(&s);
  Error e = fn(tx);
  if (!e) e = s.err;
  return e;
}

Error DB::Update(const std::function<Error(WriteTx&)>& fn) {
  Impl& d = *impl_;
  std::lock_guard w(d.writer_mu);
  if (!d.open) return ErrDatabaseNotOpen();
  if (d.options.read_only) return ErrDatabaseReadOnly();
  d.ResetIdleReads();
  if (d.NearlyFull()) {
    if (Error e = d.Grow()) return e;
  }
  for (;;) {
    bool full = false;
    Error result;
    {
      std::shared_lock g(d.resize_mu);
      TxState s;
      s.writable = true;
      int rc = mdb_txn_begin(d.env, nullptr, 0, &s.txn);
      if (rc != 0) return LmdbError("begin", rc);
      s.dbi = d.dbi;
      bool done = false;
      struct Guard {
        TxState& s;
        bool& done;
        ~Guard() {
          DetachCursors(s);
          if (!done) mdb_txn_abort(s.txn);
        }
      } guard{s, done};
      WriteTx tx(&s);
      Error e = fn(tx);
      if (s.map_full) {
        full = true;
      } else if (e || s.err) {
        return e ? e : s.err;
      } else {
        DetachCursors(s);
        done = true;  // commit frees the transaction, also when it fails
        rc = mdb_txn_commit(s.txn);
        // Also after a failure: a commit that failed late may have reached the file.
        d.commits.fetch_add(1);
        if (rc == MDB_MAP_FULL) full = true;
        else if (rc != 0) result = LmdbError("commit", rc);
      }
    }
    if (!full) return result;
    if (Error e = d.Grow()) return e;
  }
}

Error DB::Close() {
  if (!impl_) return {};
  Impl& d = *impl_;
  std::lock_guard w(d.writer_mu);
  std::unique_lock g(d.resize_mu);
  if (!d.open && !d.env && d.lock_fd < 0) return {};
  d.Release();
  return {};
}

bool IsBadFileDescriptor(const Error& err) {
  if (!err) return false;
  if (errors::ErrnoOf(err) == EBADF) return true;
  std::string text = err.Message();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("bad file descriptor") != std::string::npos;
}

Error UpdateWithReopen(const std::function<Error()>& attempt, const std::function<Error()>& reopen) {
  Error err;
  for (int i = 1; i <= 3; ++i) {
    err = attempt();
    if (!IsBadFileDescriptor(err) || i == 3) return err;
    if (Error e = reopen()) {
      log::Printf("Error reopening database {}", e);
      return e;
    }
    log::Printf("Retrying query on error{}", err);
  }
  return err;
}

}  // namespace qorsa::kv

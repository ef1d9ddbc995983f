#include "pkg/kv/kv.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "pkg/kv/raw.h"
#include "pkg/log/log.h"

// Layout inside the byte store:
//   Every bucket is a namespace with a 64-bit id; its entries are store keys
//   be64(id) + segment. A segment is the user key itself when it has at most kSeg bytes.
//   A longer key K lives one level down: the entry be64(id) + K[0:kSeg] + kMarker is an
//   overflow node whose value names another namespace holding K[kSeg:] (recursively). Every
//   literal segment that shares the first kSeg bytes with K is a prefix of those bytes and so
//   sorts before the node, and every larger literal differs inside them, so an in-order walk
//   that descends into overflow nodes yields user keys in exact byte order.
//   Values carry a one-byte tag: a user value, a nested bucket (payload be64 id) or an
//   overflow node (payload be64 id). Namespace 0 holds the top-level buckets; the last
//   namespace holds the store's own counters. The byte store below (raw.h) is LMDB's one
//   unnamed database or a map in memory.

namespace qorsa::kv {

namespace {

constexpr std::size_t kSeg = 496;  // 8-byte namespace + 496 + marker stays below LMDB's 511
constexpr char kMarker = '\0';
constexpr std::uint64_t kRootNs = 0;
constexpr std::uint64_t kMetaNs = UINT64_MAX;
constexpr char kTagValue = 'v';
constexpr char kTagBucket = 'b';
constexpr char kTagOverflow = 'o';
constexpr const char* kNextIdKey = "next_id";
constexpr const char* kFormatKey = "format";
constexpr const char* kFormat = "qorsa-kv/1";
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

bool InNs(std::string_view k, std::uint64_t ns) { return k.size() >= 8 && GetBe64(k.data()) == ns; }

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
  raw::Txn* txn = nullptr;
  bool writable = false;
  std::uint64_t gen = 0;  // bumped on every change, so cursors know to re-seek
  Error err;              // first storage failure met where the API returns no Error
  std::set<Cursor::Impl*> cursors;
  // Top-level bucket ids found in this snapshot (read transactions kept between Views only).
  raw::KnownBuckets* known = nullptr;

  Error Fail(std::string_view op, int rc) {
    Error e = errors::Errorf("kv: {}: {}", op, txn->Describe(rc));
    if (!err) err = e;
    return e;
  }

  std::unique_ptr<raw::Cursor> OpenCursor() {
    std::unique_ptr<raw::Cursor> c;
    if (int rc = txn->OpenCursor(c); rc != raw::kOk) {
      (void)Fail("cursor", rc);
      return nullptr;
    }
    return c;
  }

  // The raw entry under a store key; nothing when missing.
  std::optional<std::string_view> Raw(std::string_view lkey) {
    std::string_view v;
    int rc = txn->Get(lkey, v);
    if (rc == raw::kNotFound) return std::nullopt;
    if (rc != raw::kOk) {
      (void)Fail("get", rc);
      return std::nullopt;
    }
    return v;
  }

  // With only_tag set, an existing entry is replaced only when its tag is only_tag
  // (ErrIncompatibleValue otherwise); new keys cost one tree descent.
  Error PutRaw(const std::string& lkey, char tag, std::string_view payload, char only_tag = 0) {
    std::string_view existing;
    int rc = txn->Put(lkey, tag, payload, only_tag != 0, existing);
    if (rc == raw::kKeyExists) {
      if (existing.empty() || existing[0] != only_tag) return ErrIncompatibleValue();
      rc = txn->Put(lkey, tag, payload, false, existing);
    }
    if (rc != raw::kOk) return Fail("put", rc);
    ++gen;
    return {};
  }

  Error DelRaw(const std::string& lkey) {
    int rc = txn->Delete(lkey);
    if (rc != raw::kOk && rc != raw::kNotFound) return Fail("del", rc);
    ++gen;
    return {};
  }

  bool NsEmpty(std::uint64_t ns) {
    auto c = OpenCursor();
    if (!c) return false;
    std::string_view k, v;
    int rc = c->SetRange(NsKey(ns, {}), k, v);
    bool empty = rc != raw::kOk || !InNs(k, ns);
    if (rc != raw::kOk && rc != raw::kNotFound) (void)Fail("cursor", rc);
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
    auto c = OpenCursor();
    if (!c) return err;
    Error result;
    while (!pending.empty() && !result) {
      std::uint64_t ns = pending.back();
      pending.pop_back();
      std::string start = NsKey(ns, {});
      for (;;) {
        std::string_view k, val;
        int rc = c->SetRange(start, k, val);
        if (rc == raw::kNotFound || (rc == raw::kOk && !InNs(k, ns))) break;
        if (rc != raw::kOk) {
          result = Fail("cursor", rc);
          break;
        }
        if (val.size() == 9 && (val[0] == kTagBucket || val[0] == kTagOverflow)) {
          pending.push_back(GetBe64(val.data() + 1));
        }
        rc = c->Delete();
        if (rc != raw::kOk) {
          result = Fail("del", rc);
          break;
        }
      }
    }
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
  using View = std::string_view;

  TxState* tx;
  std::uint64_t root;
  std::unique_ptr<raw::Cursor> c;
  std::vector<Frame> stack;
  std::optional<Entry> cur;
  std::uint64_t child_ns = 0;  // namespace of the current entry when it is a nested bucket
  std::uint64_t gen = 0;

  Impl(TxState* t, std::uint64_t r) : tx(t), root(r) {
    if (tx) tx->cursors.insert(this);
  }
  ~Impl() { Detach(); }

  void Detach() {
    c.reset();
    if (tx) tx->cursors.erase(this);
    tx = nullptr;
  }

  bool Ready() {
    if (!tx) return false;
    if (!c) c = tx->OpenCursor();
    return c != nullptr;
  }

  int LastIn(std::uint64_t ns, View& k, View& v) {
    int rc = c->SetRange(NsKey(ns + 1, {}), k, v);
    if (rc == raw::kNotFound) return c->Last(k, v);
    if (rc != raw::kOk) return rc;
    return c->Prev(k, v);
  }

  void Reset() {
    stack.clear();
    stack.push_back(Frame{root, {}, {}});
    cur.reset();
  }

  // From a raw position, move in the given direction to the next user entry of the bucket. A
  // damaged entry is passed over in either direction, so that both walks give the same entries,
  // and its transaction ends with the damage.
  std::optional<Entry> Settle(int rc, View& k, View& v, bool forward) {
    auto step = [&] { return forward ? c->Next(k, v) : c->Prev(k, v); };
    for (;;) {
      Frame& top = stack.back();
      if (rc == raw::kOk && InNs(k, top.ns)) {
        auto key = k.substr(8);
        auto val = v;
        if (val.empty()) {
          Damaged();
          rc = step();
          continue;
        }
        if (val[0] == kTagOverflow) {
          bool sound = val.size() == 9 && key.size() == kSeg + 1 && key.back() == kMarker;
          std::uint64_t child = sound ? GetBe64(val.data() + 1) : 0;
          // A damaged node that leads back to a level above would be walked for ever.
          for (const Frame& f : stack) sound = sound && f.ns != child;
          if (!sound) {
            Damaged();
            rc = step();
            continue;
          }
          stack.push_back(Frame{child, top.prefix + std::string(key.substr(0, kSeg)), std::string(k)});
          if (forward) {
            rc = c->SetRange(NsKey(child, {}), k, v);
          } else {
            rc = LastIn(child, k, v);
          }
          continue;
        }
        Entry e;
        e.key = top.prefix + std::string(key);
        e.is_bucket = val[0] == kTagBucket;
        child_ns = 0;
        // A longer segment is never written (it goes one level down), and Seek could not find it.
        if (key.size() > kSeg) {
          Damaged();
          rc = step();
          continue;
        }
        if (e.is_bucket) {
          if (val.size() != 9) {
            Damaged();
            rc = step();
            continue;
          }
          child_ns = GetBe64(val.data() + 1);
        } else {
          e.value.assign(val.substr(1));
        }
        cur = e;
        gen = tx->gen;
        return e;
      }
      if (rc != raw::kOk && rc != raw::kNotFound) {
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
      rc = c->SetKey(okey, k, v);
      if (rc == raw::kOk) rc = step();
    }
  }

  void Damaged() {
    if (!tx->err) tx->err = errors::New("kv: damaged entry");
  }

  std::optional<Entry> First() {
    if (!Ready()) return std::nullopt;
    Reset();
    View k, v;
    int rc = c->SetRange(NsKey(root, {}), k, v);
    return Settle(rc, k, v, true);
  }

  std::optional<Entry> Last() {
    if (!Ready()) return std::nullopt;
    Reset();
    View k, v;
    int rc = LastIn(root, k, v);
    return Settle(rc, k, v, false);
  }

  std::optional<Entry> Seek(std::string_view key) {
    if (!Ready()) return std::nullopt;
    Reset();
    View k, v;
    for (;;) {
      Frame& top = stack.back();
      if (key.size() <= kSeg) {
        int rc = c->SetRange(NsKey(top.ns, key), k, v);
        return Settle(rc, k, v, true);
      }
      std::string okey = NsKey(top.ns, key.substr(0, kSeg), true);
      int rc = c->SetRange(okey, k, v);
      if (rc == raw::kOk && k == okey && v.size() == 9 && v[0] == kTagOverflow) {
        stack.push_back(Frame{GetBe64(v.data() + 1), top.prefix + std::string(key.substr(0, kSeg)), okey});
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
    View k, v;
    int rc = c->Next(k, v);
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
    View k, v;
    int rc = c->Prev(k, v);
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
    std::string_view raw;
    int rc = tx_->txn->Get(std::string_view(buf, 8 + key.size()), raw);
    if (rc != raw::kOk) {
      if (rc != raw::kNotFound) (void)tx_->Fail("get", rc);
      return std::nullopt;
    }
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
  tx_->txn->Forget(*raw);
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
  std::unique_ptr<raw::Store> store;
};

DB::DB(std::string path) : path_(std::move(path)), impl_(std::make_unique<Impl>()) {}
DB::~DB() { (void)Close(); }

std::size_t DB::MapSize() const { return impl_->store ? impl_->store->MapSize() : 0; }

void DB::ReleaseMappedPages() {
  if (impl_->store) impl_->store->ReleaseMappedPages();
}

namespace {

// Closes the cursors of a transaction before it ends.
void DetachCursors(TxState& s) {
  while (!s.cursors.empty()) (*s.cursors.begin())->Detach();
}

// Runs fn over the state of one transaction, whose cursors end with it; a storage failure met
// where the API returns none is its answer when fn has no error of its own.
Error WithState(raw::Txn& t, bool writable, const std::function<Error(TxState&)>& fn) {
  TxState s;
  s.txn = &t;
  s.writable = writable;
  if (!writable) s.known = t.Known();
  struct Guard {
    TxState& s;
    ~Guard() { DetachCursors(s); }
  } guard{s};
  Error e = fn(s);
  return e ? e : s.err;
}

// Marks a new store with the format and refuses one of another.
Error CheckFormat(raw::Store& store, const std::string& path) {
  return store.Update([&](raw::Txn& t) {
    return WithState(t, true, [&](TxState& s) -> Error {
      std::string fkey = NsKey(kMetaNs, kFormatKey);
      auto format = s.Raw(fkey);
      if (!format && !s.err) (void)s.PutRaw(fkey, kTagValue, kFormat);
      else if (format && (format->empty() || (*format)[0] != kTagValue || format->substr(1) != kFormat)) {
        return errors::Errorf("kv: {}: unknown format", path);
      }
      return {};
    });
  });
}

}  // namespace

Result<std::unique_ptr<DB>> DB::Finish(const std::string& path, Result<std::unique_ptr<raw::Store>> store,
                                       const Options& options) {
  if (!store) return errors::Fail(store.error());
  if (!options.read_only) {
    if (Error e = CheckFormat(**store, path)) {
      (void)(*store)->Close();
      return errors::Fail(e);
    }
  }
  std::unique_ptr<DB> db(new DB(path));
  db->impl_->store = std::move(*store);
  return db;
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const Options& options) {
  return Finish(path, raw::OpenLmdb(path, options), options);
}

Result<std::unique_ptr<DB>> DB::OpenMemory(std::shared_ptr<MemoryFile> file, const std::string& path,
                                           const Options& options) {
  return Finish(path, raw::OpenMemory(std::move(file), options), options);
}

std::unique_ptr<DB> DB::OpenInMemory() {
  auto db = OpenMemory(NewMemoryFile(), ":memory:");
  // A new store of its own can fail in nothing but the allocation.
  return std::move(*db);
}

Error DB::View(const std::function<Error(ReadTx&)>& fn) {
  if (!impl_->store) return ErrDatabaseNotOpen();
  return impl_->store->View([&](raw::Txn& t) {
    return WithState(t, false, [&](TxState& s) {
      ReadTx tx(&s);
      return fn(tx);
    });
  });
}

Error DB::Update(const std::function<Error(WriteTx&)>& fn) {
  if (!impl_->store) return ErrDatabaseNotOpen();
  return impl_->store->Update([&](raw::Txn& t) {
    return WithState(t, true, [&](TxState& s) {
      WriteTx tx(&s);
      return fn(tx);
    });
  });
}

Error DB::Close() {
  if (!impl_ || !impl_->store) return {};
  return impl_->store->Close();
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

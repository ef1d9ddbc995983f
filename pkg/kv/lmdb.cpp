// The byte store on a file, over LMDB (one unnamed database).
#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/kv/raw.h"

namespace qorsa::kv::raw {

namespace {

constexpr std::size_t kMinMapSize = std::size_t{256} << 20;
constexpr std::size_t kMaxMapSize = std::size_t{1} << 40;
// Read transactions kept between Views; each holds a slot of LMDB's reader table (126).
constexpr std::size_t kMaxIdleReads = 16;

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

Error LmdbError(std::string_view op, int rc) { return errors::Errorf("kv: {}: {}", op, mdb_strerror(rc)); }

int Code(int rc) {
  if (rc == MDB_NOTFOUND) return kNotFound;
  if (rc == MDB_KEYEXIST) return kKeyExists;
  return rc;
}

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

class LmdbCursor final : public Cursor {
 public:
  explicit LmdbCursor(MDB_cursor* c) : c_(c) {}
  ~LmdbCursor() override { mdb_cursor_close(c_); }
  int SetRange(std::string_view key, std::string_view& k, std::string_view& v) override {
    MDB_val mk = Val(key);
    return Get(mk, k, v, MDB_SET_RANGE);
  }
  int SetKey(std::string_view key, std::string_view& k, std::string_view& v) override {
    MDB_val mk = Val(key);
    return Get(mk, k, v, MDB_SET_KEY);
  }
  int Next(std::string_view& k, std::string_view& v) override { return Step(k, v, MDB_NEXT); }
  int Prev(std::string_view& k, std::string_view& v) override { return Step(k, v, MDB_PREV); }
  int Last(std::string_view& k, std::string_view& v) override { return Step(k, v, MDB_LAST); }
  int Delete() override { return Code(mdb_cursor_del(c_, 0)); }

 private:
  int Step(std::string_view& k, std::string_view& v, MDB_cursor_op op) {
    MDB_val mk{0, nullptr};
    return Get(mk, k, v, op);
  }
  int Get(MDB_val& mk, std::string_view& k, std::string_view& v, MDB_cursor_op op) {
    MDB_val mv{0, nullptr};
    int rc = mdb_cursor_get(c_, &mk, &mv, op);
    if (rc == 0) {
      k = View(mk);
      v = View(mv);
    }
    return Code(rc);
  }
  MDB_cursor* c_;
};

class LmdbTxn final : public Txn {
 public:
  LmdbTxn(MDB_txn* txn, MDB_dbi dbi, bool writable, KnownBuckets* known)
      : txn_(txn), dbi_(dbi), writable_(writable), known_(known) {}

  int Get(std::string_view key, std::string_view& v) override {
    MDB_val k = Val(key), mv;
    int rc = mdb_get(txn_, dbi_, &k, &mv);
    if (rc == 0) v = View(mv);
    return Code(rc);
  }

  int Put(std::string_view key, char tag, std::string_view payload, bool noOverwrite,
          std::string_view& existing) override {
    MDB_val k = Val(key), v{payload.size() + 1, nullptr};
    int rc = mdb_put(txn_, dbi_, &k, &v, MDB_RESERVE | (noOverwrite ? MDB_NOOVERWRITE : 0));
    if (rc == MDB_KEYEXIST) {
      existing = View(v);
      return kKeyExists;
    }
    if (rc == MDB_MAP_FULL) map_full_ = true;
    if (rc != 0) return rc;
    auto* p = static_cast<char*>(v.mv_data);
    p[0] = tag;
    if (!payload.empty()) std::memcpy(p + 1, payload.data(), payload.size());
    return kOk;
  }

  int Delete(std::string_view key) override {
    MDB_val k = Val(key);
    int rc = mdb_del(txn_, dbi_, &k, nullptr);
    if (rc == MDB_MAP_FULL) map_full_ = true;
    return Code(rc);
  }

  int OpenCursor(std::unique_ptr<Cursor>& out) override {
    MDB_cursor* c = nullptr;
    int rc = mdb_cursor_open(txn_, dbi_, &c);
    if (rc != 0) return Code(rc);
    out = std::make_unique<LmdbCursor>(c);
    return kOk;
  }

  std::string Describe(int rc) const override {
    if (rc == kNotFound) rc = MDB_NOTFOUND;
    if (rc == kKeyExists) rc = MDB_KEYEXIST;
    return mdb_strerror(rc);
  }

  void Forget(std::string_view value) override {
    // Only a value in the map: a write transaction's own changes live in its private pages.
    if (writable_) return;
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    auto from = reinterpret_cast<std::uintptr_t>(value.data()) & ~(page - 1);
    auto to = (reinterpret_cast<std::uintptr_t>(value.data()) + value.size() + page - 1) & ~(page - 1);
    // The map is shared and never written through: its pages only leave this process and are
    // faulted in again by whoever reads them next.
    (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }

  KnownBuckets* Known() override { return known_; }

  bool MapFull() const { return map_full_; }

 private:
  MDB_txn* txn_;
  MDB_dbi dbi_;
  bool writable_;
  KnownBuckets* known_;
  bool map_full_ = false;
};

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

class LmdbStore final : public Store {
 public:
  ~LmdbStore() override { Release(); }

  Error Open(const std::string& path, const Options& options);
  Error View(const std::function<Error(Txn&)>& fn) override;
  Error Update(const std::function<Error(Txn&)>& fn) override;
  Error Close() override;
  std::size_t MapSize() const override;
  void ReleaseMappedPages() override;

 private:
  // A read transaction kept for the next View. While no commit has ended since its snapshot
  // was taken, that snapshot is still the newest state and a View reads it as it stands; once
  // one has, the transaction is reset and renewed. Only this process writes the file (the
  // flock), so our own commits are all there is to count.
  struct Read {
    MDB_txn* txn = nullptr;
    bool live = false;       // holds a snapshot (not reset)
    std::uint64_t seen = 0;  // commits when the snapshot was taken
    KnownBuckets known;
  };

  Result<std::unique_ptr<Read>> TakeRead();
  void GiveBack(std::unique_ptr<Read> r);
  void ResetIdleReads();
  void AbortIdleReads();
  void Release();
  bool NearlyFull();
  Error Grow();

  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  int lock_fd_ = -1;
  std::pair<dev_t, ino_t> id_{};
  bool registered_ = false;
  Options options_;
  std::mutex writer_mu_;                // one Update at a time
  mutable std::shared_mutex resize_mu_;  // shared by every transaction, exclusive to grow the map
  bool open_ = false;
  std::atomic<std::uint64_t> commits_{0};  // commits ended, bumped after each one
  std::mutex reads_mu_;
  std::vector<std::unique_ptr<Read>> idle_reads_;  // most recently used last
  // The map's address ranges, read from /proc/self/maps at the first release after the map was
  // made (a thousand lines of it in a busy process take a millisecond or two). Only Grow and
  // Release make or drop the map, and each forgets them: a stale range would be someone else's.
  std::mutex ranges_mu_;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges_;
  bool ranges_known_ = false;
  void ForgetRanges();
};

// A read transaction on the newest state.
Result<std::unique_ptr<LmdbStore::Read>> LmdbStore::TakeRead() {
  std::unique_ptr<Read> r;
  {
    std::lock_guard g(reads_mu_);
    if (!idle_reads_.empty()) {
      r = std::move(idle_reads_.back());
      idle_reads_.pop_back();
    }
  }
  // Read before the snapshot is taken: a commit ending in between makes this one look stale
  // next time rather than current.
  const std::uint64_t now = commits_.load();
  if (r && r->live && r->seen == now) return r;
  int rc;
  if (!r) {
    r = std::make_unique<Read>();
    rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &r->txn);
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

void LmdbStore::GiveBack(std::unique_ptr<Read> r) {
  // A snapshot that a commit has overtaken only holds back page reuse: drop it now.
  if (r->seen != commits_.load()) {
    mdb_txn_reset(r->txn);
    r->live = false;
  }
  {
    std::lock_guard g(reads_mu_);
    if (idle_reads_.size() < kMaxIdleReads) {
      idle_reads_.push_back(std::move(r));
      return;
    }
  }
  mdb_txn_abort(r->txn);
}

// Before a write: kept snapshots would keep it from reusing the pages the last commits freed.
void LmdbStore::ResetIdleReads() {
  std::lock_guard g(reads_mu_);
  for (auto& r : idle_reads_) {
    if (r->live) mdb_txn_reset(r->txn);
    r->live = false;
  }
}

void LmdbStore::AbortIdleReads() {
  std::lock_guard g(reads_mu_);
  for (auto& r : idle_reads_) mdb_txn_abort(r->txn);
  idle_reads_.clear();
}

void LmdbStore::ForgetRanges() {
  std::lock_guard g(ranges_mu_);
  ranges_.clear();
  ranges_known_ = false;
}

void LmdbStore::Release() {
  AbortIdleReads();
  ForgetRanges();
  if (env_) mdb_env_close(env_);
  env_ = nullptr;
  if (lock_fd_ >= 0) {
    flock(lock_fd_, LOCK_UN);
    close(lock_fd_);
  }
  lock_fd_ = -1;
  if (registered_) {
    std::lock_guard g(RegistryMutex());
    Registry().erase(id_);
  }
  registered_ = false;
  open_ = false;
}

std::size_t LmdbStore::MapSize() const {
  if (!env_) return 0;
  MDB_envinfo info;
  mdb_env_info(env_, &info);
  return info.me_mapsize;
}

bool LmdbStore::NearlyFull() {
  MDB_envinfo info;
  MDB_stat st;
  if (mdb_env_info(env_, &info) != 0 || mdb_env_stat(env_, &st) != 0) return false;
  std::size_t used = (info.me_last_pgno + 1) * static_cast<std::size_t>(st.ms_psize);
  return used > info.me_mapsize / 4 * 3;
}

// Caller holds writer_mu_ and no transaction; waits for readers to finish.
Error LmdbStore::Grow() {
  std::unique_lock g(resize_mu_);
  // LMDB remaps only with no transaction live in the process.
  ResetIdleReads();
  MDB_envinfo info;
  mdb_env_info(env_, &info);
  std::size_t cur = info.me_mapsize;
  if (cur >= kMaxMapSize) return LmdbError("grow", MDB_MAP_FULL);
  ForgetRanges();
  int rc = mdb_env_set_mapsize(env_, std::min(cur * 2, kMaxMapSize));
  if (rc != 0) return LmdbError("grow", rc);
  return {};
}

void LmdbStore::ReleaseMappedPages() {
  // Held against a grow, which moves the map.
  std::shared_lock g(resize_mu_);
  if (!open_ || !env_) return;
  std::lock_guard r(ranges_mu_);
  if (!ranges_known_) {
    // LMDB tells no address of its map: the process's maps of the file do.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      unsigned long from = 0, to = 0, ino = 0;
      unsigned maj = 0, min = 0;
      if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %x:%x %lu", &from, &to, &maj, &min, &ino) != 5) continue;
      if (ino != id_.second || makedev(maj, min) != id_.first || to <= from) continue;
      ranges_.emplace_back(from, to);
    }
    ranges_known_ = true;
  }
  for (auto [from, to] : ranges_) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

Error LmdbStore::Open(const std::string& path, const Options& options) {
  options_ = options;
  int flags = O_CLOEXEC | (options.read_only ? O_RDONLY : (O_RDWR | O_CREAT));
  lock_fd_ = ::open(path.c_str(), flags, options.mode);
  if (lock_fd_ < 0) return errors::PathError("open", path, errno);
  struct stat st;
  if (fstat(lock_fd_, &st) != 0) return errors::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return errors::Errorf("kv: {} is not a regular file", path);
  id_ = {st.st_dev, st.st_ino};
  {
    std::lock_guard g(RegistryMutex());
    if (!Registry().insert(id_).second) {
      close(lock_fd_);
      lock_fd_ = -1;
      return ErrDatabaseOpen();
    }
    registered_ = true;
  }

  int op = options.read_only ? LOCK_SH : LOCK_EX;
  if (!options.lock_timeout) {
    while (flock(lock_fd_, op) != 0) {
      if (errno != EINTR) return errors::PathError("flock", path, errno);
    }
  } else {
    auto deadline = std::chrono::steady_clock::now() + *options.lock_timeout;
    for (;;) {
      if (flock(lock_fd_, op | LOCK_NB) == 0) break;
      if (errno != EWOULDBLOCK && errno != EINTR) return errors::PathError("flock", path, errno);
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return ErrTimeout();
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
  }

  int rc = mdb_env_create(&env_);
  if (rc != 0) return LmdbError("create", rc);
  std::size_t map = std::max<std::size_t>(options.map_size_hint ? options.map_size_hint : kMinMapSize,
                                          static_cast<std::size_t>(st.st_size) * 2);
  mdb_env_set_mapsize(env_, map);
  unsigned env_flags = MDB_NOSUBDIR | MDB_NOTLS;
  if (options.no_sync) env_flags |= MDB_NOSYNC | MDB_NOMETASYNC;
  if (options.read_only) env_flags |= MDB_RDONLY;
  rc = mdb_env_open(env_, path.c_str(), env_flags, options.mode);
  if (rc != 0) return errors::Wrapf(LmdbError("open", rc), "{}", path);
  if (Error e = CheckLength(env_, lock_fd_, path, options.read_only)) return e;
  int dead = 0;
  mdb_reader_check(env_, &dead);

  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(env_, nullptr, options.read_only ? MDB_RDONLY : 0, &txn);
  if (rc != 0) return LmdbError("begin", rc);
  rc = mdb_dbi_open(txn, nullptr, 0, &dbi_);
  if (rc != 0) {
    mdb_txn_abort(txn);
    return LmdbError("dbi", rc);
  }
  rc = mdb_txn_commit(txn);
  if (rc != 0) return LmdbError("commit", rc);
  open_ = true;
  return {};
}

Error LmdbStore::View(const std::function<Error(Txn&)>& fn) {
  std::shared_lock g(resize_mu_);
  if (!open_) return ErrDatabaseNotOpen();
  auto read = TakeRead();
  if (!read) return read.error();
  struct Guard {
    LmdbStore& d;
    std::unique_ptr<Read> r;
    ~Guard() { d.GiveBack(std::move(r)); }
  } guard{*this, std::move(*read)};
  LmdbTxn tx(guard.r->txn, dbi_, false, &guard.r->known);
  return fn(tx);
}

Error LmdbStore::Update(const std::function<Error(Txn&)>& fn) {
  std::lock_guard w(writer_mu_);
  if (!open_) return ErrDatabaseNotOpen();
  if (options_.read_only) return ErrDatabaseReadOnly();
  ResetIdleReads();
  if (NearlyFull()) {
    if (Error e = Grow()) return e;
  }
  for (;;) {
    bool full = false;
    Error result;
    {
      std::shared_lock g(resize_mu_);
      MDB_txn* txn = nullptr;
      int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
      if (rc != 0) return LmdbError("begin", rc);
      LmdbTxn tx(txn, dbi_, true, nullptr);
      Error e = fn(tx);
      if (tx.MapFull()) {
        mdb_txn_abort(txn);
        full = true;
      } else if (e) {
        mdb_txn_abort(txn);
        return e;
      } else if (Error refused = options_.commit_check ? options_.commit_check->BeforeCommit() : Error()) {
        mdb_txn_abort(txn);
        return refused;
      } else {
        // The commit frees the transaction, also when it fails.
        rc = mdb_txn_commit(txn);
        // Also after a failure: a commit that failed late may have reached the file.
        commits_.fetch_add(1);
        if (rc == MDB_MAP_FULL) full = true;
        else if (rc != 0) result = LmdbError("commit", rc);
      }
    }
    if (!full) return result;
    if (Error e = Grow()) return e;
  }
}

Error LmdbStore::Close() {
  std::lock_guard w(writer_mu_);
  std::unique_lock g(resize_mu_);
  if (!open_ && !env_ && lock_fd_ < 0) return {};
  Release();
  return {};
}

}  // namespace

Result<std::unique_ptr<Store>> OpenLmdb(const std::string& path, const Options& options) {
  auto store = std::make_unique<LmdbStore>();
  if (Error e = store->Open(path, options)) return errors::Fail(e);
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace qorsa::kv::raw

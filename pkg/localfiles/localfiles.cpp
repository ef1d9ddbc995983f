/*
 * Maps content checksums to the local paths that held the content, in a store with one bucket per
 * registered root and a settings bucket for the layout version. Add and Remove only append to a
 * root's queue in cache_; flush takes all queues out, applies them in one transaction and puts
 * back what was not written. Locks are taken in the order flushMu_, cacheMu_, dbMu_, though a
 * method may skip those it does not need. cache_ starts empty, so even a root whose bucket is
 * already stored must go through AddRoot or MoveRoot before paths below it can be queued.
 */
#include "pkg/localfiles/localfiles.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "pkg/log/log.h"
#include "pkg/version/version.h"

namespace qorsa::localfiles {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSettings = "settings";
constexpr std::string_view kVersionKey = "VERSION";
constexpr std::string_view kLegacyBucket = "downloadedFilesBucket";
// The 51st pending entry of a root writes everything.
constexpr size_t kFlushAbove = 50;

// Drops one trailing "/" (but keeps "/").
std::string_view TrimOneSlash(std::string_view s) {
  // Only one slash goes: "/a//" becomes "/a/".
  if (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The names are copied out first, so the walk over the buckets has ended before the first one is
// deleted.
Error DeleteAllBuckets(kv::WriteTx& tx, std::string_view keep) {
  std::vector<std::string> names;
  Error err = tx.ForEach([&](std::string_view name, kv::Bucket&) {
    if (name != keep) names.emplace_back(name);
    return Error();
  });
  if (err) return err;
  for (const auto& n : names)
    if (Error e = tx.DeleteBucket(n)) return e;
  return {};
}

}  // namespace

// --- path locks ----------------------------------------------------------------------------

struct PathLocker::FileLock final : Lock {
  // Holds a reference to the locker, which therefore has to outlive every lock it hands out.
  FileLock(PathLocker& l, std::string p) : locker(l), path(std::move(p)) {}
  ~FileLock() override {
    if (!released) Release();
  }
  void Release() override {
    // After the first release another waiter may hold the same text, and a second erase would take
    // that holder's entry away.
    if (released) return;
    released = true;
    {
      // Erased under the mutex that guards the waiters' test, so a waiter cannot miss the change
      // between its test and its sleep.
      std::lock_guard lock(locker.mu_);
      locker.held_.erase(path);
    }
    // Wakes all waiters, since they may wait for different texts; each one tests its own again.
    locker.released_.notify_all();
  }
  PathLocker& locker;
  std::string path;
  bool released = false;
};

// Not reentrant: a thread that asks again for a text it still holds waits forever.
std::unique_ptr<Lock> PathLocker::WaitForLock(const LPath& path) {
  std::unique_lock lock(mu_);
  released_.wait(lock, [&] { return !held_.contains(path.String()); });
  held_.insert(path.String());
  return std::make_unique<FileLock>(*this, path.String());
}

// --- stored values -------------------------------------------------------------------------

Result<std::vector<LPath>> ParsePathList(std::string_view bytes) {
  // With exceptions off, bad input, the empty string included, yields a discarded value that is
  // turned into an error below.
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return errors::Fail(errors::New("localfiles: stored path list is not valid JSON"));
  if (!j.is_object()) return errors::Fail(errors::New("localfiles: stored path list is not an object"));
  std::vector<LPath> out;
  auto it = j.find("list");
  // A missing or null list counts as no paths, while a list of another type is an error.
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return errors::Fail(errors::New("localfiles: stored \"list\" is not an array"));
  for (const auto& e : *it) {
    // One unreadable element fails the whole value, so a caller never writes back a shortened
    // list.
    auto p = LPath::FromJSON(e);
    if (!p) return errors::Fail(errors::Wrap(p.error(), "localfiles: stored path"));
    out.push_back(std::move(*p));
  }
  return out;
}

std::string EncodePathList(const std::vector<LPath>& paths) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : paths) list.push_back(p.ToJSON());
  nlohmann::json j = nlohmann::json::object();
  j["list"] = std::move(list);
  // Compact output, with non-ASCII text left as it is. The replace handler substitutes invalid
  // UTF-8, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// --- opening -------------------------------------------------------------------------------

namespace {

// Used by NewDB and Reopen, so both open the store with the same options.
Result<std::unique_ptr<kv::DB>> openStore(fsenv::Env& env, const LPath& path) {
  kv::Options opts;
  opts.lock_timeout = 60s;
  opts.mode = 0600;
  return env.OpenStore(path, opts);
}

}  // namespace

Opened NewDB(fsenv::Env& env, const LPath& path) {
  auto db = openStore(env, path);
  if (!db) return Opened{nullptr, db.error()};
  // The constructor is private and open to this friend only, which rules out make_unique.
  std::unique_ptr<LocalFileDBImpl> index(new LocalFileDBImpl(env, std::move(*db), path));
  // Runs before the index is moved into the result, and its error is handed out together with the
  // open index.
  Error err = index->startupCheck();
  return Opened{std::move(index), err};
}

// Takes no locks itself: NewDB calls it before anyone else has the index, and Reopen while holding
// dbMu_ exclusively.
Error LocalFileDBImpl::startupCheck() {
  return db_->Update([&](kv::WriteTx& tx) -> Error {
    (void)tx.DeleteBucket(kLegacyBucket);
    if (auto settings = tx.GetBucket(kSettings)) {
      if (auto stored = settings->Get(kVersionKey)) {
        auto want = version::ParseVersion(kVersion);
        auto have = version::ParseVersion(*stored);
        if (have && want) {
          // Versions are compared by number, not by text, so a stored "1.1" matches "1.1.0" and
          // the roots stay.
          if (have->Major == want->Major && have->Minor == want->Minor && have->Build == want->Build) return {};
          log::Printf("localfiles.init updating from {} to {}", *stored, kVersion);
        }
      }
      // Reached when the stored version is missing, unparsable or different. The roots are erased
      // and the new version is written in one transaction, so the store never carries the current
      // version with buckets of another layout.
      if (Error e = DeleteAllBuckets(tx, kSettings)) return e;
      return settings->Put(kVersionKey, kVersion);
    }
    if (Error e = DeleteAllBuckets(tx, kSettings)) return e;
    auto settings = tx.CreateBucket(kSettings);
    if (!settings) return settings.error();
    log::Printf("localfiles.init => {}", kVersion);
    return settings->Put(kVersionKey, kVersion);
  });
}

// --- queueing and flushing -----------------------------------------------------------------

Error LocalFileDBImpl::queue(const std::string& checksum, const LPath& path, bool remove) {
  {
    std::lock_guard lock(cacheMu_);
    // cache_ is sorted by root text, so with "/a" and "/a/b" both registered a path below "/a/b"
    // is queued for "/a". A root is not its own parent and cannot be queued itself.
    auto it = std::find_if(cache_.begin(), cache_.end(), [&](const auto& c) { return c.second.root.IsParentOf(path); });
    if (it == cache_.end()) return errors::Errorf("cannot find root for path {}", path.String());
    Pending& pending = it->second;
    pending.entries.push_back(LocalFile{path, checksum, remove});
    isCacheDirty_ = true;
    // The entry just added counts: the 50th returns here and the 51st goes on to flush.
    if (pending.entries.size() <= kFlushAbove) return {};
  }
  // Written without cacheMu_, which the uploads take to queue their entries: a write and its
  // sync take milliseconds, every fiftieth file.
  return flush();
}

Error LocalFileDBImpl::Add(const std::string& checksum, const LPath& path) { return queue(checksum, path, false); }

Error LocalFileDBImpl::Remove(const std::string& checksum, const LPath& path) { return queue(checksum, path, true); }

Error LocalFileDBImpl::ForceFlush() { return flush(); }

Error LocalFileDBImpl::flush() {
  // Held until the leftovers are back in cache_, so no later flush can overtake this batch and no
  // root can change meanwhile.
  std::lock_guard flushing(flushMu_);
  std::map<std::string, std::vector<LocalFile>> batch;
  {
    std::lock_guard lock(cacheMu_);
    // A flush that waited behind another may find its entries written already.
    if (!isCacheDirty_) return {};
    for (auto& [name, pending] : cache_) {
      // The exchange leaves an empty queue behind, so the root stays registered and other threads
      // can go on queueing.
      if (!pending.entries.empty()) batch.emplace(name, std::exchange(pending.entries, {}));
    }
    isCacheDirty_ = false;
  }
  std::vector<std::string> written;
  Error err;
  {
    std::shared_lock dbLock(dbMu_);
    err = db_->Update([&](kv::WriteTx& tx) -> Error {
      written.clear();  // the store may run this again from the start
      // Bucket names are gathered before the writes, so nothing is changed during the walk.
      std::vector<std::string> names;
      Error e = tx.ForEach([&](std::string_view name, kv::Bucket&) {
        names.emplace_back(name);
        return Error();
      });
      if (e) return e;
      for (const auto& name : names) {
        auto it = batch.find(name);
        if (it == batch.end()) continue;
        auto bucket = tx.GetBucket(name);
        // Roots that are skipped here never enter written, and their entries go back to the queue.
        if (!bucket) continue;
        // Entries are applied in queue order, each reading what the one before it stored, so add
        // then remove of one path ends without it.
        for (const auto& entry : it->second) {
          std::vector<LPath> list;
          if (auto stored = bucket->Get(entry.checksum)) {
            auto parsed = ParsePathList(*stored);
            if (!parsed) return parsed.error();
            list = std::move(*parsed);
          }
          auto found = std::find_if(list.begin(), list.end(), [&](const LPath& p) { return p.Equal(entry.path); });
          if (!entry.remove) {
            // Adding a listed path, or removing an unlisted one below, changes nothing, so
            // replayed entries do no harm.
            if (found != list.end()) continue;
            list.push_back(entry.path);
            if (Error pe = bucket->Put(entry.checksum, EncodePathList(list))) return pe;
          } else {
            if (found == list.end()) continue;
            *found = std::move(list.back());
            // The last path has filled the gap: [p, q, r] without p becomes [r, q], so list order
            // is not kept.
            list.pop_back();
            // An empty list is not stored; its key is deleted.
            Error pe = list.empty() ? bucket->Delete(entry.checksum) : bucket->Put(entry.checksum, EncodePathList(list));
            if (pe) return pe;
          }
        }
        written.push_back(name);
      }
      return {};
    });
    // Entries are keyed by checksum, so a flush reads pages all over the file, and each read maps
    // the cached pages around it as well: a few flushes would hold the whole store resident. The
    // next flush reads its own pages again.
    if (!err) db_->ReleaseMappedPages();
  }
  if (!err) {
    for (const auto& name : written) batch.erase(name);
  }
  // What was not written (all of it after a failure, a root without a bucket otherwise) goes
  // back ahead of what was queued meanwhile, for the next try.
  std::lock_guard lock(cacheMu_);
  for (auto& [name, entries] : batch) {
    auto it = cache_.find(name);
    // The registration is looked up again, and entries without one are dropped.
    if (it == cache_.end()) continue;
    auto& later = it->second.entries;
    // Older entries first, or a remove queued after an add of the same path would be applied
    // before it.
    entries.insert(entries.end(), std::make_move_iterator(later.begin()), std::make_move_iterator(later.end()));
    later = std::move(entries);
    // Entries that merely lack a bucket do not set the flag; they wait until something else makes
    // the cache dirty.
    if (err) isCacheDirty_ = true;
  }
  return err;
}

// --- roots ---------------------------------------------------------------------------------

Error LocalFileDBImpl::AddRoot(const LPath& root) {
  // Waits for a running flush, which would otherwise put old entries back into the queue that is
  // emptied here.
  std::lock_guard flushing(flushMu_);
  {
    std::lock_guard lock(cacheMu_);
    cache_[root.String()] = Pending{root, {}};
  }
  std::shared_lock dbLock(dbMu_);
  return db_->Update([&](kv::WriteTx& tx) -> Error {
    // An existing bucket keeps its stored paths; only the pending entries are lost.
    auto b = tx.CreateBucketIfNotExists(root.String());
    return b ? Error() : b.error();
  });
}

Error LocalFileDBImpl::RemoveRoot(const LPath& root) {
  std::lock_guard flushing(flushMu_);
  {
    std::lock_guard lock(cacheMu_);
    cache_.erase(root.String());
  }
  std::shared_lock dbLock(dbMu_);
  return db_->Update([&](kv::WriteTx& tx) -> Error { return tx.DeleteBucket(root.String()); });
}

Error LocalFileDBImpl::MoveRoot(const LPath& oldRoot, const LPath& newRoot) {
  // Nothing to rewrite; moving on would delete the bucket that had just been filled.
  if (oldRoot.Equal(newRoot)) return AddRoot(newRoot);
  // A path of the old root below the new one; a stray path outside it stays as it was.
  auto moved = [&](const LPath& p) {
    // With "/a" moved to "/m", "/a/docs/f" becomes "/m/docs/f".
    auto rel = p.RelativeTo(oldRoot);
    return rel ? newRoot.JoinRel(*rel) : p;
  };
  std::lock_guard flushing(flushMu_);
  // Kept through the transaction, so entries for the new root cannot be queued or flushed before
  // its bucket is complete.
  std::lock_guard lock(cacheMu_);
  Pending next{newRoot, {}};
  // Entries already pending for the new root stay, ahead of the rewritten ones.
  if (auto it = cache_.find(newRoot.String()); it != cache_.end()) next.entries = std::move(it->second.entries);
  if (auto it = cache_.find(oldRoot.String()); it != cache_.end()) {
    for (auto& e : it->second.entries) next.entries.push_back(LocalFile{moved(e.path), e.checksum, e.remove});
    cache_.erase(it);
  }
  if (!next.entries.empty()) isCacheDirty_ = true;
  cache_[newRoot.String()] = std::move(next);

  std::shared_lock dbLock(dbMu_);
  return db_->Update([&](kv::WriteTx& tx) -> Error {
    auto to = tx.CreateBucketIfNotExists(newRoot.String());
    if (!to) return to.error();
    auto from = tx.GetBucket(oldRoot.String());
    if (!from) return {};
    // Copied out before anything is written to the other bucket.
    std::vector<std::pair<std::string, std::string>> values;
    Error err = from->ForEach([&](const kv::Entry& e) -> Error {
      if (!e.is_bucket) values.emplace_back(e.key, e.value);
      return {};
    });
    if (err) return err;
    for (const auto& [checksum, value] : values) {
      auto paths = ParsePathList(value);
      if (!paths) return paths.error();
      std::vector<LPath> list;
      // The new root may know the checksum already, so the lists are merged and each path is kept
      // once.
      if (auto stored = to->Get(checksum)) {
        auto there = ParsePathList(*stored);
        if (!there) return there.error();
        list = std::move(*there);
      }
      for (const auto& p : *paths) {
        LPath q = moved(p);
        if (std::none_of(list.begin(), list.end(), [&](const LPath& have) { return have.Equal(q); })) list.push_back(q);
      }
      if (Error e = to->Put(checksum, EncodePathList(list))) return e;
    }
    return tx.DeleteBucket(oldRoot.String());
  });
}

Error LocalFileDBImpl::Close() {
  // A failed flush ends the close early: the store stays open and the entries stay queued.
  if (Error err = ForceFlush()) return err;
  std::shared_lock dbLock(dbMu_);
  return db_->Close();
}

Error LocalFileDBImpl::Reopen() {
  std::lock_guard flushing(flushMu_);
  std::lock_guard lock(cacheMu_);
  // What is pending belongs to the roots of the old file.
  cache_.clear();
  isCacheDirty_ = false;
  std::unique_lock dbLock(dbMu_);
  // The old handle lets go of the file first: the store refuses a second open of the same file.
  if (Error err = db_->Close()) return err;
  // Runs under the exclusive dbMu_, so no reader or writer meets the closed handle in between.
  auto db = openStore(env_, path_);
  if (!db) return db.error();
  db_ = std::move(*db);
  return startupCheck();
}

// --- reads ---------------------------------------------------------------------------------

Result<std::vector<LPath>> LocalFileDBImpl::Find(const std::string& checksum) {
  std::vector<LPath> out;
  std::shared_lock dbLock(dbMu_);
  Error err = db_->View([&](kv::ReadTx& tx) -> Error {
    // Walks the settings bucket too, but its version key never equals a checksum.
    return tx.ForEach([&](std::string_view, kv::Bucket& b) -> Error {
      auto stored = b.Get(checksum);
      if (!stored) return {};
      auto list = ParsePathList(*stored);
      if (!list) return list.error();
      out.insert(out.end(), list->begin(), list->end());
      return {};
    });
  });
  if (err) return errors::Fail(err);
  return out;
}

Error LocalFileDBImpl::FindChecksums(const std::set<std::string>& checksums, const ChecksumVisitor& visit) {
  if (Error err = ForceFlush()) return err;
  std::shared_lock dbLock(dbMu_);
  return db_->View([&](kv::ReadTx& tx) -> Error {
    for (const auto& checksum : checksums) {
      Error err = tx.ForEach([&](std::string_view name, kv::Bucket& b) -> Error {
        auto stored = b.Get(checksum);
        if (!stored) return {};
        auto list = ParsePathList(*stored);
        if (!list) return list.error();
        const std::string_view trimmed = TrimOneSlash(name);
        const LPath root = trimmed.starts_with('/') ? localpath::NewFromAbsolute(trimmed) : localpath::FromBytes(trimmed);
        // Called inside the read transaction with dbMu_ held, so the visitor must not call back
        // into the index.
        for (const auto& p : *list) visit(checksum, p, root);
        return {};
      });
      if (err) return err;
    }
    return {};
  });
}

}  // namespace qorsa::localfiles

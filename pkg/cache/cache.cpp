/*
 * Stores serialized records by key in one bucket of a key/value file. The shared mutex guards the
 * handle rather than the data: operations on the open handle share it, and only reopening, which
 * swaps the handle, takes it alone. Saving, loading and resetting each run in one transaction of
 * the store.
 */
#include "pkg/cache/cache.h"

#include <mutex>
#include <vector>

namespace qorsa::cache {

const Error& ErrNotFound() {
  static const Error e = errors::NewSentinel("not found");
  return e;
}

Result<std::unique_ptr<kv::DB>> Cache::open(fsenv::Env& env, const localpath::LPath& folder,
                                            std::chrono::milliseconds lock_timeout) {
  return env.OpenStore(folder.Join(kFileName), kv::Options{.lock_timeout = lock_timeout, .mode = 0600});
}

Result<std::unique_ptr<Cache>> Cache::New(fsenv::Env& env, const localpath::LPath& folder,
                                          std::chrono::milliseconds lock_timeout) {
  auto db = open(env, folder, lock_timeout);
  if (!db) return errors::Fail(db.error());
  return std::unique_ptr<Cache>(new Cache(env, std::move(*db), folder, lock_timeout));
}

Error Cache::Save(std::string_view key, const Cacheable& record) {
  // Serialized before the lock is taken, so a slow record does not hold up Reopen.
  std::string bytes = record.Save();
  std::shared_lock lock(mu_);
  return db_->Update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(kBucket);
    if (!b) return b.error();
    return b->Put(key, bytes);
  });
}

Error Cache::Load(std::string_view key, Cacheable& record) {
  std::shared_lock lock(mu_);
  return db_->View([&](kv::ReadTx& tx) -> Error {
    auto b = tx.GetBucket(kBucket);
    // A cache that was never written to may have no bucket yet; that gives the same error as a
    // missing key.
    if (!b) return ErrNotFound();
    auto v = b->Get(key);
    if (!v) return ErrNotFound();
    return record.Load(*v);
  });
}

Error Cache::Reset() {
  std::shared_lock lock(mu_);
  return db_->Update([](kv::WriteTx& tx) -> Error {
    // Names are copied first and the buckets deleted afterwards, so that the walk does not run
    // over buckets being removed.
    std::vector<std::string> names;
    if (Error e = tx.ForEach([&](std::string_view name, kv::Bucket&) -> Error {
          names.emplace_back(name);
          return {};
        })) {
      return e;
    }
    for (auto& n : names) {
      if (Error e = tx.DeleteBucket(n)) return e;
    }
    return {};
  });
}

Error Cache::Close() {
  std::shared_lock lock(mu_);
  return db_->Close();
}

Error Cache::Reopen() {
  std::unique_lock lock(mu_);
  // The old handle lets go of the file first: the store refuses a second open of the same file.
  if (Error err = db_->Close()) return err;
  auto db = open(env_, folder_, lock_timeout_);
  if (!db) return db.error();
  db_ = std::move(*db);
  return {};
}

}  // namespace qorsa::cache

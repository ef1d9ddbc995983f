// The process cache: a handful of serialised records that stand in for the cloud service's
// answers when it cannot be reached, kept in the key/value store "cache.bolt" of the data folder.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/kv/kv.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::cache {

inline constexpr std::string_view kFileName = "cache.bolt";
inline constexpr std::string_view kBucket = "cacheBucket";
// How long New waits for another process that holds the file.
inline constexpr std::chrono::milliseconds kDefaultLockTimeout{10'000};

// "not found": the key (or the bucket) is not in the cache.
const Error& ErrNotFound();

// A record that can be stored in the cache.
class Cacheable {
 public:
  virtual ~Cacheable() = default;
  virtual std::string Save() const = 0;
  // Fills the record from bytes that Save produced.
  virtual Error Load(std::string_view bytes) = 0;
};

class Cache {
 public:
  // Opens or creates cache.bolt in folder; fails with kv::ErrTimeout when another process
  // holds it for longer than lock_timeout.
  static Result<std::unique_ptr<Cache>> New(fsenv::Env& env, const localpath::LPath& folder,
                                            std::chrono::milliseconds lock_timeout = kDefaultLockTimeout);

  // Stores record.Save() under key, replacing any earlier value.
  Error Save(std::string_view key, const Cacheable& record);
  // Fills record from the value under key; ErrNotFound when there is none.
  Error Load(std::string_view key, Cacheable& record);
  // Deletes every bucket (done at every login).
  Error Reset();
  Error Close();
  // Opens the file of the same folder anew, after Close or after the file was deleted under the
  // open store (whose writes would otherwise go to the deleted file).
  Error Reopen();

 private:
  Cache(fsenv::Env& env, std::unique_ptr<kv::DB> db, localpath::LPath folder, std::chrono::milliseconds lock_timeout)
      : env_(env), db_(std::move(db)), folder_(std::move(folder)), lock_timeout_(lock_timeout) {}
  static Result<std::unique_ptr<kv::DB>> open(fsenv::Env& env, const localpath::LPath& folder,
                                              std::chrono::milliseconds lock_timeout);

  fsenv::Env& env_;

  // Shared by every use of the store, exclusive while it is replaced.
  std::shared_mutex mu_;
  std::unique_ptr<kv::DB> db_;
  const localpath::LPath folder_;
  const std::chrono::milliseconds lock_timeout_;
};

}  // namespace qorsa::cache

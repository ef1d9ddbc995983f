// The index of local files by MD5 checksum, per registered root, so that a download whose
// content is already on disk is copied from there instead of fetched.
//
// It is a hint store: every hit is verified by checksumming the candidate before it is used, and
// a stale entry is dropped when it is met. Changes are queued in memory per root and written in
// one store transaction when a root passes 50 pending entries, on ForceFlush, before every
// FindChecksums and TryCopyFromDBPath, and at Close.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/kv/kv.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/report/iostats/iostats.h"
#include "pkg/report/observe/observe.h"

namespace qorsa::localfiles {

using localpath::LPath;

// The version of the store's layout; another one erases every root.
inline constexpr std::string_view kVersion = "1.1.0";

class Lock {
 public:
  virtual ~Lock() = default;
  // Call exactly once.
  virtual void Release() = 0;
};

// Exclusive locks on exact path texts.
class PathLocker {
 public:
  // Blocks while another holder has a lock on exactly this text.
  std::unique_ptr<Lock> WaitForLock(const LPath& path);

 private:
  struct FileLock;
  std::mutex mu_;
  std::condition_variable released_;
  std::set<std::string> held_;
};

using ChecksumVisitor = std::function<void(const std::string& checksum, const LPath& path, const LPath& root)>;

class LocalFileDB {
 public:
  virtual ~LocalFileDB() = default;
  // Queues the path under the checksum for the first registered root that contains it.
  virtual Error Add(const std::string& checksum, const LPath& path) = 0;
  // Registers the root (its pending entries dropped) and creates its bucket.
  virtual Error AddRoot(const LPath& root) = 0;
  virtual Error Close() = 0;
  // Opens the store's file anew, after Close or after the file was deleted under the open store
  // (whose writes would otherwise go to the deleted file); the new store starts with no roots.
  virtual Error Reopen() = 0;
  // The stored paths under the checksum in every root; pending entries are not seen.
  virtual Result<std::vector<LPath>> Find(const std::string& checksum) = 0;
  // Flushes, then calls visit once per stored path of each checksum.
  virtual Error FindChecksums(const std::set<std::string>& checksums, const ChecksumVisitor& visit) = 0;
  virtual Error ForceFlush() = 0;
  virtual Error Remove(const std::string& checksum, const LPath& path) = 0;
  // Unregisters the root and deletes its bucket; an error when there was none.
  virtual Error RemoveRoot(const LPath& root) = 0;
  // The root's folder has moved: its stored and pending paths are rewritten below the new root
  // and the new root is registered in its place, so that nothing it knew has to be found again.
  // An old root without a bucket only registers the new one.
  virtual Error MoveRoot(const LPath& oldRoot, const LPath& newRoot) = 0;
  virtual std::unique_ptr<Lock> WaitForLock(const LPath& path) = 0;
};

struct Opened;
Opened NewDB(fsenv::Env& env, const LPath& path);

class LocalFileDBImpl final : public LocalFileDB {
 public:
  Error Add(const std::string& checksum, const LPath& path) override;
  Error AddRoot(const LPath& root) override;
  Error Close() override;
  Error Reopen() override;
  Result<std::vector<LPath>> Find(const std::string& checksum) override;
  Error FindChecksums(const std::set<std::string>& checksums, const ChecksumVisitor& visit) override;
  Error ForceFlush() override;
  Error Remove(const std::string& checksum, const LPath& path) override;
  Error RemoveRoot(const LPath& root) override;
  Error MoveRoot(const LPath& oldRoot, const LPath& newRoot) override;
  std::unique_ptr<Lock> WaitForLock(const LPath& path) override { return lock_.WaitForLock(path); }

  const LPath& Path() const { return path_; }

 private:
  friend Opened NewDB(fsenv::Env& env, const LPath& path);
  struct LocalFile {
    LPath path;
    std::string checksum;
    bool remove;
  };
  LocalFileDBImpl(fsenv::Env& env, std::unique_ptr<kv::DB> db, LPath path)
      : env_(env), db_(std::move(db)), path_(std::move(path)) {}
  Error queue(const std::string& checksum, const LPath& path, bool remove);
  // Writes what is pending with flushMu_ held; the entries leave cacheMu_ for the write.
  Error flush();
  Error startupCheck();

  fsenv::Env& env_;
  // One write of pending entries at a time, and no change of the roots during one, so that
  // entries reach the store in the order they were queued; taken before cacheMu_.
  std::mutex flushMu_;
  // Shared by every use of the store, exclusive while it is replaced; taken after cacheMu_.
  std::shared_mutex dbMu_;
  std::unique_ptr<kv::DB> db_;
  LPath path_;
  std::mutex cacheMu_;
  struct Pending {
    LPath root;
    std::vector<LocalFile> entries;
  };
  // Pending entries by root text; a root is registered while it has an entry.
  std::map<std::string, Pending> cache_;
  bool isCacheDirty_ = false;
  PathLocker lock_;
};

struct Opened {
  // Null when the store could not be opened.
  std::unique_ptr<LocalFileDBImpl> db;
  // The open's error, or the start-up check's (the index is then open all the same).
  Error err;
};

// NewDB opens the store through the env (0600, waiting up to 60 s for another holder) and runs
// the start-up check.

// The stored value under one checksum: {"list":[paths...]}.
Result<std::vector<LPath>> ParsePathList(std::string_view bytes);
std::string EncodePathList(const std::vector<LPath>& paths);

struct LocalCopyRequest {
  remotepath::RPath SourcePath;
  LPath DestPath;
  std::string Checksum;
  int64_t Size = 0;
  observe::TransferID TransferID = 0;
  std::shared_ptr<observe::TransferGroup> TransferGroup;
};

// True when DestPath already holds the wanted content or was just filled from a verified local
// file; false when the caller has to download. Never fails.
bool TryCopyFromDBPath(LocalFileDB& db, const LocalCopyRequest& req, fsenv::Env& env, iostats::IOStats& stats);

// Copies src to dest through a new temporary file beside dest, checking the content's checksum on
// the way; dest is replaced only by a complete, synced copy with the wanted checksum. A symbolic
// link at dest, or anything but a regular file there, is refused.
Error CopyVerified(fsenv::Env& env, iostats::IOStats& stats, const LPath& src, const LPath& dest,
                   const std::string& checksum, int64_t size);

}  // namespace qorsa::localfiles

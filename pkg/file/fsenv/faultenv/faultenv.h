// An Env for tests: wraps another Env, records every call, fails the calls a test picks, and
// simulates a crash.
//
// Crash model: a file's durable content is its content at its last Sync, a folder's durable names
// those at its last SyncDir (whatever was there when this Env first touched it counts as durable).
// Crash() drops all unsynced data; with Entries::kDrop it also undoes every creation, rename and
// removal in a folder not synced since, with Entries::kKeep those names stand (a journal that
// committed the names but not the data). Permission bits and times are not modelled; a folder
// cannot be renamed through this Env.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/file/fsenv/fsenv.h"

namespace qorsa::faultenv {

using fsenv::LPath;
class FaultWritable;
class FaultReadable;
class FaultListing;

// StartWriteback and WaitWriteback of an open file make nothing durable. StoreCommit is the
// commit of a write to a store opened here (see OpenStore and OpenSqlStore).
enum class Op {
  Open, Read, Stat, Close, Create, Append, Sync, StartWriteback, WaitWriteback,
  Rename, Remove, MakeDir, SyncDir, ReadDir, Lstat, Chmod, SetTimes,
  RenameNoReplace, List, StatFs, Mount, RealPath, Access, StoreCommit
};
std::string_view OpName(Op op);

// Calls that change nothing on disk, so a crash just before or after one leaves the same state.
bool IsReadOnly(Op op);

struct Call {
  Op op;
  std::string path;
  std::string to;  // Rename's target
};

// Fails matching calls with err; a failed call changes nothing. A Rename matches when either of
// its paths does; the calls on an open file carry the file's path, the Info of a listing's entry
// is an Lstat of the entry's path.
struct Fault {
  std::optional<Op> op;                           // any operation when empty
  std::function<bool(const LPath& path)> where;   // any path when empty
  int nth = 0;                                    // only the nth matching call (from 1); 0: every one
  int err = EIO;
};

enum class Entries { kDrop, kKeep };

class FaultEnv final : public fsenv::Env {
 public:
  explicit FaultEnv(fsenv::Env& base);
  ~FaultEnv() override;

  void Inject(Fault fault);
  // From the (n+1)th call on, every call fails with EIO and changes nothing, as if the machine
  // had stopped after n calls; Crash() then gives what the disk held at that moment.
  void HaltAfter(std::size_t n);
  std::vector<Call> Calls() const;

  // Puts the disk back to its durable state and starts afresh: faults and the halt are cleared,
  // files opened before fail every call, and everything on disk now counts as durable.
  Error Crash(Entries entries = Entries::kDrop);

  Result<std::unique_ptr<fsenv::ReadableFile>> Open(const LPath& path, bool noFollow = false) override;
  Result<std::unique_ptr<fsenv::WritableFile>> Create(const LPath& path, const fsenv::CreateOptions& options = {}) override;
  Error Rename(const LPath& from, const LPath& to) override;
  Error RenameNoReplace(const LPath& from, const LPath& to) override;
  Error Remove(const LPath& path) override;
  Error MakeDir(const LPath& path, mode_t perm = 0700) override;
  Error SyncDir(const LPath& path) override;
  Result<std::vector<fsenv::DirEntry>> ReadDir(const LPath& path) override;
  Result<std::unique_ptr<fsenv::Listing>> List(const LPath& path) override;
  Result<fsenv::FileInfo> Stat(const LPath& path) override;
  Result<fsenv::FileInfo> Lstat(const LPath& path) override;
  Error Chmod(const LPath& path, mode_t perm) override;
  Error SetTimes(const LPath& path, timespec atime, timespec mtime) override;
  Result<fsenv::SpaceInfo> StatFs(const LPath& path) override;
  Result<fsenv::MountInfo> Mount(const LPath& path) override;
  Result<LPath> RealPath(const LPath& path) override;
  Error Access(const LPath& path, int mode) override;
  // The base's store, whose commits only a fault naming Op::StoreCommit fails: a failed commit
  // rolls the write back and Update returns the error. Store commits are not in Calls(), no
  // halt stops them and a crash leaves the store as it is. The Env outlives its stores.
  Result<std::unique_ptr<kv::DB>> OpenStore(const LPath& path, const kv::Options& options) override;
  // The same for a SQLite store: a failed commit is rolled back and fails its statement with
  // the fault's error (sqlite.h).
  Result<std::unique_ptr<sqlite::DB>> OpenSqlStore(const LPath& path, const sqlite::Options& options) override;

 private:
  friend class FaultWritable;
  friend class FaultReadable;
  friend class FaultListing;
  class StoreCommits;
  struct Node;
  struct Slot {
    LPath path;
    std::shared_ptr<Node> live, durable;  // null: nothing at the path
  };

  // Records the call and gives the error it is to fail with, if any. Called with mu_ held.
  Error Admit(Op op, const LPath& path, const LPath* to = nullptr);
  // The error a commit to the store at path is to fail with, if any.
  Error AdmitCommit(const LPath& path);
  // The slot of the path, made from what the base holds there on first touch.
  Result<Slot*> Touch(const LPath& path);
  Error RenameLocked(Op op, const LPath& from, const LPath& to);

  fsenv::Env& base_;
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  std::vector<Call> calls_;
  struct Rule {
    Fault fault;
    int seen = 0;
  };
  std::vector<Rule> rules_;
  std::optional<std::size_t> halt_after_;
  // Every name touched since the last crash, by its path.
  std::map<std::string, Slot> slots_;
};

}  // namespace qorsa::faultenv

// An Env held wholly in memory, with the semantics of the real one: the same error numbers for
// the same mistakes, inode numbers that stay with a file through renames, type and permission
// bits, sizes and times, hard-link-free files and folders only (no symbolic links can be made
// through an Env). Open files keep their content after the name is removed or replaced, as on
// disk. Nothing is ever durable or lost: Sync and SyncDir only check their target.
//
// Key/value and SQLite stores opened here are held in memory too (kv::DB::OpenMemory,
// sqlite::DB::OpenMemory), their content not counted in the capacity.
//
// Permission bits are kept and reported but never enforced (as for a privileged process).
// Times come from the given clock, or from a counter that moves on by a microsecond at every
// change when none is given, so that a test without a clock still sees later changes as later.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/concurrent/clock.h"
#include "pkg/file/fsenv/fsenv.h"

namespace qorsa::memenv {

using fsenv::LPath;

struct Options {
  dev_t dev = 0x4d45;                          // the device number of every entry
  mode_t umask = 022;                          // taken from the bits of created files and folders
  std::int64_t capacity = 1LL << 30;           // bytes of file content; writes beyond fail ENOSPC
  concurrent::Clock* clock = nullptr;          // nullptr: the counter described above
};

class MemEnv final : public fsenv::Env {
 public:
  explicit MemEnv(Options options = {});
  ~MemEnv() override;
  MemEnv(const MemEnv&) = delete;
  MemEnv& operator=(const MemEnv&) = delete;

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
  // No links: the path itself once it is there.
  Result<LPath> RealPath(const LPath& path) override;
  // Succeeds for every path that is there, as permissions are not enforced.
  Error Access(const LPath& path, int mode) override;
  // A store held in memory, kept with the file at path: it follows renames, stays while a store
  // over it is open, and a file made anew at the path holds an empty one.
  Result<std::unique_ptr<kv::DB>> OpenStore(const LPath& path, const kv::Options& options) override;
  // The same for a SQLite store, held by SQLite's own memory file system: its journal is kept in
  // memory whatever mode is asked for (a write-ahead journal among them).
  Result<std::unique_ptr<sqlite::DB>> OpenSqlStore(const LPath& path, const sqlite::Options& options) override;

  // Bytes of file content held now.
  std::int64_t Used() const;

  struct Node;
  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace qorsa::memenv

// The one file-system seam. Services that touch the disk take an Env, so tests can swap in one
// that fails any call or forgets unsynced writes at a simulated crash (see faultenv.h), or one
// held wholly in memory, key/value and SQLite stores included (memenv.h).
//
// Every failure is a path error over the system error number, as pkg/path/files gives it, so the
// files:: predicates work on it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/kv/kv.h"
#include "pkg/path/files/files.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/sqlite/sqlite.h"

namespace qorsa::fsenv {

using localpath::LPath;
using files::DirEntry;

struct FileInfo {
  mode_t mode = 0;  // type and permission bits
  std::int64_t size = 0;
  timespec mtime{};
  dev_t dev = 0;
  ino_t ino = 0;
  timespec ctime{};  // last status change, the nearest this platform has to a creation time
  bool IsDir() const { return S_ISDIR(mode); }
  bool IsRegular() const { return S_ISREG(mode); }
  bool IsSymlink() const { return S_ISLNK(mode); }
};

class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Up to buf.size() bytes from the current position; 0 at the end.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  // Up to buf.size() bytes at offset, the position unchanged; 0 at the end.
  virtual Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) = 0;
  virtual Result<FileInfo> Stat() = 0;
  virtual Error Close() = 0;
};

class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of data; after an error the file may hold part of it.
  virtual Error Append(std::string_view data) = 0;
  // Makes what was written durable (fsync).
  virtual Error Sync() = 0;
  virtual Error Close() = 0;
  // Write-behind of a big file, so that dirty pages never pile up and the final Sync is short.
  // Neither makes anything durable; only Sync does. StartWriteback begins writing the byte range
  // out without waiting for it. WaitWriteback waits until the range is written; its failure is a
  // write failure (the file's later Sync may no longer report it). Where the file system has no
  // such thing, both do nothing.
  virtual Error StartWriteback(std::int64_t offset, std::int64_t length) {
    (void)offset, (void)length;
    return {};
  }
  virtual Error WaitWriteback(std::int64_t offset, std::int64_t length) {
    (void)offset, (void)length;
    return {};
  }
};

// One folder's listing in name order, "." and ".." left out. The type bits come from the folder
// read (an lstat only for an entry whose type the file system does not give); Info examines the
// entry itself without following a link, relative to the folder as it was opened for the
// listing, and is the only call that touches the entry.
class Listing {
 public:
  virtual ~Listing() = default;
  virtual std::size_t Size() const = 0;
  virtual const std::string& Name(std::size_t i) const = 0;
  // S_IFREG, S_IFDIR, S_IFLNK, ...; 0 when the entry vanished before its type was known.
  virtual mode_t Type(std::size_t i) const = 0;
  bool IsDir(std::size_t i) const { return S_ISDIR(Type(i)); }
  virtual Result<FileInfo> Info(std::size_t i) = 0;
};

// An entry of ListInfo: its name and what lstat gives for it (mode, size, times, dev and inode).
struct EntryInfo {
  std::string name;
  FileInfo info;
};

// What statfs(2) tells of the file system holding a path, in bytes.
struct SpaceInfo {
  std::int64_t total = 0;
  std::int64_t free = 0;       // the reserve of the privileged included
  std::int64_t available = 0;  // what an unprivileged writer may still use
  std::uint64_t type = 0;      // the file system's magic number
  std::string fsid;            // the two numbers of the file-system identifier joined by "."
};

// The mount that holds a path, as /proc/self/mountinfo gives it.
struct MountInfo {
  int id = 0;          // unique among the mounts of the moment
  dev_t dev = 0;       // the device number of the files below it
  std::string root;    // the folder of its file system that is mounted
  std::string point;   // where it is mounted
  std::string type;    // "ext4", "tmpfs", ...
  std::string source;  // the device or server it comes from
};

struct CreateOptions {
  mode_t perm = 0600;
  bool exclusive = false;  // fail when the file exists
  bool append = false;     // keep the content and write at its end (default: truncate)
  bool noFollow = true;    // a symbolic link at the path is refused, never written through
};

class Env {
 public:
  virtual ~Env() = default;
  // Read only. noFollow refuses a symbolic link at the path.
  virtual Result<std::unique_ptr<ReadableFile>> Open(const LPath& path, bool noFollow = false) = 0;
  virtual Result<std::unique_ptr<WritableFile>> Create(const LPath& path, const CreateOptions& options = {}) = 0;
  // rename(2): replaces an existing target.
  virtual Error Rename(const LPath& from, const LPath& to) = 0;
  // As Rename, but an existing target (a link counts) fails with EEXIST and is left as it is.
  // The kernel's no-replace flag where the file system has it; elsewhere a file or link moves
  // as link and unlink, a folder as a check for the target and a rename, which a name made in
  // between can still be replaced by.
  virtual Error RenameNoReplace(const LPath& from, const LPath& to) = 0;
  // A file, a link or an empty folder.
  virtual Error Remove(const LPath& path) = 0;
  virtual Error MakeDir(const LPath& path, mode_t perm = 0700) = 0;
  // Makes the folder's entries (creations, renames, removals) durable.
  virtual Error SyncDir(const LPath& path) = 0;
  // Entries sorted by name, "." and ".." left out; the type from the folder read where the file
  // system gives it, from lstat otherwise.
  virtual Result<std::vector<DirEntry>> ReadDir(const LPath& path) = 0;
  // The folder opened for a listing; see Listing.
  virtual Result<std::unique_ptr<Listing>> List(const LPath& path) = 0;
  virtual Result<FileInfo> Stat(const LPath& path) = 0;
  virtual Result<FileInfo> Lstat(const LPath& path) = 0;
  virtual Error Chmod(const LPath& path, mode_t perm) = 0;
  // Sets access and modification time, following links.
  virtual Error SetTimes(const LPath& path, timespec atime, timespec mtime) = 0;
  // Free space and identity of the file system holding the path.
  virtual Result<SpaceInfo> StatFs(const LPath& path) = 0;
  // The mount holding the path (links followed).
  virtual Result<MountInfo> Mount(const LPath& path) = 0;
  // The path with every link resolved, as realpath(3) gives it; the path must exist.
  virtual Result<LPath> RealPath(const LPath& path) = 0;
  // access(2): whether this process may read (R_OK), write (W_OK) or search (X_OK) the path,
  // by its real ids; the failure carries the reason (EACCES, EROFS, ENOENT, ...).
  virtual Error Access(const LPath& path, int mode) = 0;
  // The key/value store in the file at path (kv.h), created when missing unless read-only.
  virtual Result<std::unique_ptr<kv::DB>> OpenStore(const LPath& path, const kv::Options& options) = 0;
  // The SQLite database in the file at path (sqlite.h), created with options.mode when missing.
  virtual Result<std::unique_ptr<sqlite::DB>> OpenSqlStore(const LPath& path, const sqlite::Options& options) = 0;
};

// Hands every call to another Env: a test's Env derives from it and overrides the calls it
// changes.
class WrapEnv : public Env {
 public:
  explicit WrapEnv(Env& base) : base_(base) {}
  Result<std::unique_ptr<ReadableFile>> Open(const LPath& path, bool noFollow = false) override {
    return base_.Open(path, noFollow);
  }
  Result<std::unique_ptr<WritableFile>> Create(const LPath& path, const CreateOptions& options = {}) override {
    return base_.Create(path, options);
  }
  Error Rename(const LPath& from, const LPath& to) override { return base_.Rename(from, to); }
  Error RenameNoReplace(const LPath& from, const LPath& to) override { return base_.RenameNoReplace(from, to); }
  Error Remove(const LPath& path) override { return base_.Remove(path); }
  Error MakeDir(const LPath& path, mode_t perm = 0700) override { return base_.MakeDir(path, perm); }
  Error SyncDir(const LPath& path) override { return base_.SyncDir(path); }
  Result<std::vector<DirEntry>> ReadDir(const LPath& path) override { return base_.ReadDir(path); }
  Result<std::unique_ptr<Listing>> List(const LPath& path) override { return base_.List(path); }
  Result<FileInfo> Stat(const LPath& path) override { return base_.Stat(path); }
  Result<FileInfo> Lstat(const LPath& path) override { return base_.Lstat(path); }
  Error Chmod(const LPath& path, mode_t perm) override { return base_.Chmod(path, perm); }
  Error SetTimes(const LPath& path, timespec atime, timespec mtime) override {
    return base_.SetTimes(path, atime, mtime);
  }
  Result<SpaceInfo> StatFs(const LPath& path) override { return base_.StatFs(path); }
  Result<MountInfo> Mount(const LPath& path) override { return base_.Mount(path); }
  Result<LPath> RealPath(const LPath& path) override { return base_.RealPath(path); }
  Error Access(const LPath& path, int mode) override { return base_.Access(path, mode); }
  Result<std::unique_ptr<kv::DB>> OpenStore(const LPath& path, const kv::Options& options) override {
    return base_.OpenStore(path, options);
  }
  Result<std::unique_ptr<sqlite::DB>> OpenSqlStore(const LPath& path, const sqlite::Options& options) override {
    return base_.OpenSqlStore(path, options);
  }

 protected:
  Env& base() { return base_; }

 private:
  Env& base_;
};

// The real file system, shared by the whole process.
Env& Default();

// A wall-clock time as SetTimes takes it; times before 1970 keep tv_nsec in [0, 1e9).
timespec ToTimespec(std::chrono::system_clock::time_point t);

// Helpers over any Env.
// noFollow refuses a symbolic link at the path.
Result<std::string> ReadFile(Env& env, const LPath& path, bool noFollow = false);
// Creates or truncates the file and writes all bytes, without syncing.
Error WriteFile(Env& env, const LPath& path, std::string_view bytes, mode_t perm = 0600);
// Whether anything (a link counts) is at the path; stat failures other than "not there" are errors.
Result<bool> Exists(Env& env, const LPath& path);
// Creates the folder and its missing ancestors (perm for each created one).
Error MakeDirAll(Env& env, const LPath& path, mode_t perm = 0700);
// Every entry of the folder with its lstat, in name order; an entry that vanished between the
// listing and its lstat is left out.
Result<std::vector<EntryInfo>> ListInfo(Env& env, const LPath& path);

// The path and everything below it. A missing path (ENOENT, or ENOTDIR where a folder of it is
// not a folder) is no error: there is nothing to remove.
// Links are removed, never followed; a folder on another device (a mount below the path) is
// not entered and fails with EXDEV, and a tree deeper than kMaxRemoveDepth fails with ELOOP,
// both before anything below that folder is removed.
inline constexpr int kMaxRemoveDepth = 512;
Error RemoveAll(Env& env, const LPath& path);

// Writes a new file of exactly these bits and bytes and syncs it; whatever was at the path (a
// file, a link) is removed first.
Error WriteSynced(Env& env, const LPath& path, std::string_view bytes, mode_t perm = 0600);
// Replaces the file's content in one step: the bytes go to "<path><tmpSuffix>" (WriteSynced),
// which is renamed over path and the folder synced, so a crash at any point leaves the old or
// the new content. On failure the temporary file is removed and the old content stays.
Error ReplaceFile(Env& env, const LPath& path, std::string_view bytes, mode_t perm = 0600,
                  std::string_view tmpSuffix = ".tmp");

// The mount of path among the lines of a /proc/<pid>/mountinfo text, for a path on device dev:
// of the mounts whose mount point holds the path, the deepest of that device, else the deepest
// of any. ENOENT when none holds it.
Result<MountInfo> FindMount(std::string_view mountinfo, const LPath& path, dev_t dev);
// One line of mountinfo; nullopt when it does not have the form.
std::optional<MountInfo> ParseMountLine(std::string_view line);

}  // namespace qorsa::fsenv

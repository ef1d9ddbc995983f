// The one file-system seam. Services that touch the disk take an Env, so tests can swap in one
// that fails any call or forgets unsynced writes at a simulated crash (see faultenv.h).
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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/path/files/files.h"
#include "pkg/path/localpath/localpath.h"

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
  // A file, a link or an empty folder.
  virtual Error Remove(const LPath& path) = 0;
  virtual Error MakeDir(const LPath& path, mode_t perm = 0700) = 0;
  // Makes the folder's entries (creations, renames, removals) durable.
  virtual Error SyncDir(const LPath& path) = 0;
  // Entries sorted by name, "." and ".." left out; the type from the folder read where the file
  // system gives it, from lstat otherwise.
  virtual Result<std::vector<DirEntry>> ReadDir(const LPath& path) = 0;
  virtual Result<FileInfo> Stat(const LPath& path) = 0;
  virtual Result<FileInfo> Lstat(const LPath& path) = 0;
  virtual Error Chmod(const LPath& path, mode_t perm) = 0;
  // Sets access and modification time, following links.
  virtual Error SetTimes(const LPath& path, timespec atime, timespec mtime) = 0;
};

// The real file system, shared by the whole process.
Env& Default();

// A wall-clock time as SetTimes takes it; times before 1970 keep tv_nsec in [0, 1e9).
timespec ToTimespec(std::chrono::system_clock::time_point t);

// Helpers over any Env.
Result<std::string> ReadFile(Env& env, const LPath& path);
// Creates or truncates the file and writes all bytes, without syncing.
Error WriteFile(Env& env, const LPath& path, std::string_view bytes, mode_t perm = 0600);
// Whether anything (a link counts) is at the path; stat failures other than "not there" are errors.
Result<bool> Exists(Env& env, const LPath& path);
// Creates the folder and its missing ancestors (perm for each created one).
Error MakeDirAll(Env& env, const LPath& path, mode_t perm = 0700);

}  // namespace qorsa::fsenv

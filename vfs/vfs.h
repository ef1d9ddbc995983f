// A small file-system interface over the runtime's Env, so that the sync file-system layer runs
// the same code on the disk, on a read-only view of it and in memory. It adds no semantics of its
// own: every call is the Env's, and Rename never replaces an existing target, whatever the kind.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::vfs {

using fsenv::EntryInfo;
using fsenv::FileInfo;
using localpath::LPath;

// An open file, with the platform's file semantics. A file opened for reading refuses Write,
// Truncate and Sync, one opened for writing refuses Read and ReadAt. Read and ReadAt answer 0,
// or fewer bytes than asked, at the end.
class File {
 public:
  virtual ~File() = default;
  virtual Error Close() = 0;
  // The path the file was opened with.
  virtual const std::string& Name() const = 0;
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  virtual Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) = 0;
  // whence as lseek(2): SEEK_SET, SEEK_CUR or SEEK_END; the new position.
  virtual Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
  virtual Result<FileInfo> Stat() = 0;
  virtual Error Sync() = 0;
  virtual Error Truncate(std::int64_t size) = 0;
  virtual Result<std::size_t> Write(std::string_view data) = 0;
};

class Filesystem {
 public:
  virtual ~Filesystem() = default;
  virtual Error Chtimes(const LPath& name, timespec atime, timespec mtime) = 0;
  virtual Result<FileInfo> Lstat(const LPath& name) = 0;
  virtual Error Mkdir(const LPath& name, mode_t perm) = 0;
  // flags as open(2): O_RDONLY, O_WRONLY or O_RDWR, with O_CREAT, O_EXCL, O_TRUNC, O_APPEND.
  virtual Result<std::unique_ptr<File>> OpenFile(const LPath& name, int flags, mode_t perm) = 0;
  virtual char PathSeparator() const { return '/'; }
  // Every entry with what lstat gives for it, in byte order of the names; links are not followed.
  virtual Result<std::vector<EntryInfo>> ReadDir(const LPath& name) = 0;
  // A file, a link or an empty folder.
  virtual Error Remove(const LPath& name) = 0;
  // The path and everything below it, links never followed; a missing path is no error.
  virtual Error RemoveAll(const LPath& name) = 0;
  // Fails with EEXIST when anything is at the new name, and leaves both names as they were.
  virtual Error Rename(const LPath& oldName, const LPath& newName) = 0;
  virtual Result<FileInfo> Stat(const LPath& name) = 0;
  // Space of the volume holding the path.
  virtual Result<fsenv::SpaceInfo> StatFs(const LPath& name) = 0;
};

// Opens for reading only.
Result<std::unique_ptr<File>> Open(Filesystem& fs, const LPath& name);
// Opens for writing, created when missing and emptied when present, bits 0666 before the umask.
Result<std::unique_ptr<File>> Create(Filesystem& fs, const LPath& name);

// The operating system's file system, as the given Env reaches it (the runtime's Env in the
// programs, an in-memory or fault-injecting one in tests). An Env writes a file only at its end,
// afresh or appending: O_RDWR is refused (EINVAL), and so is O_WRONLY without O_TRUNC, O_APPEND
// or O_CREAT with O_EXCL, which would overwrite in place. A file opened for writing tells its
// position but moves nowhere else and is not truncated (EINVAL).
class OsFS : public Filesystem {
 public:
  explicit OsFS(fsenv::Env& env) : env_(env) {}
  Error Chtimes(const LPath& name, timespec atime, timespec mtime) override;
  Result<FileInfo> Lstat(const LPath& name) override;
  Error Mkdir(const LPath& name, mode_t perm) override;
  Result<std::unique_ptr<File>> OpenFile(const LPath& name, int flags, mode_t perm) override;
  Result<std::vector<EntryInfo>> ReadDir(const LPath& name) override;
  Error Remove(const LPath& name) override;
  Error RemoveAll(const LPath& name) override;
  Error Rename(const LPath& oldName, const LPath& newName) override;
  Result<FileInfo> Stat(const LPath& name) override;
  Result<fsenv::SpaceInfo> StatFs(const LPath& name) override;

 private:
  fsenv::Env& env_;
};

// "Filesystem is read-only": what the read-only view answers, inside a path error.
const Error& ErrReadOnly();

// A view of fs that refuses every change: Remove, RemoveAll, Rename, Mkdir and any open that
// could write fail with ErrReadOnly; Chtimes and the reads go through.
std::unique_ptr<Filesystem> ReadOnly(std::shared_ptr<Filesystem> fs);
// A file whose Write, Truncate and Sync fail with ErrReadOnly.
std::unique_ptr<File> ReadOnlyFile(std::unique_ptr<File> f);

// The components of a path: trimmed of white space and one trailing separator; "" gives one
// empty component, "." the single ".". An absolute path gives "" first, a relative one "." first
// ("a/b" reads as "./a/b").
std::vector<std::string> SplitPath(std::string_view path, char sep);

}  // namespace qorsa::vfs

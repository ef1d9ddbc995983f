// File-system operations over local paths, and the predicates that classify their failures.
//
// Every failure is a path or link error over the system error number (errors::PathError,
// errors::LinkError), so errors::Is and the predicates below work on it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::files {

using localpath::LPath;

// An open file descriptor, closed when the File goes away. Opened with O_CLOEXEC.
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), name_(std::move(o.name_)) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }

  // Up to buf.size() bytes; 0 at the end of the file.
  Result<std::size_t> Read(std::span<char> buf);
  // Everything from the current position to the end of the file.
  Result<std::string> ReadAll();
  // Writes all of data; after an error the file may hold part of it.
  Result<std::size_t> Write(std::string_view data);
  Error Sync();
  Result<struct stat> Stat() const;
  // Closes the descriptor; an error for a file that is not open.
  Error Close();

 private:
  int fd_ = -1;
  std::string name_;
};

// open(2) with O_CLOEXEC added; the general form behind Open and Create (O_NOFOLLOW, O_EXCL ...).
Result<File> OpenFile(const LPath& path, int flags, mode_t perm);
// Read only. Permission and not-exist errors come back unchanged; other system errors lose the
// operation and the path (only the error number's text remains).
Result<File> Open(const LPath& path);
// Read and write, created when missing (0666 before the umask), truncated when present.
Result<File> Create(const LPath& path);
// Creates or truncates the file with perm and writes all bytes.
Error WriteFile(const LPath& path, std::string_view bytes, mode_t perm);

struct DirEntry {
  std::string name;
  bool is_dir = false;
  mode_t type = 0;  // S_IFREG, S_IFDIR, S_IFLNK, ... (the type bits only)
  bool IsDir() const { return is_dir; }
};

// The directory's entries sorted by name ("." and ".." left out).
Result<std::vector<DirEntry>> ReadDir(const LPath& path);
// rename(2): replaces an existing target.
Error Rename(const LPath& oldpath, const LPath& newpath);
// The running program's file.
Result<LPath> ExePath();
// $HOME; an error when it is unset, empty or not absolute.
Result<LPath> UserHomeDir();

// Returned by a walk's visitor (the walk over an Env in fsutil): skip this folder's contents
// (or, for a file, the rest of its folder).
const Error& SkipDir();
// Returned by a walk's visitor: end the walk without error.
const Error& SkipAll();
// The visitor of a walk: the entry is null only when the root itself cannot be examined.
using WalkFunc = std::function<Error(const LPath& path, const DirEntry* entry, const Error& err)>;

// A layer holding one system error number; its message is the number's text alone.
class SyscallFileError final : public errors::Node {
 public:
  explicit SyscallFileError(int code) : code_(code), inner_(errors::Errno(code)) {}
  int code() const { return code_; }
  std::string Message() const override { return inner_.Message(); }
  // The layer owns its inner errno, so pointers that As hands out stay valid.
  Error Unwrap() const override { return inner_; }

 private:
  int code_;
  Error inner_;
};

// The system error number in err: a SyscallFileError or errno layer as the cause, or the errno
// inside a path error that is the cause. On a find, a new SyscallFileError with that number.
std::pair<Error, bool> IsSyscallError(const Error& err);

bool IsPermissionDeniedError(const Error& err);
bool IsNotExistsOrBadNetPathError(const Error& err);
bool IsNotExist(const Error& err);
bool IsPotentiallyUnwantedSoftwareError(const Error& err);
bool IsWriteProtectError(const Error& err);
bool IsInvalidFunctionError(const Error& err);
bool IsStorageTimeoutError(const Error& err);
bool IsStorageCrcError(const Error& err);

}  // namespace qorsa::files

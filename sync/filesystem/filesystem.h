// The one door through which sync touches local files: listings for the scanner, creation times,
// checksums with progress, changes for the performer, free space. It sits on a vfs Filesystem,
// so the same code runs on the disk, on a read-only view of it or in memory, and writes one
// trace line per call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/report/trace/trace.h"
#include "vfs/vfs.h"

namespace qorsa::iostats {
class IOStats;
}

namespace qorsa::filesystem {

using localpath::LPath;
using vfs::EntryInfo;
using vfs::FileInfo;

enum class FileSystemType : std::uint8_t { MemFS = 0, OsFS = 1, ReadOnlyFs = 2 };
std::string_view String(FileSystemType t);
// The kind named by a text form; "invalid filesystem type" for any other text.
Result<FileSystemType> ParseFileSystemType(std::string_view s);

// An open file.
class FileLike {
 public:
  virtual ~FileLike() = default;
  virtual Error Close() = 0;
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  virtual Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) = 0;
  // What the file system holds under the name the file was opened with.
  virtual Result<FileInfo> Stat() = 0;
  virtual Result<std::size_t> Write(std::string_view data) = 0;
};

struct Checksum {
  std::string md5;  // 32 lower-case hexadecimal digits
  std::int64_t size = 0;
};

// Called with the bytes read so far and the size the file had when it was opened.
using ProgressFunc = std::function<void(std::int64_t done, std::int64_t total)>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<Checksum> ChecksumFilepath(const LPath& path) = 0;
  virtual Result<Checksum> ChecksumFilepathWithReporter(const LPath& path, const ProgressFunc& progress) = 0;
  virtual Error Chtimes(const LPath& path, timespec atime, timespec mtime) = 0;
  virtual Error CopyWithAttributes(const LPath& from, const LPath& to) = 0;
  virtual Result<std::unique_ptr<FileLike>> Create(const LPath& path) = 0;
  // The status-change time on the disk (the nearest it has to a creation time), the
  // modification time on the other kinds.
  virtual timespec GetCreated(const FileInfo& info) const = 0;
  virtual Result<std::int64_t> GetFreeSpaceForPath(const LPath& path) = 0;
  virtual Error Mkdir(const LPath& path, mode_t perm) = 0;
  virtual Error MkdirAll(const LPath& path, mode_t perm) = 0;
  virtual Result<std::unique_ptr<FileLike>> Open(const LPath& path) = 0;
  virtual Result<std::unique_ptr<FileLike>> OpenFile(const LPath& path, int flags, mode_t perm) = 0;
  // Sorted by name; links are described, not followed.
  virtual Result<std::vector<EntryInfo>> ReadDir(const LPath& path) = 0;
  // An absent path is no error.
  virtual Error Remove(const LPath& path) = 0;
  virtual Error RemoveAll(const LPath& path) = 0;
  // Never replaces an existing target (EEXIST).
  virtual Error Rename(const LPath& from, const LPath& to) = 0;
  virtual Result<FileInfo> Stat(const LPath& path) = 0;
  // The entry itself: a link is described, not followed.
  virtual Result<FileInfo> Lstat(const LPath& path) = 0;
};

struct Options {
  std::shared_ptr<trace::Tracer> tracer;  // required
  FileSystemType kind = FileSystemType::OsFS;
  fsenv::Env* env = nullptr;             // the disk of the OsFS and ReadOnlyFs kinds; unused in memory
  iostats::IOStats* stats = nullptr;     // where checksum reads are counted; none when null
};

// The layer over a new, empty in-memory file system (MemFS), the Env (OsFS) or a read-only
// view of the Env (ReadOnlyFs).
Result<std::shared_ptr<FileSystem>> NewFilesystem(const Options& options);

}  // namespace qorsa::filesystem

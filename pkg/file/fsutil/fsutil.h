// Small file-system operations shared by the daemon's services: safe writing of small state
// files with ".bak" copies, plain and verified copies, download target files, existence,
// write-access and free-space tests.
//
// State files are written to a temporary file beside them, fsynced, renamed over the old file
// and the folder fsynced, so a crash at any point leaves either the old or the new content.
// Disk access goes through the fsenv::Env the caller is given.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::fsutil {

using localpath::LPath;

// The free-space reserve that downloads and sync keep on a local disk (200 MiB).
inline constexpr std::int64_t FreeSpaceBuffer = 209'715'200;

// One ".bak" copy: <path>.<unix seconds>.bak beside the file.
struct Backup {
  LPath Path;
  std::chrono::system_clock::time_point Date;
};

// An open file handed out by CreateTargetFile.
class SyncWriterCloser {
 public:
  virtual ~SyncWriterCloser() = default;
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
  virtual Error Sync() = 0;
  virtual Error Close() = 0;
};

class Icon {
 public:
  explicit Icon(LPath path) : path_(std::move(path)) {}
  const LPath& Path() const { return path_; }

 private:
  LPath path_;
};

// Receives the parse errors that ReadData meets (the crash reporter); none by default.
void SetErrorReporter(std::function<void(const Error&)> report);

// The MD5 of the file's content through env, streamed, without following a link at the path.
Result<std::string> ChecksumFile(fsenv::Env& env, const LPath& path);

// --- Safe writing ---------------------------------------------------------------------------

// Replaces the file's content through "<path>..tmp" and keeps two ".bak" copies: the one of the
// new content and the newest before it. On failure the previous content stays in place.
Error WriteData(const LPath& path, std::string_view bytes, fsenv::Env& env,
                concurrent::Clock& clock);
// Hands the file's bytes to parse; when it cannot be read or parsed, the ".bak" copies are
// tried, newest first. The file itself is not rewritten.
Error ReadData(const LPath& path, const std::function<Error(std::string_view bytes)>& parse,
               fsenv::Env& env);
// A verified ".bak" copy taken now; of the older copies only the newest is kept.
Result<std::pair<LPath, std::chrono::system_clock::time_point>> BackupFile(
    const LPath& path, fsenv::Env& env, concurrent::Clock& clock);
// The file's ".bak" copies, oldest first.
Result<std::vector<Backup>> ListBackups(const LPath& path, fsenv::Env& env);
Error RestoreBackup(const LPath& copy, const LPath& path, fsenv::Env& env);
// Copies source onto target and compares the MD5 of both; an existing target is set aside as
// "<target>..tmp" and put back when the copy fails.
Error CopyFileVerifyChecksum(const LPath& source, const LPath& target, fsenv::Env& env);
// Replaces the file's content through "<path>.tmp" (no ".bak" copies).
Error SafeReplaceFile(const LPath& path, std::string_view bytes, fsenv::Env& env);
// Takes the pieces of a content in order; an error ends the writing.
using PieceSink = std::function<Error(std::string_view piece)>;
// As SafeReplaceFile, for a content too big to hold whole: write hands its pieces to the sink
// it is given, in order, and each goes to the temporary file at once. An error of write or of
// the disk leaves the old content and removes the temporary file.
Error SafeReplaceFileInPieces(const LPath& path, fsenv::Env& env,
                              const std::function<Error(const PieceSink& sink)>& write);
// As SafeReplaceFile, the content read from source in pieces.
Error SafeReplaceFileWithCopy(const LPath& path, const LPath& source, fsenv::Env& env);

// SafeReplaceFileInPieces for files rewritten often with mostly the same content (dumps of
// large trees): the content is hashed first, and the file is left alone when it holds those
// bytes already: it is the one this writer put there last with the same digest, or (a file this
// writer does not know, or one changed since) of the same size and digest when read. A change
// costs the content's making twice; no change costs no write.
class ChangedContentWriter {
 public:
  // Whether the file was written.
  Result<bool> Replace(const LPath& path, fsenv::Env& env, const std::function<Error(const PieceSink& sink)>& write);
  // As Replace for content that a version names (empty: none): while the file is the one this
  // writer put there last for the same version, the content is not made at all.
  Result<bool> ReplaceVersion(const LPath& path, fsenv::Env& env, std::string_view version,
                              const std::function<Error(const PieceSink& sink)>& write);
  // Replace with the content of another file; a source that is still the file copied last is
  // not read again.
  Result<bool> ReplaceWithCopy(const LPath& path, const LPath& source, fsenv::Env& env);

 private:
  struct Written {
    std::array<std::uint8_t, 16> digest{};
    fsenv::FileInfo info;
    std::string version;
  };
  std::mutex mu_;
  std::map<std::string, Written> written_;
};

// --- Copies and creation --------------------------------------------------------------------

// Copies the bytes, the permission bits and the modification time (also as access time). A
// symbolic link at target is refused, never written through.
Error CopyFile(const LPath& source, const LPath& target, fsenv::Env& env);
// Creates or truncates a download target; its folder must exist.
Result<std::unique_ptr<SyncWriterCloser>> CreateTargetFile(fsenv::Env& env, const LPath& path);
// As CreateTargetFile, creating the missing folders first; a failed first try waits 100 ms of
// clock before the second.
Result<std::unique_ptr<SyncWriterCloser>> CreateTargetFileAndPath(fsenv::Env& env, concurrent::Clock& clock,
                                                                  const LPath& path);
// Flushes to stable storage.
Error Sync(SyncWriterCloser& file);

// --- Tests ----------------------------------------------------------------------------------

// False only when the path does not exist; other stat failures count as existing. A stat that
// takes longer than a second is logged.
bool PathExists(const LPath& path, fsenv::Env& env);
// True only for a folder without entries.
Result<bool> IsEmpty(const LPath& folder, fsenv::Env& env);
// Creates the folder (0700) with its missing ancestors when it does not exist.
Error EnsureExists(const LPath& folder, fsenv::Env& env);
// The nearest existing ancestor folder; on a stat failure other than "does not exist" the
// candidate is returned with the error.
std::pair<LPath, Error> FirstExistingParent(const LPath& path, fsenv::Env& env);
// Nil when the nearest existing ancestor is writable; the coded error 412 otherwise.
Error CanWriteToPath(fsenv::Env& env, const LPath& path);
// Whether this process may write into the path (access(2) with W_OK, through env).
bool PathIsWritable(fsenv::Env& env, const LPath& path);

// --- Free space -----------------------------------------------------------------------------

// Blocks available to unprivileged users times the block size; a permission failure gives the
// coded error 412.
Result<std::int64_t> GetFreeSpaceForPath(fsenv::Env& env, const LPath& path);
struct FreeSpace {
  std::int64_t free = -1;   // -1 when it could not be read
  std::int64_t reserve = 0; // 0 at or below /mnt, FreeSpaceBuffer elsewhere
};
FreeSpace GetFreeSpaceForPathWithBuffer(fsenv::Env& env, const LPath& path);
// The coded error 401 "Cannot download %d files. Required space %d < free space %d".
Error NewNotEnoughSpaceError(std::int64_t files, std::int64_t bytes, std::int64_t free);

}  // namespace qorsa::fsutil

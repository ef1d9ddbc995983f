#include "pkg/file/fsutil/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <thread>

#include "pkg/crypto/md5/md5.h"
#include "pkg/datetime/datetime.h"
#include "pkg/file/fsutil/internal.h"
#include "pkg/log/log.h"
#include "pkg/path/files/files.h"
#include "pkg/errors/coded/coded.h"

namespace qorsa::fsutil {

namespace {

std::mutex& ReporterMutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(const Error&)>& Reporter() {
  static std::function<void(const Error&)> fn;
  return fn;
}

void Report(const Error& err) {
  std::function<void(const Error&)> fn;
  {
    std::lock_guard g(ReporterMutex());
    fn = Reporter();
  }
  if (fn) fn(err);
}

std::chrono::system_clock::time_point Now(const Clock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

LPath WithSuffix(const LPath& path, std::string_view suffix) {
  return localpath::NewFromAbsolute(path.String() + std::string(suffix));
}

// The folder's entry for a renamed file reaches the disk only with a flush of the folder.
Error SyncDir(const LPath& path) {
  auto dir = path.Dir();
  if (!dir) return {};
  int fd = open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::PathError("open", dir->String(), errno);
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  if (rc != 0 && err != EINVAL && err != EOPNOTSUPP) return errors::PathError("fsync", dir->String(), err);
  return {};
}

// Writes bytes to a new state file (0600), flushed; an existing file is truncated.
Error WriteStateFile(const LPath& path, std::string_view bytes, bool check_count) {
  auto f = files::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!f) return f.error();
  if (fchmod(f->Fd(), 0600) != 0) return errors::PathError("chmod", path.String(), errno);
  auto n = f->Write(bytes);
  if (!n) return n.error();
  if (check_count && *n != bytes.size()) return errors::Errorf("Invalid write: {} != {}", *n, bytes.size());
  if (Error e = f->Sync()) return e;
  return f->Close();
}

Error RemoveAll(const LPath& path) {
  std::error_code ec;
  std::filesystem::remove_all(path.String(), ec);
  if (ec) return errors::PathError("remove", path.String(), ec.value());
  return {};
}

Error MkdirAllMode(const LPath& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::PathError("mkdir", path.String(), ENOTDIR);
  }
  if (auto parent = path.Dir(); parent && !parent->Equal(path)) {
    if (Error e = MkdirAllMode(*parent, mode)) return e;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errors::PathError("mkdir", path.String(), err);
  }
  return {};
}

Error WriteThroughTmp(const LPath& path, std::string_view bytes, bool& replaced) {
  const std::string sum = md5::Checksum(bytes);
  const LPath tmp = WithSuffix(path, "..tmp");
  if (Error e = WriteStateFile(tmp, bytes, false)) return errors::Wrap(e, "writing tmp file");
  if (md5::ChecksumFile(tmp) != sum) return errors::New("Wrote the wrong checksum");
  // rename(2) replaces the old file in one step: there is no moment without a file.
  if (Error e = files::Rename(tmp, path)) return e;
  replaced = true;
  return SyncDir(path);
}

class FileWriter final : public SyncWriterCloser {
 public:
  explicit FileWriter(files::File f) : f_(std::move(f)) {}
  Result<std::size_t> Write(std::string_view bytes) override { return f_.Write(bytes); }
  Error Sync() override { return f_.Sync(); }
  int Fd() const override { return f_.Fd(); }
  Error Close() override { return f_.Close(); }

 private:
  files::File f_;
};

}  // namespace

namespace internal {

Result<std::string> ReadFile(const LPath& path) {
  auto f = files::Open(path);
  if (!f) return errors::Fail(f.error());
  return f->ReadAll();
}

Error MkdirAll(const LPath& path, mode_t mode) { return MkdirAllMode(path, mode); }

}  // namespace internal

void SetErrorReporter(std::function<void(const Error&)> report) {
  std::lock_guard g(ReporterMutex());
  Reporter() = std::move(report);
}

// --- Safe writing ---------------------------------------------------------------------------

Error WriteData(const LPath& path, std::string_view bytes, const Clock& clock) {
  bool replaced = false;
  if (PathExists(path)) {
    auto before = BackupFile(path, clock);
    if (!before) return before.error();
    if (Error e = WriteThroughTmp(path, bytes, replaced)) {
      // Up to the rename the old file is untouched; after it, put the old content back.
      if (replaced) (void)RestoreBackup(before->first, path);
      return e;
    }
  } else if (Error e = WriteThroughTmp(path, bytes, replaced)) {
    return e;
  }
  if (auto after = BackupFile(path, clock); !after) log::Printf("could not backup file {}", after.error());
  return {};
}

Error ReadData(const LPath& path, const std::function<Error(std::string_view bytes)>& parse) {
  std::vector<Backup> copies;
  if (auto listed = ListBackups(path)) {
    copies = std::move(*listed);
  } else {
    log::Printf("unable to list previous versions of file for path {} {}", path, listed.error());
  }
  // The newest good copy holds the most recent settings.
  std::vector<LPath> candidates{path};
  for (auto it = copies.rbegin(); it != copies.rend(); ++it) candidates.push_back(it->Path);

  Error last;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto bytes = internal::ReadFile(candidates[i]);
    if (!bytes) {
      last = bytes.error();
      continue;
    }
    Error e = parse(*bytes);
    if (!e) {
      if (i > 0) log::Printf("Rolled back file {} to {}", path, candidates[i]);
      return {};
    }
    Report(e);
    log::Printf("Corrupt version of {} detected", path);
    last = e;
  }
  return last;
}

Result<std::pair<LPath, std::chrono::system_clock::time_point>> BackupFile(const LPath& path, const Clock& clock) {
  const auto t = Now(clock);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  const LPath copy = WithSuffix(path, fmt::format(".{}.bak", secs));
  if (Error e = CopyFileVerifyChecksum(path, copy)) return errors::Fail(e);
  if (auto listed = ListBackups(path); !listed) {
    log::Printf("unable to purge previous backups {}", listed.error());
  } else if (listed->size() > 2) {
    for (std::size_t i = 0; i + 2 < listed->size(); ++i) (void)RemoveAll((*listed)[i].Path);
  }
  return std::pair{copy, t};
}

Result<std::vector<Backup>> ListBackups(const LPath& path) {
  auto dir = path.Dir();
  if (!dir) return errors::Fail(errors::New("Invalid appdata"));
  auto entries = files::ReadDir(*dir);
  if (!entries) return errors::Fail(entries.error());
  // <base>.<seconds>.bak; the "." after base keeps the copies of a longer name (settings.datx)
  // apart from ours.
  const std::string prefix = path.Base() + ".";
  constexpr std::string_view suffix = ".bak";
  std::vector<Backup> out;
  for (const auto& e : *entries) {
    const std::string& n = e.name;
    if (n.size() < prefix.size() + suffix.size() + 1 || !n.starts_with(prefix) || !n.ends_with(suffix)) continue;
    std::string_view stamp(n.data() + prefix.size(), n.size() - prefix.size() - suffix.size());
    std::string_view digits = stamp;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    long long secs = 0;
    const char* first = stamp.data() + (stamp[0] == '+' ? 1 : 0);
    auto [ptr, ec] = std::from_chars(first, stamp.data() + stamp.size(), secs);
    if (ec != std::errc() || ptr != stamp.data() + stamp.size()) continue;
    out.push_back(Backup{dir->Join(n), std::chrono::system_clock::time_point(std::chrono::seconds(secs))});
  }
  std::stable_sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.Date < b.Date; });
  return out;
}

Error RestoreBackup(const LPath& copy, const LPath& path) { return CopyFileVerifyChecksum(copy, path); }

Error CopyFileVerifyChecksum(const LPath& source, const LPath& target) {
  auto want = md5::ChecksumFileWithError(source);
  if (!want) return want.error();
  const LPath aside = WithSuffix(target, "..tmp");
  bool set_aside = false;
  if (PathExists(target)) {
    if (Error e = files::Rename(target, aside)) return e;
    set_aside = true;
  }
  Error result = CopyFile(source, target);
  if (!result) {
    auto got = md5::ChecksumFileWithError(target);
    if (!got) {
      result = got.error();
    } else if (*got != *want) {
      (void)RemoveAll(target);
      result = errors::Errorf("Checksum diff after writing copy to [{}] ({} != {})", target, *want, *got);
    }
  }
  if (set_aside) {
    if (result) (void)files::Rename(aside, target);
    else (void)RemoveAll(aside);
  }
  return result;
}

Error SafeReplaceFile(const LPath& path, std::string_view bytes) {
  const LPath tmp = WithSuffix(path, ".tmp");
  if (Error e = WriteStateFile(tmp, bytes, true)) return e;
  if (Error e = files::Rename(tmp, path)) return e;
  return SyncDir(path);
}

// --- Copies and creation --------------------------------------------------------------------

Error CopyFile(const LPath& source, const LPath& target) {
  auto in = files::Open(source);
  if (!in) return errors::Wrap(in.error(), "Open");
  auto out = files::Create(target);
  if (!out) return errors::Wrap(out.error(), "Create");
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = in->Read(buf);
    if (!n) return errors::Wrap(n.error(), "Copy");
    if (*n == 0) break;
    auto w = out->Write(std::string_view(buf.data(), *n));
    if (!w) return errors::Wrap(w.error(), "Copy");
  }
  FileWriter writer(std::move(*out));
  if (Error e = Sync(writer)) return errors::Wrap(e, "Sync");
  auto st = in->Stat();
  if (!st) return errors::Wrap(st.error(), "Stat");
  if (fchmod(writer.Fd(), st->st_mode & 07777) != 0) {
    return errors::Wrap(errors::PathError("chmod", target.String(), errno), "Chmod");
  }
  if (Error e = writer.Close()) return errors::Wrap(e, "Close");
  const struct timespec times[2] = {st->st_mtim, st->st_mtim};
  if (utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) {
    return errors::Wrap(errors::PathError("chtimes", target.String(), errno), "chtimes");
  }
  return {};
}

Result<std::unique_ptr<SyncWriterCloser>> CreateTargetFile(const LPath& path) {
  if (auto dir = path.Dir(); dir && !PathExists(*dir)) {
    return errors::Fail(errors::Errorf("unable to create localfile: {} - parent does not exist", path));
  }
  auto f = files::Create(path);
  if (!f) return errors::Fail(errors::Wrapf(f.error(), "unable to create localfile: {}", path));
  return std::unique_ptr<SyncWriterCloser>(new FileWriter(std::move(*f)));
}

Result<std::unique_ptr<SyncWriterCloser>> CreateTargetFileAndPath(const LPath& path) {
  if (auto dir = path.Dir()) {
    for (int attempt = 0; attempt < 2 && !PathExists(*dir); ++attempt) {
      // Download folders are the user's own: the usual 0777 before the mask.
      Error e = MkdirAllMode(*dir, 0777);
      if (!e) break;
      if (attempt == 1) return errors::Fail(errors::Wrap(e, "unable to make folder..."));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return CreateTargetFile(path);
}

Error Sync(SyncWriterCloser& file) {
  Error e = file.Sync();
  if (e && errors::ErrnoOf(e) == EOPNOTSUPP) {
    if (fsync(file.Fd()) != 0) return errors::SyscallError("fsync", errno);
    return {};
  }
  return e;
}

// --- Tests ----------------------------------------------------------------------------------

bool PathExists(const LPath& path) {
  const auto t0 = std::chrono::steady_clock::now();
  struct stat st;
  const bool missing = stat(path.c_str(), &st) != 0 && errno == ENOENT;
  const auto took = std::chrono::steady_clock::now() - t0;
  if (took > std::chrono::seconds(1)) {
    log::Printf("WARNING: stat of {} took {}", path, datetime::DurationString(took));
  }
  return !missing;
}

Result<bool> IsEmpty(const LPath& folder) {
  auto entries = files::ReadDir(folder);
  if (!entries) return errors::Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.IsDir() || e.type == S_IFREG) return false;
    struct stat st;
    const LPath p = folder.Join(e.name);
    if (lstat(p.c_str(), &st) != 0) return errors::Fail(errors::PathError("lstat", p.String(), errno));
  }
  return entries->empty();
}

Error EnsureExists(const LPath& folder) {
  struct stat st;
  if (stat(folder.c_str(), &st) != 0 && errno == ENOENT) return MkdirAllMode(folder, 0700);
  return {};
}

std::pair<LPath, Error> FirstExistingParent(const LPath& path) {
  LPath candidate = path.Dir().value_or(path);
  for (;;) {
    struct stat st;
    if (stat(candidate.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return {candidate, errors::PathError("stat", candidate.String(), errno)};
    } else if (S_ISDIR(st.st_mode)) {
      return {candidate, {}};
    }
    auto up = candidate.Dir();
    if (!up || up->String() == candidate.String()) {
      return {candidate, errors::Errorf("could not find any existing parent: {}", candidate)};
    }
    candidate = *up;
  }
}

Error CanWriteToPath(const LPath& path) {
  auto [parent, err] = FirstExistingParent(path);
  if (err) {
    if (files::IsPermissionDeniedError(err)) return coded::Error(412);
    return err;
  }
  if (!PathIsWritable(parent)) return coded::Error(412);
  return {};
}

bool PathIsWritable(const LPath& path) { return access(path.c_str(), W_OK) == 0; }

// --- Free space -----------------------------------------------------------------------------

Result<std::int64_t> GetFreeSpaceForPath(const LPath& path) {
  struct statfs st;
  if (statfs(path.c_str(), &st) != 0) {
    if (errno == EACCES || errno == EPERM) return errors::Fail(coded::Error(412));
    return errors::Fail(errors::PathError("statfs", path.String(), errno));
  }
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_bsize);
}

FreeSpace GetFreeSpaceForPathWithBuffer(const LPath& path) {
  FreeSpace out;
  out.free = GetFreeSpaceForPath(path).value_or(-1);
  std::string_view text = path.String();
  if (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  static const LPath mnt = localpath::NewFromAbsolute("/mnt");
  out.reserve = (text == "/mnt" || mnt.IsParentOf(path)) ? 0 : FreeSpaceBuffer;
  return out;
}

Error NewNotEnoughSpaceError(std::int64_t files, std::int64_t bytes, std::int64_t free) {
  const std::int64_t required = bytes + FreeSpaceBuffer;
  return coded::Errorf(401, "Cannot download {} files. Required space {} < free space {}", files, required, free);
}

}  // namespace qorsa::fsutil

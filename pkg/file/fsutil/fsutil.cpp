/*
 * Replaces files by writing a temporary file beside the target, flushing it, renaming it over the
 * target and flushing the folder. WriteData adds dated ".bak" copies around the write, and
 * ReadData falls back to them, newest first, when the file cannot be read or parsed.
 * ChangedContentWriter builds on the piecewise replace and leaves a file alone when it already
 * holds the wanted content. The rest copies files with mode and times, creates target files and
 * answers questions about existence, write permission and free space. Disk access goes through the
 * fsenv::Env the caller passes.
 */
#include "pkg/file/fsutil/fsutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>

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

// The function is copied under the lock and called outside it, so a reporter may call
// SetErrorReporter itself without a deadlock and a slow one holds nobody up.
void Report(const Error& err) {
  std::function<void(const Error&)> fn;
  {
    std::lock_guard g(ReporterMutex());
    fn = Reporter();
  }
  if (fn) fn(err);
}

// Extends the name, not the path: settings.dat with "..tmp" becomes settings.dat..tmp in the same
// folder, which keeps the later rename within one file system.
LPath WithSuffix(const LPath& path, std::string_view suffix) {
  return localpath::NewFromAbsolute(path.String() + std::string(suffix));
}

// The folder's entry for a renamed file reaches the disk only with a flush of the folder.
Error SyncParent(fsenv::Env& env, const LPath& path) {
  auto dir = path.Dir();
  if (!dir) return {};
  return env.SyncDir(*dir);
}

// replaced turns true with the rename, before the folder is flushed. When that flush fails, the
// caller sees an error together with replaced and knows that the old content has to be put back.
Error WriteThroughTmp(fsenv::Env& env, const LPath& path, std::string_view bytes, bool& replaced) {
  const std::string sum = md5::Checksum(bytes);
  const LPath tmp = WithSuffix(path, "..tmp");
  if (Error e = fsenv::WriteSynced(env, tmp, bytes, 0600)) return errors::Wrap(e, "writing tmp file");
  if (auto got = ChecksumFile(env, tmp); !got || *got != sum) return errors::New("Wrote the wrong checksum");
  // rename(2) replaces the old file in one step: there is no moment without a file.
  if (Error e = env.Rename(tmp, path)) return e;
  replaced = true;
  return SyncParent(env, path);
}

class FileWriter final : public SyncWriterCloser {
 public:
  explicit FileWriter(std::unique_ptr<fsenv::WritableFile> f) : f_(std::move(f)) {}
  Result<std::size_t> Write(std::string_view bytes) override {
    if (Error e = f_->Append(bytes)) return errors::Fail(e);
    return bytes.size();
  }
  Error Sync() override { return f_->Sync(); }
  Error Close() override { return f_->Close(); }

 private:
  std::unique_ptr<fsenv::WritableFile> f_;
};

}  // namespace

Result<std::string> ChecksumFile(fsenv::Env& env, const LPath& path) {
  auto f = env.Open(path, /*noFollow=*/true);
  if (!f) return errors::Fail(f.error());
  md5::Hash h;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = (*f)->Read(buf);
    if (!n) {
      (void)(*f)->Close();
      return errors::Fail(n.error());
    }
    if (*n == 0) break;
    h.Update(std::string_view(buf.data(), *n));
  }
  (void)(*f)->Close();
  return h.HexSum();
}

namespace internal {

namespace {

// Visits a folder before its entries. SkipDir returned for a folder leaves out its content and
// counts as success; SkipAll and real errors are passed up unchanged.
Error WalkDir(fsenv::Env& env, const LPath& path, const files::DirEntry& d, const files::WalkFunc& visit) {
  if (Error err = visit(path, &d, Error()); err || !d.IsDir()) {
    if (err.SameAs(files::SkipDir()) && d.IsDir()) return Error();
    return err;
  }
  auto entries = env.ReadDir(path);
  if (!entries) {
    // A folder that cannot be read is visited a second time, now with the error; if visit returns
    // none, the walk goes on.
    if (Error err = visit(path, &d, entries.error())) {
      if (err.SameAs(files::SkipDir())) return Error();
      return err;
    }
    return Error();
  }
  for (const files::DirEntry& child : *entries) {
    if (Error err = WalkDir(env, path.Join(child.name), child, visit)) {
      // A subfolder has already turned its own SkipDir into success, so this one comes from an
      // entry that is no folder: the remaining entries here are left out and the walk goes on
      // above.
      if (err.SameAs(files::SkipDir())) break;
      return err;
    }
  }
  return Error();
}

}  // namespace

Error Walk(fsenv::Env& env, const LPath& root, const files::WalkFunc& visit) {
  Error err;
  // Lstat does not follow a link, so a root that is a symbolic link is visited as a single entry.
  // If it fails, visit gets a null entry with the error.
  if (auto st = env.Lstat(root); !st) {
    err = visit(root, nullptr, st.error());
  } else {
    files::DirEntry d{root.Base(), st->IsDir(), static_cast<mode_t>(st->mode & S_IFMT)};
    err = WalkDir(env, root, d, visit);
  }
  if (err.SameAs(files::SkipDir()) || err.SameAs(files::SkipAll())) return Error();
  return err;
}

}  // namespace internal

void SetErrorReporter(std::function<void(const Error&)> report) {
  std::lock_guard g(ReporterMutex());
  Reporter() = std::move(report);
}

// --- Safe writing ---------------------------------------------------------------------------

Error WriteData(const LPath& path, std::string_view bytes, fsenv::Env& env, concurrent::Clock& clock) {
  // With an earlier file: back it up, write, then back up the new content. If the first backup
  // fails, the file has not been touched.
  bool replaced = false;
  if (PathExists(path, env)) {
    auto before = BackupFile(path, env, clock);
    if (!before) return before.error();
    if (Error e = WriteThroughTmp(env, path, bytes, replaced)) {
      // Up to the rename the old file is untouched; after it, put the old content back.
      if (replaced) (void)RestoreBackup(before->first, path, env);
      return e;
    }
  } else if (Error e = WriteThroughTmp(env, path, bytes, replaced)) {
    // There was no file before: a failure leaves none.
    if (replaced) (void)env.Remove(path);
    return e;
  }
  // Within the same second this copy has the name of the one made before the write and takes its
  // place. A failure is just logged, because the new content is already on disk.
  if (auto after = BackupFile(path, env, clock); !after) log::Printf("could not backup file {}", after.error());
  return {};
}

// Tries the file first and then its copies, until parse accepts one. parse may thus run several
// times and must not keep anything from content it refused. The file is not rewritten from a copy.
// Failures to parse go to the reporter, failures to read do not; the last error of either kind is
// returned.
Error ReadData(const LPath& path, const std::function<Error(std::string_view bytes)>& parse, fsenv::Env& env) {
  std::vector<Backup> copies;
  if (auto listed = ListBackups(path, env)) {
    copies = std::move(*listed);
  } else {
    log::Printf("unable to list previous versions of file for path {} {}", path, listed.error());
  }
  // The newest good copy holds the most recent settings.
  std::vector<LPath> candidates{path};
  for (auto it = copies.rbegin(); it != copies.rend(); ++it) candidates.push_back(it->Path);

  Error last;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto bytes = fsenv::ReadFile(env, candidates[i]);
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

Result<std::pair<LPath, std::chrono::system_clock::time_point>> BackupFile(const LPath& path, fsenv::Env& env,
                                                                          concurrent::Clock& clock) {
  const auto t = clock.Now();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  const LPath copy = WithSuffix(path, fmt::format(".{}.bak", secs));
  if (Error e = CopyFileVerifyChecksum(path, copy, env)) return errors::Fail(e);
  if (auto listed = ListBackups(path, env); !listed) {
    log::Printf("unable to purge previous backups {}", listed.error());
  } else {
    // The copy just made stays whatever its time stamp: after the clock went back it sorts
    // first, and it is the one a failed write restores from.
    std::vector<LPath> older;
    for (const auto& b : *listed) {
      if (!b.Path.Equal(copy)) older.push_back(b.Path);
    }
    // Stops one short, so the newest of the others stays beside the fresh copy. With copies 900
    // and 950 and the clock at 1000, 900 is removed and 950 and 1000 remain.
    for (std::size_t i = 0; i + 1 < older.size(); ++i) (void)fsenv::RemoveAll(env, older[i]);
  }
  return std::pair{copy, t};
}

Result<std::vector<Backup>> ListBackups(const LPath& path, fsenv::Env& env) {
  auto dir = path.Dir();
  if (!dir) return errors::Fail(errors::New("Invalid appdata"));
  auto entries = env.ReadDir(*dir);
  if (!entries) return errors::Fail(entries.error());
  // <base>.<seconds>.bak; the "." after base keeps the copies of a longer name (settings.datx)
  // apart from ours.
  const std::string prefix = path.Base() + ".";
  constexpr std::string_view suffix = ".bak";
  std::vector<Backup> out;
  for (const auto& e : *entries) {
    const std::string& n = e.name;
    // Without the length test settings.dat.bak would match both prefix and suffix, with one dot
    // counted twice, and the subtraction below would wrap around.
    if (n.size() < prefix.size() + suffix.size() + 1 || !n.starts_with(prefix) || !n.ends_with(suffix)) continue;
    std::string_view stamp(n.data() + prefix.size(), n.size() - prefix.size() - suffix.size());
    std::string_view digits = stamp;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    long long secs = 0;
    // from_chars reads a minus sign but not a plus sign, so a plus is stepped over. A number too
    // large for long long fails and the file is ignored.
    const char* first = stamp.data() + (stamp[0] == '+' ? 1 : 0);
    auto [ptr, ec] = std::from_chars(first, stamp.data() + stamp.size(), secs);
    if (ec != std::errc() || ptr != stamp.data() + stamp.size()) continue;
    out.push_back(Backup{dir->Join(n), std::chrono::system_clock::time_point(std::chrono::seconds(secs))});
  }
  std::stable_sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.Date < b.Date; });
  return out;
}

Error RestoreBackup(const LPath& copy, const LPath& path, fsenv::Env& env) {
  return CopyFileVerifyChecksum(copy, path, env);
}

Error CopyFileVerifyChecksum(const LPath& source, const LPath& target, fsenv::Env& env) {
  auto want = ChecksumFile(env, source);
  if (!want) return want.error();
  // WriteThroughTmp uses the same name, but WriteData restores a copy only after the rename has
  // freed it.
  const LPath aside = WithSuffix(target, "..tmp");
  bool set_aside = false;
  if (PathExists(target, env)) {
    if (Error e = env.Rename(target, aside)) return e;
    set_aside = true;
  }
  Error result = CopyFile(source, target, env);
  if (!result) {
    auto got = ChecksumFile(env, target);
    if (!got) {
      result = got.error();
    } else if (*got != *want) {
      (void)fsenv::RemoveAll(env, target);
      result = errors::Errorf("Checksum diff after writing copy to [{}] ({} != {})", target, *want, *got);
    }
  }
  if (set_aside) {
    // On failure the rename puts the earlier target back over whatever the copy left; on success
    // the earlier target goes.
    if (result) (void)env.Rename(aside, target);
    else (void)fsenv::RemoveAll(env, aside);
  }
  return result;
}

Error SafeReplaceFile(const LPath& path, std::string_view bytes, fsenv::Env& env) {
  return fsenv::ReplaceFile(env, path, bytes, 0600, ".tmp");
}

Error SafeReplaceFileInPieces(const LPath& path, fsenv::Env& env,
                              const std::function<Error(const PieceSink& sink)>& write) {
  // The steps of fsenv::ReplaceFile, the bytes appended as they come.
  const LPath tmp = WithSuffix(path, ".tmp");
  auto writeTmp = [&]() -> Error {
    // A file or link that an earlier attempt left is never reused.
    if (auto st = env.Lstat(tmp); st && !st->IsDir()) {
      if (Error e = env.Remove(tmp); e && !files::IsNotExist(e)) return e;
    }
    auto f = env.Create(tmp, fsenv::CreateOptions{.perm = 0600, .exclusive = true});
    if (!f) return f.error();
    // The mask of the process can take bits from the mode asked for at creation; this sets exactly
    // 0600.
    Error err = env.Chmod(tmp, 0600);
    if (!err) err = write([&](std::string_view piece) { return (*f)->Append(piece); });
    // Flushed before the rename: otherwise a crash could leave the new name pointing at content
    // that never reached the disk. Close runs even after an error, and the first error is the one
    // returned.
    if (!err) err = (*f)->Sync();
    if (Error c = (*f)->Close(); !err) err = c;
    return err;
  };
  Error err = writeTmp();
  if (!err) err = env.Rename(tmp, path);
  if (err) {
    (void)env.Remove(tmp);
    return err;
  }
  // An error from here means that the new content is in place but may not survive a crash.
  return SyncParent(env, path);
}

namespace {

// Hands the file's content to sink in pieces.
Error CopyPieces(const LPath& source, fsenv::Env& env, const PieceSink& sink) {
  auto in = env.Open(source);
  if (!in) return in.error();
  std::vector<char> buf(256 * 1024);
  Error err;
  for (;;) {
    auto n = (*in)->Read(buf);
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    if ((err = sink(std::string_view(buf.data(), *n)))) break;
  }
  (void)(*in)->Close();
  return err;
}

// Takes a file as unchanged without reading it. A replace by rename normally shows in the inode, a
// rewrite in place in the modification time.
bool SameFile(const fsenv::FileInfo& a, const fsenv::FileInfo& b) {
  return a.size == b.size && a.ino == b.ino && a.dev == b.dev && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec;
}

}  // namespace

Error SafeReplaceFileWithCopy(const LPath& path, const LPath& source, fsenv::Env& env) {
  // Opened first: a source that cannot be read leaves the target alone.
  if (auto in = env.Open(source); !in) {
    return in.error();
  } else {
    (void)(*in)->Close();
  }
  return SafeReplaceFileInPieces(path, env, [&](const PieceSink& sink) { return CopyPieces(source, env, sink); });
}

Result<bool> ChangedContentWriter::Replace(const LPath& path, fsenv::Env& env,
                                           const std::function<Error(const PieceSink& sink)>& write) {
  // write runs once to take the digest and, if the file has to change, a second time to fill it,
  // so it must deliver the same bytes both times. The first run happens before the lock is taken
  // and holds up no other caller.
  md5::Hash h;
  std::int64_t size = 0;
  if (Error e = write([&](std::string_view piece) -> Error {
        h.Update(piece);
        size += std::int64_t(piece.size());
        return {};
      })) {
    return errors::Fail(e);
  }
  const md5::Digest digest = h.Sum();
  std::lock_guard lock(mu_);
  auto it = written_.find(path.String());
  auto now = env.Stat(path);
  if (now && it != written_.end() && SameFile(*now, it->second.info)) {
    if (it->second.digest == digest) return false;
  } else if (now && now->IsRegular() && now->size == size) {
    // Not written here, or changed since (an earlier run's file): its bytes tell.
    md5::Hash there;
    Error read = CopyPieces(path, env, [&](std::string_view piece) -> Error {
      there.Update(piece);
      return {};
    });
    if (!read && there.Sum() == digest) {
      written_[path.String()] = Written{.digest = digest, .info = *now};
      return false;
    }
  }
  // Forgotten before the replace, so that a failure in between leaves no record of content that
  // may be gone.
  if (it != written_.end()) written_.erase(it);
  if (Error e = SafeReplaceFileInPieces(path, env, write)) return errors::Fail(e);
  // Unknown when it cannot be read back: the next content is written whatever it is.
  if (auto info = env.Stat(path)) written_[path.String()] = Written{.digest = digest, .info = *info};
  return true;
}

// A version names the content in advance: if it matches the record and the file on disk is still
// the recorded one, write is not called at all. An empty version turns this shortcut off.
Result<bool> ChangedContentWriter::ReplaceVersion(const LPath& path, fsenv::Env& env, std::string_view version,
                                                  const std::function<Error(const PieceSink& sink)>& write) {
  if (!version.empty()) {
    std::lock_guard lock(mu_);
    auto it = written_.find(path.String());
    if (it != written_.end() && it->second.version == version) {
      if (auto now = env.Stat(path); now && SameFile(*now, it->second.info)) return false;
    }
  }
  // Called without the lock, because Replace takes mu_ itself. The version is then noted also when
  // nothing had to be written, so the next call with it takes the shortcut.
  auto wrote = Replace(path, env, write);
  if (wrote && !version.empty()) {
    std::lock_guard lock(mu_);
    if (auto it = written_.find(path.String()); it != written_.end()) it->second.version = version;
  }
  return wrote;
}

Result<bool> ChangedContentWriter::ReplaceWithCopy(const LPath& path, const LPath& source, fsenv::Env& env) {
  std::string version;
  // Device, inode, size and time of the source make up the version, for example 5:77:3005:1000:0.
  // A source that is missing or not a regular file gets an empty version.
  if (auto from = env.Stat(source); from && from->IsRegular()) {
    version = fmt::format("{}:{}:{}:{}:{}", from->dev, from->ino, from->size, from->mtime.tv_sec, from->mtime.tv_nsec);
  }
  return ReplaceVersion(path, env, version, [&](const PieceSink& sink) { return CopyPieces(source, env, sink); });
}

// --- Copies and creation --------------------------------------------------------------------

Error CopyFile(const LPath& source, const LPath& target, fsenv::Env& env) {
  auto in = env.Open(source);
  if (!in) return errors::Wrap(in.error(), "Open");
  auto out = env.Create(target, fsenv::CreateOptions{.perm = 0600});
  if (!out) return errors::Wrap(out.error(), "Create");
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = (*in)->Read(buf);
    if (!n) return errors::Wrap(n.error(), "Copy");
    if (*n == 0) break;
    if (Error e = (*out)->Append(std::string_view(buf.data(), *n))) return errors::Wrap(e, "Copy");
  }
  if (Error e = (*out)->Sync()) return errors::Wrap(e, "Sync");
  // Asked of the open file and not of its name, so mode and times belong to the very file that was
  // read.
  auto st = (*in)->Stat();
  if (!st) return errors::Wrap(st.error(), "Stat");
  (void)(*in)->Close();
  if (Error e = (*out)->Close()) return errors::Wrap(e, "Close");
  if (Error e = env.Chmod(target, st->mode & 07777)) return errors::Wrap(e, "Chmod");
  if (Error e = env.SetTimes(target, st->mtime, st->mtime)) return errors::Wrap(e, "chtimes");
  return {};
}

Result<std::unique_ptr<SyncWriterCloser>> CreateTargetFile(fsenv::Env& env, const LPath& path) {
  if (auto dir = path.Dir(); dir && !PathExists(*dir, env)) {
    return errors::Fail(errors::Errorf("unable to create localfile: {} - parent does not exist", path));
  }
  // As any program creates a file it is told to: 0666 before the mask, through a link too.
  auto f = env.Create(path, {.perm = 0666, .noFollow = false});
  if (!f) return errors::Fail(errors::Wrapf(f.error(), "unable to create localfile: {}", path));
  return std::unique_ptr<SyncWriterCloser>(new FileWriter(std::move(*f)));
}

Result<std::unique_ptr<SyncWriterCloser>> CreateTargetFileAndPath(fsenv::Env& env, concurrent::Clock& clock,
                                                                  const LPath& path) {
  if (auto dir = path.Dir()) {
    // Checks again before the second try, so a folder made by someone else during the 100 ms pause
    // counts. A second failure is returned; there is at most one pause.
    for (int attempt = 0; attempt < 2 && !PathExists(*dir, env); ++attempt) {
      // Download folders are the user's own: the usual 0777 before the mask.
      Error e = fsenv::MakeDirAll(env, *dir, 0777);
      if (!e) break;
      if (attempt == 1) return errors::Fail(errors::Wrap(e, "unable to make folder..."));
      clock.Sleep(std::chrono::milliseconds(100));
    }
  }
  return CreateTargetFile(env, path);
}

Error Sync(SyncWriterCloser& file) { return file.Sync(); }

// --- Tests ----------------------------------------------------------------------------------

bool PathExists(const LPath& path, fsenv::Env& env) {
  const auto t0 = std::chrono::steady_clock::now();
  auto st = env.Stat(path);
  // Only ENOENT counts as missing. With another error, such as EACCES, the path is taken to exist,
  // so a caller does not treat a file it cannot see as absent.
  const bool missing = !st && errors::ErrnoOf(st.error()) == ENOENT;
  const auto took = std::chrono::steady_clock::now() - t0;
  if (took > std::chrono::seconds(1)) {
    log::Printf("WARNING: stat of {} took {}", path, datetime::DurationString(took));
  }
  return !missing;
}

Result<bool> IsEmpty(const LPath& folder, fsenv::Env& env) {
  auto entries = env.ReadDir(folder);
  if (!entries) return errors::Fail(entries.error());
  for (const auto& e : *entries) {
    // A folder or regular file settles it. Other kinds, such as links, get an Lstat so that its
    // failure is reported, and they too make the folder count as not empty.
    if (e.IsDir() || e.type == S_IFREG) return false;
    if (auto st = env.Lstat(folder.Join(e.name)); !st) return errors::Fail(st.error());
  }
  return entries->empty();
}

Error EnsureExists(const LPath& folder, fsenv::Env& env) {
  if (auto st = env.Stat(folder); !st && errors::ErrnoOf(st.error()) == ENOENT) {
    return fsenv::MakeDirAll(env, folder, 0700);
  }
  return {};
}

// Climbs from the parent of path. For /data/x/y/file with just /data present, y and x give ENOENT
// and /data is returned. A candidate that is no folder also leads one level up.
std::pair<LPath, Error> FirstExistingParent(const LPath& path, fsenv::Env& env) {
  LPath candidate = path.Dir().value_or(path);
  for (;;) {
    if (auto st = env.Stat(candidate); !st) {
      int code = errors::ErrnoOf(st.error());
      if (code != ENOENT && code != ENOTDIR) return {candidate, st.error()};
    } else if (st->IsDir()) {
      return {candidate, {}};
    }
    auto up = candidate.Dir();
    if (!up || up->String() == candidate.String()) {
      return {candidate, errors::Errorf("could not find any existing parent: {}", candidate)};
    }
    candidate = *up;
  }
}

Error CanWriteToPath(fsenv::Env& env, const LPath& path) {
  auto [parent, err] = FirstExistingParent(path, env);
  if (err) {
    if (files::IsPermissionDeniedError(err)) return coded::Error(412);
    return err;
  }
  if (!PathIsWritable(env, parent)) return coded::Error(412);
  return {};
}

bool PathIsWritable(fsenv::Env& env, const LPath& path) { return !env.Access(path, W_OK); }

// --- Free space -----------------------------------------------------------------------------

Result<std::int64_t> GetFreeSpaceForPath(fsenv::Env& env, const LPath& path) {
  auto st = env.StatFs(path);
  if (!st) {
    int code = errors::ErrnoOf(st.error());
    if (code == EACCES || code == EPERM) return errors::Fail(coded::Error(412));
    return errors::Fail(st.error());
  }
  return st->available;
}

FreeSpace GetFreeSpaceForPathWithBuffer(fsenv::Env& env, const LPath& path) {
  FreeSpace out;
  // -1 stands for a failed query; the reason is dropped here and can be had from
  // GetFreeSpaceForPath.
  out.free = GetFreeSpaceForPath(env, path).value_or(-1);
  std::string_view text = path.String();
  if (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  static const LPath mnt = localpath::NewFromAbsolute("/mnt");
  out.reserve = (text == "/mnt" || mnt.IsParentOf(path)) ? 0 : FreeSpaceBuffer;
  return out;
}

Error NewNotEnoughSpaceError(std::int64_t files, std::int64_t bytes, std::int64_t free) {
  // The reserve is part of the required amount, so the message names more than the bare size of
  // the files.
  const std::int64_t required = bytes + FreeSpaceBuffer;
  return coded::Errorf(401, "Cannot download {} files. Required space {} < free space {}", files, required, free);
}

}  // namespace qorsa::fsutil

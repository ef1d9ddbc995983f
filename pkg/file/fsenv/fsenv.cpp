#include "pkg/file/fsenv/fsenv.h"

#include <dirent.h>
#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace qorsa::fsenv {
namespace {

// Filled by position, so the order must follow FileInfo's fields. Swapping two of the same type,
// such as the two times, would still compile.
FileInfo InfoOf(const struct stat& st) {
  return FileInfo{st.st_mode, static_cast<std::int64_t>(st.st_size), st.st_mtim, st.st_dev, st.st_ino, st.st_ctim};
}

class PosixReadable final : public ReadableFile {
 public:
  explicit PosixReadable(files::File f) : f_(std::move(f)) {}
  Result<std::size_t> Read(std::span<char> buf) override { return f_.Read(buf); }
  Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
    // pread leaves the file's own position alone, so ReadAt does not disturb Read. It may give
    // fewer bytes than asked, and 0 at the end of the file; only a call broken off by a signal is
    // repeated.
    for (;;) {
      ssize_t n = ::pread(f_.Fd(), buf.data(), buf.size(), offset);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return errors::Fail(errors::PathError("read", f_.Name(), errno));
    }
  }
  Result<FileInfo> Stat() override {
    auto st = f_.Stat();
    if (!st) return errors::Fail(st.error());
    return InfoOf(*st);
  }
  Error Close() override { return f_.Close(); }

 private:
  files::File f_;
};

class PosixWritable final : public WritableFile {
 public:
  explicit PosixWritable(files::File f) : f_(std::move(f)) {}
  Error Append(std::string_view data) override {
    auto n = f_.Write(data);
    return n ? Error() : n.error();
  }
  Error Sync() override { return f_.Sync(); }
  Error Close() override { return f_.Close(); }
  Error StartWriteback(std::int64_t offset, std::int64_t length) override {
    // Only starts writing the range's dirty pages and does not wait for them to finish.
    return SyncRange(offset, length, SYNC_FILE_RANGE_WRITE);
  }
  Error WaitWriteback(std::int64_t offset, std::int64_t length) override {
    // Waits for pages already on their way, starts those dirtied since, then waits for these too.
    // File metadata and the drive's cache are not flushed, so this does not replace Sync.
    return SyncRange(offset, length, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }

 private:
  Error SyncRange(std::int64_t offset, std::int64_t length, unsigned flags) {
    for (;;) {
      if (::sync_file_range(f_.Fd(), offset, length, flags) == 0) return {};
      if (errno == EINTR) continue;
      // Not a file with pages to write back (a pipe, a file system without them).
      if (errno == ESPIPE || errno == EINVAL || errno == ENOSYS) return {};
      return errors::PathError("sync_file_range", f_.Name(), errno);
    }
  }

  files::File f_;
};

// 0 stands for a type the file system did not give (DT_UNKNOWN) or one not listed here; PosixList
// then looks the entry up itself.
mode_t TypeFromDType(unsigned char t) {
  switch (t) {
    case DT_REG: return S_IFREG;
    case DT_DIR: return S_IFDIR;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
  }
}

struct PosixEntry {
  std::string name;
  mode_t type = 0;
  std::optional<FileInfo> info;  // known already when the listing had to ask
};

// One open folder: readdir with its entry types, fstatat relative to it.
class PosixListing final : public Listing {
 public:
  // Takes over fd, which the destructor closes; the caller must not close it.
  PosixListing(int fd, std::string dir, std::vector<PosixEntry> entries)
      : fd_(fd), dir_(std::move(dir)), entries_(std::move(entries)) {}
  ~PosixListing() override { ::close(fd_); }
  std::size_t Size() const override { return entries_.size(); }
  const std::string& Name(std::size_t i) const override { return entries_[i].name; }
  mode_t Type(std::size_t i) const override { return entries_[i].type; }
  Result<FileInfo> Info(std::size_t i) override {
    auto& e = entries_[i];
    // This answer dates from the time of the listing. Entries without it are asked afresh on each
    // call, so one removed in the meantime gives ENOENT here.
    if (e.info) return *e.info;
    struct stat st;
    // Looks the name up relative to the open folder, so it still finds the entry when the folder
    // has been renamed since. A symbolic link is described itself, not its target.
    if (::fstatat(fd_, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errors::Fail(errors::PathError("lstat", dir_ + "/" + e.name, errno));
    }
    return InfoOf(st);
  }

 private:
  int fd_;
  std::string dir_;
  std::vector<PosixEntry> entries_;
};

Result<std::unique_ptr<Listing>> PosixList(const LPath& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::PathError("open", dir.String(), errno));
  // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate is spent
  // on that, while fd stays open for fstatat here and in the listing.
  int listfd = ::dup(fd);
  if (listfd < 0) {
    // errno is saved first because the close below may overwrite it.
    int code = errno;
    ::close(fd);
    return errors::Fail(errors::PathError("open", dir.String(), code));
  }
  DIR* d = ::fdopendir(listfd);
  if (!d) {
    int code = errno;
    ::close(listfd);
    ::close(fd);
    return errors::Fail(errors::PathError("open", dir.String(), code));
  }
  std::vector<PosixEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it has
    // to be cleared before each call.
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (!de) {
      if (errno != 0) {
        int code = errno;
        ::closedir(d);
        ::close(fd);
        return errors::Fail(errors::PathError("readdirent", dir.String(), code));
      }
      break;
    }
    const char* n = de->d_name;
    // Skips exactly "." and ".."; names such as ".a" or "..b" stay.
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    entries.push_back(PosixEntry{n, TypeFromDType(de->d_type), std::nullopt});
  }
  ::closedir(d);
  for (auto& e : entries) {
    if (e.type != 0) continue;
    // The file system gives no type: this entry needs its own look.
    struct stat st;
    // When the lookup fails the entry stays in the list with type 0 and no info, and a later Info
    // call asks again and reports the error.
    if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      e.info = InfoOf(st);
      e.type = st.st_mode & S_IFMT;
    }
  }
  // readdir gives no fixed order; sorting by name makes the index order repeatable.
  std::sort(entries.begin(), entries.end(), [](const PosixEntry& a, const PosixEntry& b) { return a.name < b.name; });
  std::string base = dir.String();
  if (base.size() > 1 && base.back() == '/') base.pop_back();
  return std::unique_ptr<Listing>(new PosixListing(fd, std::move(base), std::move(entries)));
}

// Where the kernel or the file system has no no-replace flag.
Error RenameNoReplaceByHand(const LPath& from, const LPath& to) {
  // lstat, so that a symbolic link is moved as a link and not judged by its target.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errors::LinkError("rename", from.String(), to.String(), errno);
  // Folders cannot be hard-linked, so they go straight to the check below.
  if (!S_ISDIR(st.st_mode)) {
    // link(2) refuses an existing name itself, so no other writer can slip in between.
    if (::link(from.c_str(), to.c_str()) == 0) {
      // For a moment the file has both names. If the old one cannot be removed, the new one is
      // taken back, so a failed rename does not leave two.
      if (::unlink(from.c_str()) == 0) return {};
      int code = errno;
      (void)::unlink(to.c_str());
      return errors::LinkError("rename", from.String(), to.String(), code);
    }
    // These codes mean that a link cannot be made here, or that the file has too many already. Any
    // other, such as EEXIST for a taken name, is the result.
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) {
      return errors::LinkError("rename", from.String(), to.String(), errno);
    }
    // A file system without hard links: check, then rename.
  }
  struct stat target {};
  if (::lstat(to.c_str(), &target) == 0) return errors::LinkError("rename", from.String(), to.String(), EEXIST);
  // Only ENOENT shows that the name is free; after any other failure nothing is known about the
  // target, so nothing is renamed.
  if (errno != ENOENT) return errors::LinkError("rename", from.String(), to.String(), errno);
  return files::Rename(from, to);
}

std::string Unescape(std::string_view s) {
  // mountinfo writes a blank, tab, new line and backslash in a field as \ooo.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    // A backslash without three octal digits after it is copied as it stands. For "\040" the sum
    // is 0 * 64 + 4 * 8 + 0 = 32, a blank; i moves on by 3 here and by 1 in the loop.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out += static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

class PosixEnv final : public Env {
 public:
  Result<std::unique_ptr<ReadableFile>> Open(const LPath& path, bool noFollow) override {
    // O_NOFOLLOW refuses a symbolic link only as the last part of the path; links in the folders
    // above are still followed.
    auto f = files::OpenFile(path, O_RDONLY | (noFollow ? O_NOFOLLOW : 0), 0);
    if (!f) return errors::Fail(f.error());
    return std::make_unique<PosixReadable>(std::move(*f));
  }

  Result<std::unique_ptr<WritableFile>> Create(const LPath& path, const CreateOptions& o) override {
    int flags = O_WRONLY | O_CREAT;
    // Without append an existing file loses its content right at the open, before anything is
    // written.
    flags |= o.append ? O_APPEND : O_TRUNC;
    // Together with O_CREAT this fails with EEXIST when the name is taken, even by a link that
    // points nowhere.
    if (o.exclusive) flags |= O_EXCL;
    if (o.noFollow) flags |= O_NOFOLLOW;
    auto f = files::OpenFile(path, flags, o.perm);
    if (!f) return errors::Fail(f.error());
    return std::make_unique<PosixWritable>(std::move(*f));
  }

  Error Rename(const LPath& from, const LPath& to) override { return files::Rename(from, to); }

  Error RenameNoReplace(const LPath& from, const LPath& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // ENOSYS comes from a kernel without the call, EINVAL from a file system without the flag.
    // Other codes, EEXIST among them, are real answers and must not lead to a second try.
    if (errno != EINVAL && errno != ENOSYS) return errors::LinkError("rename", from.String(), to.String(), errno);
    return RenameNoReplaceByHand(from, to);
  }

  Error Remove(const LPath& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    int code = errno;
    // unlink on a folder gives EISDIR on Linux and EPERM elsewhere, so both lead to rmdir. If that
    // says ENOTDIR the path was no folder and unlink's own error stands; otherwise rmdir's counts,
    // such as ENOTEMPTY.
    if (code == EISDIR || code == EPERM) {
      if (::rmdir(path.c_str()) == 0) return {};
      if (errno != ENOTDIR) code = errno;
    }
    return errors::PathError("remove", path.String(), code);
  }

  Error MakeDir(const LPath& path, mode_t perm) override {
    if (::mkdir(path.c_str(), perm) != 0) return errors::PathError("mkdir", path.String(), errno);
    return {};
  }

  Error SyncDir(const LPath& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errors::PathError("open", path.String(), errno);
    int rc = ::fsync(fd);
    // Saved before the close can change it; it has a meaning only when rc is not 0.
    int code = errno;
    ::close(fd);
    // Some file systems cannot sync a folder; their entries are as durable as they get.
    if (rc != 0 && code != EINVAL && code != EOPNOTSUPP) return errors::PathError("fsync", path.String(), code);
    return {};
  }

  Result<std::vector<DirEntry>> ReadDir(const LPath& path) override { return files::ReadDir(path); }
  Result<std::unique_ptr<Listing>> List(const LPath& path) override { return PosixList(path); }

  Result<FileInfo> Stat(const LPath& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errors::Fail(errors::PathError("stat", path.String(), errno));
    return InfoOf(st);
  }

  Result<FileInfo> Lstat(const LPath& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errors::Fail(errors::PathError("lstat", path.String(), errno));
    return InfoOf(st);
  }

  Error Chmod(const LPath& path, mode_t perm) override {
    if (::chmod(path.c_str(), perm) != 0) return errors::PathError("chmod", path.String(), errno);
    return {};
  }

  Error SetTimes(const LPath& path, timespec atime, timespec mtime) override {
    timespec times[2] = {atime, mtime};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return errors::PathError("chtimes", path.String(), errno);
    return {};
  }

  Result<SpaceInfo> StatFs(const LPath& path) override {
    struct statfs st {};
    if (::statfs(path.c_str(), &st) != 0) return errors::Fail(errors::PathError("statfs", path.String(), errno));
    const auto bs = static_cast<std::int64_t>(st.f_bsize);
    SpaceInfo out;
    out.total = static_cast<std::int64_t>(st.f_blocks) * bs;
    // f_bfree includes the blocks reserved for the superuser, f_bavail leaves them out, so
    // available can be smaller than free.
    out.free = static_cast<std::int64_t>(st.f_bfree) * bs;
    out.available = static_cast<std::int64_t>(st.f_bavail) * bs;
    out.type = static_cast<std::uint64_t>(st.f_type);
    // The two halves of the id are joined with a dot, so that 1 and 23 stay distinct from 12 and
    // 3.
    out.fsid = std::to_string(st.f_fsid.__val[0]) + "." + std::to_string(st.f_fsid.__val[1]);
    return out;
  }

  Result<MountInfo> Mount(const LPath& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errors::Fail(errors::PathError("stat", path.String(), errno));
    // stat followed symbolic links, so the path has to be resolved as well; otherwise the device
    // number and the path could belong to different mounts.
    auto resolved = RealPath(path);
    if (!resolved) return errors::Fail(resolved.error());
    const LPath table = localpath::NewFromAbsolute("/proc/self/mountinfo");
    auto text = ReadFile(*this, table);
    if (!text) return errors::Fail(text.error());
    auto m = FindMount(*text, *resolved, st.st_dev);
    if (!m) return errors::Fail(errors::PathError("mount", path.String(), ENOENT));
    return m;
  }

  Result<LPath> RealPath(const LPath& path) override {
    // With a null buffer realpath allocates the result itself, which is why it is freed below.
    // Every part of the path must exist.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return errors::Fail(errors::PathError("realpath", path.String(), errno));
    LPath resolved = localpath::NewFromAbsolute(real);
    ::free(real);
    return resolved;
  }

  Error Access(const LPath& path, int mode) override {
    if (::access(path.c_str(), mode) != 0) return errors::PathError("access", path.String(), errno);
    return {};
  }
  Result<std::unique_ptr<kv::DB>> OpenStore(const LPath& path, const kv::Options& options) override {
    return kv::DB::Open(path.String(), options);
  }
  Result<std::unique_ptr<sqlite::DB>> OpenSqlStore(const LPath& path, const sqlite::Options& options) override {
    return sqlite::DB::Open(path.String(), options);
  }
};

}  // namespace

Env& Default() {
  // Never destroyed: threads that outlive main's return (a log file's cleanup, say) may still
  // reach the disk while other statics are torn down.
  static PosixEnv* env = new PosixEnv;
  return *env;
}

timespec ToTimespec(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = ns / 1'000'000'000;
  ts.tv_nsec = ns % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest, while tv_nsec must
  // lie in 0 to 999,999,999. For -1 ns the parts are 0 and 0 - 1, which become -1 s and
  // 999,999,999 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    ts.tv_sec -= 1;
  }
  return ts;
}

Result<std::string> ReadFile(Env& env, const LPath& path, bool noFollow) {
  auto f = env.Open(path, noFollow);
  if (!f) return errors::Fail(f.error());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = (*f)->Read(buf);
    if (!n) return errors::Fail(n.error());
    // Only a count of 0 is the end; a short read just goes round again. The size is not asked
    // beforehand, so files under /proc, which report size 0, are read whole too.
    if (*n == 0) break;
    out.append(buf, *n);
  }
  (void)(*f)->Close();
  return out;
}

// Overwrites in place and does not sync, so a crash can leave the file empty or partly written;
// ReplaceFile is the durable way. The file is closed even when the write failed, and the write's
// error goes first.
Error WriteFile(Env& env, const LPath& path, std::string_view bytes, mode_t perm) {
  auto f = env.Create(path, CreateOptions{.perm = perm});
  if (!f) return f.error();
  Error written = (*f)->Append(bytes);
  Error closed = (*f)->Close();
  return written ? written : closed;
}

Result<bool> Exists(Env& env, const LPath& path) {
  // Lstat, so a symbolic link that points nowhere counts as existing. An error other than "not
  // there" is passed on, since it leaves the question open.
  auto st = env.Lstat(path);
  if (st) return true;
  if (files::IsNotExist(st.error())) return false;
  return errors::Fail(st.error());
}

Error MakeDirAll(Env& env, const LPath& path, mode_t perm) {
  // Stat follows links, so a symbolic link to a folder is accepted as one.
  auto st = env.Stat(path);
  if (st) {
    if (st->IsDir()) return {};
    return errors::PathError("mkdir", path.String(), ENOTDIR);
  }
  if (!files::IsNotExist(st.error())) return st.error();
  // Goes up until a folder exists, then creates on the way back down. With only /a there, a call
  // for /a/b/c asks about c, b and a, then makes b and c. Comparing the parent with the path
  // itself ends the climb at a root that is its own parent. Folders already made stay when a later
  // one fails.
  if (auto parent = path.Dir(); parent && !(*parent == path)) {
    if (Error e = MakeDirAll(env, *parent, perm)) return e;
  }
  Error made = env.MakeDir(path, perm);
  // Another task may have made it in the meantime.
  if (made && errors::ErrnoOf(made) == EEXIST) {
    auto again = env.Stat(path);
    if (again && again->IsDir()) return {};
  }
  return made;
}

Result<std::vector<EntryInfo>> ListInfo(Env& env, const LPath& path) {
  auto l = env.List(path);
  if (!l) return errors::Fail(l.error());
  std::vector<EntryInfo> out;
  out.reserve((*l)->Size());
  for (std::size_t i = 0; i < (*l)->Size(); ++i) {
    auto info = (*l)->Info(i);
    if (!info) {
      // The entry went away between the listing and this look. It is left out, so the result can
      // be shorter than Size().
      if (files::IsNotExist(info.error())) continue;
      return errors::Fail(info.error());
    }
    out.push_back(EntryInfo{(*l)->Name(i), *info});
  }
  return out;
}

namespace {

// Nothing at the path: it is not there, or one of its folders is not a folder.
bool Missing(const Error& err) {
  int code = errors::ErrnoOf(err);
  return code == ENOENT || code == ENOTDIR;
}

// Removes the contents before the folder, since a folder must be empty to go. st has to come from
// a lookup that does not follow links: a link to a folder is then removed itself and its target
// left alone. The first error stops the walk, and what was removed before it stays removed.
Error RemoveBelow(Env& env, const LPath& path, const FileInfo& st, dev_t dev, int depth) {
  if (st.IsDir()) {
    // An entry on another device than the starting path is a mounted file system; the walk refuses
    // it rather than empty it.
    if (st.dev != dev) return errors::PathError("remove", path.String(), EXDEV);
    // Bounds the recursion and with it the stack. The starting path has depth 0, so a folder at
    // depth kMaxRemoveDepth is refused even when empty.
    if (depth >= kMaxRemoveDepth) return errors::PathError("remove", path.String(), ELOOP);
    auto entries = ListInfo(env, path);
    if (!entries) return Missing(entries.error()) ? Error() : entries.error();
    for (const auto& e : *entries) {
      if (Error err = RemoveBelow(env, path.Join(e.name), e.info, dev, depth + 1)) return err;
    }
  }
  Error e = env.Remove(path);
  // Something else may have removed it first, which is the wanted outcome, so that counts as
  // success.
  return e && Missing(e) ? Error() : e;
}

}  // namespace

Error RemoveAll(Env& env, const LPath& path) {
  auto st = env.Lstat(path);
  // A path that is not there counts as removed, so a repeated call succeeds.
  if (!st) return Missing(st.error()) ? Error() : st.error();
  return RemoveBelow(env, path, *st, st->dev, 0);
}

Error WriteSynced(Env& env, const LPath& path, std::string_view bytes, mode_t perm) {
  // Whatever file or link an earlier attempt left there is never reused; a folder stays and
  // makes the write fail.
  if (auto st = env.Lstat(path); st && !st->IsDir()) {
    if (Error e = env.Remove(path); e && !files::IsNotExist(e)) return e;
  }
  // exclusive makes this fail if the name was taken again after the removal above, so the bytes go
  // only into a file created here.
  auto f = env.Create(path, CreateOptions{.perm = perm, .exclusive = true});
  if (!f) return f.error();
  // Exactly these bits, whatever the process's mask took away.
  Error err = env.Chmod(path, perm);
  if (!err) err = (*f)->Append(bytes);
  if (!err) err = (*f)->Sync();
  // Close runs whatever failed before, but its error counts only when nothing else did. The folder
  // is not synced here, so the new name is not yet durable; ReplaceFile does that after its
  // rename.
  if (Error c = (*f)->Close(); !err) err = c;
  return err;
}

// Readers see either the old content or the new, never a part. An error from the folder sync at
// the end comes after the rename, so the new content can be in place even though an error is
// returned.
Error ReplaceFile(Env& env, const LPath& path, std::string_view bytes, mode_t perm, std::string_view tmpSuffix) {
  // The suffix is added to the full path: "/a/conf" with ".tmp" gives "/a/conf.tmp". It must not
  // contain a slash, so that both names share a folder and the rename stays within one file
  // system.
  const LPath tmp = localpath::NewFromAbsolute(path.String() + std::string(tmpSuffix));
  // The data is on disk before the rename. The other way round, a crash could leave the final name
  // on an empty or partly written file.
  Error err = WriteSynced(env, tmp, bytes, perm);
  // rename(2) replaces the old file in one step: there is no moment without a file.
  if (!err) err = env.Rename(tmp, path);
  // The old file is still in place here. Removing the temporary one is only tidying up, so its
  // result is dropped and the first error returned.
  if (err) {
    (void)env.Remove(tmp);
    return err;
  }
  // The folder's entry for the renamed file reaches the disk only with a flush of the folder.
  if (auto dir = path.Dir()) return env.SyncDir(*dir);
  return {};
}

// Gives nothing for a line that does not fit the format. For "25 1 8:1 / /data rw - ext4 /dev/sda1
// rw" the dash is field 6, so the type is field 7, the source field 8, the mount point field 4 and
// the device 8:1.
std::optional<MountInfo> ParseMountLine(std::string_view line) {
  // id parent major:minor root point options [optional fields...] - type source super-options
  std::vector<std::string_view> f;
  while (!line.empty()) {
    auto sp = line.find(' ');
    std::string_view field = line.substr(0, sp);
    if (!field.empty()) f.push_back(field);
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
  }
  if (f.size() < 7) return std::nullopt;
  // The first six fields are fixed and any number of optional ones may follow, so the separator is
  // searched for from field 6 on. If there is none, dash ends at f.size() and the check below
  // refuses the line.
  std::size_t dash = 6;
  while (dash < f.size() && f[dash] != "-") ++dash;
  if (dash + 2 >= f.size()) return std::nullopt;
  MountInfo m;
  auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), m.id);
  // from_chars stops at the first character that is no digit without calling it an error, so the
  // end must be compared as well; "25x" is refused.
  if (ec != std::errc() || p != f[0].data() + f[0].size()) return std::nullopt;
  auto colon = f[2].find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned maj = 0, min = 0;
  auto a = std::from_chars(f[2].data(), f[2].data() + colon, maj);
  auto b = std::from_chars(f[2].data() + colon + 1, f[2].data() + f[2].size(), min);
  if (a.ec != std::errc() || a.ptr != f[2].data() + colon || b.ec != std::errc() ||
      b.ptr != f[2].data() + f[2].size()) {
    return std::nullopt;
  }
  m.dev = makedev(maj, min);
  m.root = Unescape(f[3]);
  m.point = Unescape(f[4]);
  m.type = Unescape(f[dash + 1]);
  m.source = Unescape(f[dash + 2]);
  if (m.point.empty() || m.point[0] != '/') return std::nullopt;
  return m;
}

Result<MountInfo> FindMount(std::string_view mountinfo, const LPath& path, dev_t dev) {
  const std::string& p = path.String();
  // Some file systems (btrfs subvolumes) give their files another device number than their
  // mount's: then the longest mount point above the path stands.
  std::optional<MountInfo> best, any;
  while (!mountinfo.empty()) {
    auto nl = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, nl);
    mountinfo.remove_prefix(nl == std::string_view::npos ? mountinfo.size() : nl + 1);
    auto m = ParseMountLine(line);
    if (!m) continue;
    const std::string& mp = m->point;
    // A plain prefix is not enough: the mount "/mnt/a" covers "/mnt/a" and "/mnt/a/x" but not
    // "/mnt/ab", so a slash must follow. "/" is a case of its own because it already ends in one.
    bool under = mp == "/" || p == mp || (p.size() > mp.size() && p.compare(0, mp.size(), mp) == 0 && p[mp.size()] == '/');
    if (!under) continue;
    // The later of two equal mount points is the one on top.
    if (!any || mp.size() >= any->point.size()) any = m;
    // Must come after the copy into any, since m is moved from here. A mount with the right device
    // wins over a longer one without it, as best is returned before any.
    if (m->dev == dev && (!best || mp.size() >= best->point.size())) best = std::move(m);
  }
  if (best) return *best;
  if (any) return *any;
  return errors::Fail(errors::PathError("mount", p, ENOENT));
}

}  // namespace qorsa::fsenv

#include "pkg/file/fsenv/fsenv.h"

#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace qorsa::fsenv {
namespace {

FileInfo InfoOf(const struct stat& st) {
  return FileInfo{st.st_mode, static_cast<std::int64_t>(st.st_size), st.st_mtim, st.st_dev, st.st_ino, st.st_ctim};
}

class PosixReadable final : public ReadableFile {
 public:
  explicit PosixReadable(files::File f) : f_(std::move(f)) {}
  Result<std::size_t> Read(std::span<char> buf) override { return f_.Read(buf); }
  Result<std::size_t> ReadAt(std::span<char> buf, std::int64_t offset) override {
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
    return SyncRange(offset, length, SYNC_FILE_RANGE_WRITE);
  }
  Error WaitWriteback(std::int64_t offset, std::int64_t length) override {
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

class PosixEnv final : public Env {
 public:
  Result<std::unique_ptr<ReadableFile>> Open(const LPath& path, bool noFollow) override {
    auto f = files::OpenFile(path, O_RDONLY | (noFollow ? O_NOFOLLOW : 0), 0);
    if (!f) return errors::Fail(f.error());
    return std::make_unique<PosixReadable>(std::move(*f));
  }

  Result<std::unique_ptr<WritableFile>> Create(const LPath& path, const CreateOptions& o) override {
    int flags = O_WRONLY | O_CREAT;
    flags |= o.append ? O_APPEND : O_TRUNC;
    if (o.exclusive) flags |= O_EXCL;
    if (o.noFollow) flags |= O_NOFOLLOW;
    auto f = files::OpenFile(path, flags, o.perm);
    if (!f) return errors::Fail(f.error());
    return std::make_unique<PosixWritable>(std::move(*f));
  }

  Error Rename(const LPath& from, const LPath& to) override { return files::Rename(from, to); }

  Error Remove(const LPath& path) override {
    if (::unlink(path.c_str()) == 0) return {};
    int code = errno;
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
    int code = errno;
    ::close(fd);
    // Some file systems cannot sync a folder; their entries are as durable as they get.
    if (rc != 0 && code != EINVAL && code != EOPNOTSUPP) return errors::PathError("fsync", path.String(), code);
    return {};
  }

  Result<std::vector<DirEntry>> ReadDir(const LPath& path) override { return files::ReadDir(path); }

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
};

}  // namespace

Env& Default() {
  static PosixEnv env;
  return env;
}

timespec ToTimespec(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = ns / 1'000'000'000;
  ts.tv_nsec = ns % 1'000'000'000;
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    ts.tv_sec -= 1;
  }
  return ts;
}

Result<std::string> ReadFile(Env& env, const LPath& path) {
  auto f = env.Open(path);
  if (!f) return errors::Fail(f.error());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = (*f)->Read(buf);
    if (!n) return errors::Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  (void)(*f)->Close();
  return out;
}

Error WriteFile(Env& env, const LPath& path, std::string_view bytes, mode_t perm) {
  auto f = env.Create(path, CreateOptions{.perm = perm});
  if (!f) return f.error();
  Error written = (*f)->Append(bytes);
  Error closed = (*f)->Close();
  return written ? written : closed;
}

Result<bool> Exists(Env& env, const LPath& path) {
  auto st = env.Lstat(path);
  if (st) return true;
  if (files::IsNotExist(st.error())) return false;
  return errors::Fail(st.error());
}

Error MakeDirAll(Env& env, const LPath& path, mode_t perm) {
  auto st = env.Stat(path);
  if (st) {
    if (st->IsDir()) return {};
    return errors::PathError("mkdir", path.String(), ENOTDIR);
  }
  if (!files::IsNotExist(st.error())) return st.error();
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

}  // namespace qorsa::fsenv

/*
 * Wraps the POSIX calls for opening, reading, writing, listing and renaming, and sorts the errors
 * that come out of them into kinds. A failed call has its errno captured into an error naming the
 * operation, and the predicates later dig that number out again. Some predicates look at the cause
 * alone and rebuild it through IsSyscallError, while others take the number errors::ErrnoOf
 * reports or, without one, the message text. File owns its descriptor from OpenFile until Close, a
 * move or destruction, whichever comes first.
 */
#include "pkg/path/files/files.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "pkg/strings/strings.h"

namespace qorsa::files {

namespace {

// EACCES and EPERM are not listed because IsPermissionDeniedError has already matched them through
// ErrPermission before it consults this table.
constexpr std::array kPermissionNumbers = {EBUSY, ETXTBSY};
constexpr std::array kBadNetPathNumbers = {ENOTDIR, EHOSTDOWN, ENONET, EHOSTUNREACH, ESTALE};
constexpr std::array<int, 0> kUnwantedSoftwareNumbers = {};
constexpr std::array kWriteProtectNumbers = {EROFS};
constexpr std::array kInvalidFunctionNumbers = {ENOSYS, EOPNOTSUPP, ENOTTY};
constexpr std::array kStorageTimeoutNumbers = {EIO, ETIMEDOUT, ENXIO, ENOMEDIUM};

template <std::size_t N>
bool In(const std::array<int, N>& table, int code) {
  // Zero means that no number was found, so it must not match whatever a table holds.
  return code != 0 && std::find(table.begin(), table.end(), code) != table.end();
}

// The number an errno-like layer holds, or 0.
int NumberOf(const errors::Node* n) {
  if (auto* e = dynamic_cast<const errors::ErrnoNode*>(n)) return e->code();
  if (auto* s = dynamic_cast<const SyscallFileError*>(n)) return s->code();
  return 0;
}

// Turns a failed lookup into 0, which In rejects, so callers need no separate check.
int SyscallNumber(const Error& err) {
  auto [e, ok] = IsSyscallError(err);
  return ok ? NumberOf(e.node()) : 0;
}

std::string LowerMessage(const Error& err) { return strings::ToLower(err.Message()); }

bool IsOsLayer(const errors::Node* n) {
  return dynamic_cast<const errors::PathErrorNode*>(n) || dynamic_cast<const errors::LinkErrorNode*>(n) ||
         dynamic_cast<const errors::SyscallErrorNode*>(n);
}

}  // namespace

// Without a number the caller gets its own error back, so the first value is usable either way.
// For a labelled path error over EIO, the label is stripped, the path layer itself gives 0, and
// its inner layer gives EIO.
std::pair<Error, bool> IsSyscallError(const Error& err) {
  if (!err) return {err, false};
  Error cause = errors::Cause(err);
  int code = NumberOf(cause.node());
  // Just one path layer is opened here. A link or system-call error as the cause yields no number.
  if (code == 0 && dynamic_cast<const errors::PathErrorNode*>(cause.node())) {
    Error inner = cause.node()->Unwrap();
    if (inner) code = NumberOf(inner.node());
  }
  if (code == 0) return {err, false};
  return {Error(std::make_shared<SyscallFileError>(code)), true};
}

bool IsPermissionDeniedError(const Error& err) {
  if (!err) return false;
  Error cause = errors::Cause(err);
  if (errors::Is(cause, errors::ErrPermission())) return true;
  return In(kPermissionNumbers, SyscallNumber(cause));
}

bool IsNotExistsOrBadNetPathError(const Error& err) {
  if (!err) return false;
  Error cause = errors::Cause(err);
  if (errors::Is(cause, errors::ErrNotExist())) return true;
  return In(kBadNetPathNumbers, SyscallNumber(cause));
}

// Strips labels, then at most one operating-system layer, and compares what is left. A path error
// inside another path error therefore does not count, even when ENOENT lies at the bottom.
bool IsNotExist(const Error& err) {
  if (!err) return false;
  Error e = errors::Cause(err);
  if (IsOsLayer(e.node())) {
    e = e.node()->Unwrap();
    if (!e) return false;
  }
  return e.SameAs(errors::ErrNotExist()) || NumberOf(e.node()) == ENOENT;
}

bool IsPotentiallyUnwantedSoftwareError(const Error& err) {
  return err && In(kUnwantedSoftwareNumbers, errors::ErrnoOf(err));
}

bool IsWriteProtectError(const Error& err) { return err && In(kWriteProtectNumbers, errors::ErrnoOf(err)); }

bool IsInvalidFunctionError(const Error& err) {
  return err && In(kInvalidFunctionNumbers, errors::ErrnoOf(err));
}

bool IsStorageTimeoutError(const Error& err) {
  if (!err) return false;
  // A number settles the answer in either direction; the text is consulted only when there is
  // none.
  if (int code = errors::ErrnoOf(err)) return In(kStorageTimeoutNumbers, code);
  return LowerMessage(err).find("input/output error") != std::string::npos && !IsStorageCrcError(err);
}

// Recognised by text alone, so an error with a system number is never a CRC error.
// IsStorageTimeoutError calls this to keep messages that contain both phrases out of its own
// class.
bool IsStorageCrcError(const Error& err) {
  if (!err || errors::ErrnoOf(err) != 0) return false;
  return LowerMessage(err).find("cyclic redundancy check") != std::string::npos;
}

// --- File ----------------------------------------------------------------------------------

File& File::operator=(File&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    name_ = std::move(o.name_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> File::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A signal that arrives before any data is transferred is no failure, so the call is repeated.
    if (errno != EINTR) return errors::Fail(errors::PathError("read", name_, errno));
  }
}

// Reads in pieces of 64 KiB until Read reports 0. On an error the pieces gathered so far are
// discarded.
Result<std::string> File::ReadAll() {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = Read(buf);
    if (!n) return errors::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Result<std::size_t> File::Write(std::string_view data) {
  std::size_t done = 0;
  // write(2) may accept fewer bytes than asked, so each round resumes at the first unwritten byte.
  // Empty data makes no system call and returns 0.
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathError("write", name_, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Error File::Sync() {
  if (::fsync(fd_) != 0) return errors::PathError("sync", name_, errno);
  return Error();
}

Result<struct stat> File::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return errors::Fail(errors::PathError("stat", name_, errno));
  return st;
}

Error File::Close() {
  if (fd_ < 0) return errors::PathError("close", name_, errors::New("file already closed"));
  // The member is cleared before the call, so neither a second Close nor the destructor can close
  // a number the system may have reused. For the same reason EINTR is not retried: Linux has
  // released the descriptor by then.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return errors::PathError("close", name_, errno);
  return Error();
}

// --- operations ----------------------------------------------------------------------------

Result<File> OpenFile(const LPath& path, int flags, mode_t perm) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
    if (fd >= 0) return File(fd, path.String());
    if (errno != EINTR) return errors::Fail(errors::PathError("open", path.String(), errno));
  }
}

Result<File> Open(const LPath& path) {
  auto f = OpenFile(path, O_RDONLY, 0);
  if (f) return f;
  const Error& err = f.error();
  int code = errors::ErrnoOf(err);
  // These three keep the path in their message. Others are cut down to the number's text, so
  // ENOTDIR reads just "not a directory".
  if (code == EACCES || code == EPERM || code == ENOENT) return f;
  auto [se, ok] = IsSyscallError(err);
  return errors::Fail(ok ? se : err);
}

Result<File> Create(const LPath& path) { return OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666); }

Error WriteFile(const LPath& path, std::string_view bytes, mode_t perm) {
  auto f = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, perm);
  if (!f) return f.error();
  auto n = f->Write(bytes);
  // Closed explicitly because some file systems report a failed write only at this point. If both
  // steps fail, the write error is returned, as it came first.
  Error closed = f->Close();
  if (!n) return n.error();
  return closed;
}

Result<std::vector<DirEntry>> ReadDir(const LPath& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::PathError("open", path.String(), errno));
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // Saved first because close may overwrite errno.
    int code = errno;
    ::close(fd);
    return errors::Fail(errors::PathError("fdopendir", path.String(), code));
  }
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // it must be zeroed before each call.
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (!d) {
      int code = errno;
      if (code != 0) {
        ::closedir(dir);
        return errors::Fail(errors::PathError("readdirent", path.String(), code));
      }
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    mode_t type = 0;
    switch (d->d_type) {
      case DT_REG: type = S_IFREG; break;
      case DT_DIR: type = S_IFDIR; break;
      case DT_LNK: type = S_IFLNK; break;
      case DT_FIFO: type = S_IFIFO; break;
      case DT_SOCK: type = S_IFSOCK; break;
      case DT_CHR: type = S_IFCHR; break;
      case DT_BLK: type = S_IFBLK; break;
      // Some file systems do not fill in d_type, so the entry itself is examined without following
      // a link. If that fails, the type stays 0 and the entry is still listed.
      default: {
        struct stat st {};
        if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = st.st_mode & S_IFMT;
      }
    }
    out.push_back(DirEntry{std::string(name), type == S_IFDIR, type});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Error Rename(const LPath& oldpath, const LPath& newpath) {
  if (::rename(oldpath.c_str(), newpath.c_str()) != 0) {
    return errors::LinkError("rename", oldpath.String(), newpath.String(), errno);
  }
  return Error();
}

Result<LPath> ExePath() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return errors::Fail(errors::PathError("readlink", "/proc/self/exe", errno));
    // readlink cuts off silently and adds no terminator. A result that fills the buffer may be
    // incomplete, so 4096 bytes become 8192 and the call is repeated.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  if (buf.empty() || buf.front() != '/') {
    return errors::Fail(errors::Errorf("executable path is not absolute: {}", buf));
  }
  return localpath::NewFromAbsolute(buf);
}

Result<LPath> UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return errors::Fail(errors::New("$HOME is not defined"));
  if (home[0] != '/') return errors::Fail(errors::Errorf("$HOME is not an absolute path: {}", home));
  return localpath::NewFromAbsolute(home);
}

// The static gives every call the same object, so a walk can recognise it by identity.
const Error& SkipDir() {
  static const Error e = errors::NewSentinel("skip this directory");
  return e;
}

const Error& SkipAll() {
  static const Error e = errors::NewSentinel("skip everything and stop the walk");
  return e;
}

}  // namespace qorsa::files

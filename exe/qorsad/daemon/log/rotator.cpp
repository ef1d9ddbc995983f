#include "exe/qorsad/daemon/log/rotator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <vector>

#include <fmt/core.h>

namespace qorsa::daemonlog {
namespace {

constexpr std::string_view kTimeFormat = "2006-01-02T15-04-05.000";

// The rotation time in a backup name, or nullopt when the name is not one.
std::optional<std::chrono::system_clock::time_point> ParseStamp(std::string_view s) {
  if (s.size() != kTimeFormat.size()) return std::nullopt;
  int y, mo, d, h, mi, se, ms;
  std::string t(s);
  char tail;
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &y, &mo, &d, &h, &mi, &se, &ms, &tail) != 7) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  std::time_t secs = timegm(&tm);
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
}

Error Compress(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errors::PathError("open", src, errno);
  struct stat st{};
  fstat(in, &st);
  std::string tmp = dst + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return errors::PathError("open", tmp, e);
  }
  fchmod(out, st.st_mode & 07777);
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return errors::New("gzip: cannot start stream");
  }
  std::vector<char> buf(1 << 16);
  Error err;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errors::PathError("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      err = errors::PathError("write", tmp, EIO);
      break;
    }
  }
  ::close(in);
  if (gzclose(gz) != Z_OK && !err) err = errors::PathError("close", tmp, EIO);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return errors::LinkError("rename", tmp, dst, errno);
  if (::unlink(src.c_str()) != 0) return errors::PathError("remove", src, errno);
  return {};
}

}  // namespace

RotatingFile::RotatingFile(RotatorOptions opts) : opts_(std::move(opts)) {
  if (!opts_.clock) {
    std::fprintf(stderr, "cannot open the log file %s without a clock\n", opts_.path.c_str());
    std::abort();
  }
  const std::string& p = opts_.path.String();
  size_t slash = p.rfind('/');
  dir_ = slash == 0 ? "/" : p.substr(0, slash);
  std::string name = p.substr(slash + 1);
  size_t dot = name.rfind('.');
  base_ = dot == std::string::npos ? name : name.substr(0, dot);
  ext_ = dot == std::string::npos ? "" : name.substr(dot);
  mill_ = std::jthread([this](std::stop_token st) { MillLoop(st); });
  // Old files left uncompressed or beyond the limits by an earlier run.
  std::lock_guard lock(mill_mu_);
  mill_pending_ = true;
  mill_cv_.notify_all();
}

RotatingFile::~RotatingFile() {
  mill_.request_stop();
  mill_cv_.notify_all();
  if (mill_.joinable()) mill_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFile::BackupName(std::chrono::system_clock::time_point t) const {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", base_, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, ext_);
}

Error RotatingFile::OpenExisting() {
  const char* p = opts_.path.c_str();
  int fd = ::open(p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errors::PathError("open", opts_.path.String(), errno);
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return errors::PathError("stat", opts_.path.String(), e);
  }
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

Error RotatingFile::Rotate() {
  struct stat st{};
  mode_t mode = 0600;
  if (fd_ >= 0) {
    if (fstat(fd_, &st) == 0) mode = st.st_mode & 07777;
    ::close(fd_);
    fd_ = -1;
  }
  std::string backup = dir_ + "/" + BackupName(opts_.clock->Now());
  if (::rename(opts_.path.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    return errors::LinkError("rename", opts_.path.String(), backup, errno);
  }
  int fd = ::open(opts_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errors::PathError("open", opts_.path.String(), errno);
  fchmod(fd, mode);
  fd_ = fd;
  size_ = 0;
  std::lock_guard lock(mill_mu_);
  mill_pending_ = true;
  mill_cv_.notify_all();
  return {};
}

Result<size_t> RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    if (Error err = OpenExisting()) return errors::Fail(err);
  }
  // A line longer than the limit still goes into a file of its own rather than being lost.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > opts_.max_size) {
    if (Error err = Rotate()) return errors::Fail(err);
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      size_ += static_cast<int64_t>(done);
      return errors::Fail(errors::PathError("write", opts_.path.String(), e));
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  return done;
}

Error RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return errors::PathError("close", opts_.path.String(), errno);
  return {};
}

Error RotatingFile::Reset() {
  std::lock_guard lock(mu_);
  if (::unlink(opts_.path.c_str()) != 0 && errno != ENOENT) {
    return errors::PathError("remove", opts_.path.String(), errno);
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  size_ = 0;
  return {};
}

void RotatingFile::WaitIdle() {
  std::unique_lock lock(mill_mu_);
  mill_cv_.wait(lock, [&] { return !mill_pending_ && !mill_busy_; });
}

void RotatingFile::MillLoop(std::stop_token st) {
  std::unique_lock lock(mill_mu_);
  while (!st.stop_requested()) {
    mill_cv_.wait(lock, st, [&] { return mill_pending_; });
    if (!mill_pending_) break;
    mill_pending_ = false;
    mill_busy_ = true;
    lock.unlock();
    Mill();
    lock.lock();
    mill_busy_ = false;
    mill_cv_.notify_all();
  }
}

void RotatingFile::Mill() {
  struct Backup {
    std::chrono::system_clock::time_point t;
    std::vector<std::string> files;  // the plain and/or the compressed file
    bool compressed = false;
  };
  std::map<std::string, Backup> backups;  // by stamp
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  const std::string prefix = base_ + "-";
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (!n.starts_with(prefix)) continue;
    bool gz = false;
    std::string_view rest = n.substr(prefix.size());
    if (rest.ends_with(ext_ + ".gz")) {
      gz = true;
      rest.remove_suffix(ext_.size() + 3);
    } else if (rest.ends_with(ext_)) {
      rest.remove_suffix(ext_.size());
    } else {
      continue;
    }
    auto t = ParseStamp(rest);
    if (!t) continue;
    Backup& b = backups[std::string(rest)];
    b.t = *t;
    b.files.emplace_back(n);
    b.compressed = b.compressed || gz;
  }
  ::closedir(d);
  std::vector<Backup*> order;
  for (auto& [_, b] : backups) order.push_back(&b);
  std::sort(order.begin(), order.end(), [](Backup* a, Backup* b) { return a->t > b->t; });
  auto cutoff = opts_.clock->Now() - opts_.max_age;
  for (size_t i = 0; i < order.size(); ++i) {
    Backup* b = order[i];
    bool remove = (opts_.max_backups > 0 && i >= static_cast<size_t>(opts_.max_backups)) ||
                  (opts_.max_age.count() > 0 && b->t < cutoff);
    if (remove) {
      for (const auto& f : b->files) ::unlink((dir_ + "/" + f).c_str());
      continue;
    }
    if (b->compressed) {
      // A compressed copy exists: a plain file beside it is a leftover of an interrupted run.
      for (const auto& f : b->files) {
        if (!f.ends_with(".gz")) ::unlink((dir_ + "/" + f).c_str());
      }
      continue;
    }
    std::string src = dir_ + "/" + b->files.front();
    if (Error err = Compress(src, src + ".gz")) {
      std::fprintf(stderr, "log.compress.err => %s\n", err.Message().c_str());
    }
  }
}

}  // namespace qorsa::daemonlog

/*
 * Appends log bytes to one file and, when a write would pass max_size, renames that file to a name
 * stamped in UTC and starts a fresh one. A rotation only raises mill_pending_; the background
 * thread then lists the folder, deletes copies beyond the count or age limit and gzips the rest,
 * so a write does not wait for compression. mu_ guards file_ and size_, while mill_mu_ guards the
 * two mill flags. No list of copies is held in memory: names built by BackupName are read back by
 * ParseStamp, so the two must change together.
 */
#include "exe/qorsad/daemon/log/rotator.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <vector>

#include <fmt/core.h>

#include "pkg/file/gziputil/gziputil.h"

namespace qorsa::daemonlog {
namespace {

using localpath::LPath;

constexpr std::string_view kTimeFormat = "2006-01-02T15-04-05.000";

// The rotation time in a backup name, or nullopt when the name is not one.
std::optional<std::chrono::system_clock::time_point> ParseStamp(std::string_view s) {
  if (s.size() != kTimeFormat.size()) return std::nullopt;
  int y, mo, d, h, mi, se, ms;
  std::string t(s);
  char tail;
  // The trailing %c must stay unmatched: a result of 8 means that text follows the numbers.
  // "2024-3-04T05-06-07.089x" has the right 23 characters but is refused this way.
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
  // timegm reads the fields as UTC, as gmtime_r wrote them; local time would shift each age by the
  // zone offset.
  std::time_t secs = timegm(&tm);
  return std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
}

// src as dst in gzip, through "<dst>.tmp" renamed into place; src is removed once dst stands.
Error Compress(fsenv::Env& env, const std::string& src, const std::string& dst) {
  const LPath from = localpath::NewFromAbsolute(src);
  auto in = env.Open(from);
  if (!in) return in.error();
  mode_t perm = 0600;
  if (auto st = (*in)->Stat()) perm = st->mode & 07777;
  const std::string tmp = dst + ".tmp";
  const LPath tmpPath = localpath::NewFromAbsolute(tmp);
  // The Chmod after this sets the exact bits, because a creation mode can be narrowed by the umask
  // and a leftover .tmp file would keep its old mode.
  auto out = env.Create(tmpPath, {.perm = perm});
  if (!out) return out.error();
  (void)env.Chmod(tmpPath, perm);
  Error err = gziputil::Compress([&](std::span<char> buf) { return (*in)->Read(buf); },
                                 [&](std::string_view piece) { return (*out)->Append(piece); });
  (void)(*in)->Close();
  // A close can be the first call to report a failed write, so its error counts unless an earlier
  // one is already held.
  if (Error closed = (*out)->Close(); closed && !err) err = closed;
  if (err) {
    (void)env.Remove(tmpPath);
    return err;
  }
  // Rename comes before removal: a stop between the two leaves both files, and Mill then drops the
  // plain one.
  if (Error e = env.Rename(tmpPath, localpath::NewFromAbsolute(dst))) return e;
  return env.Remove(from);
}

}  // namespace

RotatingFile::RotatingFile(RotatorOptions opts) : opts_(std::move(opts)) {
  if (!opts_.clock) {
    std::fprintf(stderr, "cannot open the log file %s without a clock\n", opts_.path.c_str());
    std::abort();
  }
  if (!opts_.env) {
    std::fprintf(stderr, "cannot open the log file %s without a file system\n", opts_.path.c_str());
    std::abort();
  }
  const std::string& p = opts_.path.String();
  size_t slash = p.rfind('/');
  dir_ = slash == 0 ? "/" : p.substr(0, slash);
  std::string name = p.substr(slash + 1);
  // The last dot splits the name: "a.b.log" gives base "a.b" and extension ".log"; without a dot
  // ext_ stays empty.
  size_t dot = name.rfind('.');
  base_ = dot == std::string::npos ? name : name.substr(0, dot);
  ext_ = dot == std::string::npos ? "" : name.substr(dot);
  mill_ = std::jthread([this](std::stop_token st) { MillLoop(st); });
  // Old files left uncompressed or beyond the limits by an earlier run.
  std::lock_guard lock(mill_mu_);
  // Set under the lock, so the new thread sees it whether or not it is already waiting.
  mill_pending_ = true;
  mill_cv_.notify_all();
}

// Mill does not look at the stop token, so a pass under way is finished before the join returns; a
// pass still pending may be left to the next start.
RotatingFile::~RotatingFile() {
  mill_.request_stop();
  mill_cv_.notify_all();
  if (mill_.joinable()) mill_.join();
  if (file_) (void)file_->Close();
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
  // The log's place is the user's to choose, a link to elsewhere included.
  auto f = opts_.env->Create(opts_.path, {.perm = 0600, .append = true, .noFollow = false});
  if (!f) return f.error();
  auto st = opts_.env->Stat(opts_.path);
  if (!st) {
    (void)(*f)->Close();
    return st.error();
  }
  file_ = std::move(*f);
  size_ = st->size;
  return {};
}

Error RotatingFile::Rotate() {
  mode_t mode = 0600;
  if (file_) {
    if (auto st = opts_.env->Stat(opts_.path)) mode = st->mode & 07777;
    (void)file_->Close();
    file_.reset();
  }
  const LPath backup = localpath::NewFromAbsolute(dir_ + "/" + BackupName(opts_.clock->Now()));
  // ENOENT is accepted: the log is already gone and a new one is made. After another error file_
  // stays null, so the next Write reopens the old file, counts its size and tries the rotation
  // again.
  if (Error err = opts_.env->Rename(opts_.path, backup); err && errors::ErrnoOf(err) != ENOENT) return err;
  auto f = opts_.env->Create(opts_.path, {.perm = mode, .append = true, .noFollow = false});
  if (!f) return f.error();
  (void)opts_.env->Chmod(opts_.path, mode);
  file_ = std::move(*f);
  size_ = 0;
  std::lock_guard lock(mill_mu_);
  mill_pending_ = true;
  mill_cv_.notify_all();
  return {};
}

Result<size_t> RotatingFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (!file_) {
    if (Error err = OpenExisting()) return errors::Fail(err);
  }
  // A line longer than the limit still goes into a file of its own rather than being lost.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > opts_.max_size) {
    // With a limit of 20 and 14 bytes held, 14 more make 28 and rotate; 6 more make exactly 20 and
    // still fit.
    if (Error err = Rotate()) return errors::Fail(err);
  }
  if (Error err = file_->Append(data)) return errors::Fail(err);
  size_ += static_cast<int64_t>(data.size());
  return data.size();
}

Error RotatingFile::Close() {
  std::lock_guard lock(mu_);
  if (!file_) return {};
  Error err = file_->Close();
  file_.reset();
  return err;
}

Error RotatingFile::Reset() {
  std::lock_guard lock(mu_);
  if (Error err = opts_.env->Remove(opts_.path); err && errors::ErrnoOf(err) != ENOENT) return err;
  if (file_) {
    (void)file_->Close();
    file_.reset();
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
    // Cleared before Mill runs, so a rotation during the pass raises it again and gets another
    // pass. mill_busy_ is raised under the same lock, so WaitIdle sees no idle gap between the
    // two.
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
  // One entry per stamp, so a plain file and its .gz count as one copy against max_backups.
  std::map<std::string, Backup> backups;  // by stamp
  auto entries = opts_.env->ReadDir(localpath::NewFromAbsolute(dir_));
  if (!entries) return;
  const std::string prefix = base_ + "-";
  for (const fsenv::DirEntry& e : *entries) {
    std::string_view n = e.name;
    if (!n.starts_with(prefix)) continue;
    bool gz = false;
    std::string_view rest = n.substr(prefix.size());
    // Tested before the bare extension, because with an empty ext_ that test matches every name.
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
  std::vector<Backup*> order;
  for (auto& [_, b] : backups) order.push_back(&b);
  std::sort(order.begin(), order.end(), [](Backup* a, Backup* b) { return a->t > b->t; });
  auto cutoff = opts_.clock->Now() - opts_.max_age;
  for (size_t i = 0; i < order.size(); ++i) {
    Backup* b = order[i];
    // A limit of 0 switches its test off. With max_backups at 5 the newest five, indexes 0 to 4,
    // pass the count test.
    bool remove = (opts_.max_backups > 0 && i >= static_cast<size_t>(opts_.max_backups)) ||
                  (opts_.max_age.count() > 0 && b->t < cutoff);
    if (remove) {
      for (const auto& f : b->files) (void)opts_.env->Remove(localpath::NewFromAbsolute(dir_ + "/" + f));
      continue;
    }
    if (b->compressed) {
      // A compressed copy exists: a plain file beside it is a leftover of an interrupted run.
      for (const auto& f : b->files) {
        if (!f.ends_with(".gz")) (void)opts_.env->Remove(localpath::NewFromAbsolute(dir_ + "/" + f));
      }
      continue;
    }
    std::string src = dir_ + "/" + b->files.front();
    if (Error err = Compress(*opts_.env, src, src + ".gz")) {
      std::fprintf(stderr, "log.compress.err => %s\n", err.Message().c_str());
    }
  }
}

}  // namespace qorsa::daemonlog

// The daemon's log file with its live followers.
//
// Followers (the live-log call) each get a bounded queue. A line is copied once and offered to
// every follower without waiting: a follower whose queue is full misses that line (its dropped
// count grows) and stays joined. So a follower that stops reading never slows the logger.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "exe/qorsad/daemon/log/rotator.h"
#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::daemonlog {

inline constexpr size_t kFollowerQueueLines = 1024;

class Follower {
 public:
  enum class Status { kLine, kTimeout, kClosed };

  explicit Follower(size_t capacity) : capacity_(capacity) {}
  // Waits up to timeout for the next line. kClosed once the follower has left and its queue is
  // drained.
  Status Next(std::string& line, std::chrono::nanoseconds timeout);
  // Lines this follower missed because its queue was full.
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  friend class Logger;
  void Offer(const std::shared_ptr<const std::string>& line);
  void Close();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t capacity_;
  bool closed_ = false;
  std::atomic<uint64_t> dropped_{0};
};

struct LoggerOptions {
  RotatorOptions file;
  size_t follower_queue = kFollowerQueueLines;
  // Where the logger's own notices go (standard error by default).
  std::function<void(std::string_view)> diag;
};

class Logger {
 public:
  explicit Logger(LoggerOptions opts);

  // Writes to the file and hands what was written to the followers. After Close every write
  // returns the full length and does nothing.
  Result<size_t> Write(std::string_view data);

  std::shared_ptr<Follower> Join();
  // Removes the follower and closes its queue; a second Leave does nothing.
  void Leave(const std::shared_ptr<Follower>& f);
  size_t Followers() const;

  // Closes the file for good.
  Error Close();
  // Deletes the log file so that the next line starts a new one. When that fails the open file
  // keeps receiving lines and the error is returned.
  Error Clean();

  const localpath::LPath& FilePath() const { return path_; }
  RotatingFile& file() { return *file_; }

 private:
  void Diag(const std::string& s) const;

  LoggerOptions opts_;
  localpath::LPath path_;
  std::unique_ptr<RotatingFile> file_;
  mutable std::mutex mu_;  // serialises Write with Close and Clean, guards followers_
  bool closed_ = false;
  std::vector<std::shared_ptr<Follower>> followers_;
};

// The process's logger on "qorsabackup.log" in the log directory with the standard limits;
// announces itself on standard output.
std::shared_ptr<Logger> NewLogger(const localpath::LPath& path, concurrent::Clock& clock, fsenv::Env& env);

}  // namespace qorsa::daemonlog

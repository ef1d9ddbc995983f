// A log file that rotates by size: the full file is renamed with its rotation time, compressed
// with gzip in the background, and old files beyond the count or age limits are deleted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::daemonlog {

struct RotatorOptions {
  localpath::LPath path;
  // A write that would make the file larger than this starts a new file first.
  int64_t max_size = 100 * 1048576LL;
  int max_backups = 5;
  std::chrono::hours max_age = std::chrono::hours(24 * 60);
  // Names rotated files and ages them; not owned, required.
  concurrent::Clock* clock = nullptr;
  // Holds the file and its rotated copies; not owned, required.
  fsenv::Env* env = nullptr;
};

class RotatingFile {
 public:
  explicit RotatingFile(RotatorOptions opts);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends the bytes, opening the file at the first write (an existing file is appended to, a
  // new one is created 0600). Returns the count written.
  Result<size_t> Write(std::string_view data);
  // Closes the file; the next write opens it again.
  Error Close();
  // Deletes the file so that the next write starts a new one. When deleting fails the file that
  // is open stays open and keeps receiving writes. Rotated files are left alone.
  Error Reset();
  // Waits until compression and clean-up of rotated files have finished (for tests and exit).
  void WaitIdle();

  // "<base>-2006-01-02T15-04-05.000<ext>" in UTC.
  std::string BackupName(std::chrono::system_clock::time_point t) const;

 private:
  Error OpenExisting();
  Error Rotate();
  void Mill();
  void MillLoop(std::stop_token st);

  RotatorOptions opts_;
  std::string dir_, base_, ext_;
  std::mutex mu_;
  std::unique_ptr<fsenv::WritableFile> file_;
  int64_t size_ = 0;

  std::mutex mill_mu_;
  std::condition_variable_any mill_cv_;
  bool mill_pending_ = false;
  bool mill_busy_ = false;
  std::jthread mill_;
};

}  // namespace qorsa::daemonlog

/*
 * Holds the running totals of one folder and the path being scanned, for writers and readers on
 * different threads. The path and the counts have separate locks, so a path change does not wait
 * for a count update. Changes take a lock exclusively and reads share it. Two getters called in
 * turn may show different moments; String reads the three counts under one lock.
 */
#include "exe/qorsad/daemon/backup/counter.h"

#include <fmt/format.h>

namespace qorsa::backup {

bool rootCounter::SetCurrentPath(const relativepath::Path& p) {
  std::unique_lock lock(currentpathmu_);
  // Compared before the old path is overwritten: empty to "a" gives true, "a" to "a/b" gives
  // false.
  bool changed = currentpath_.IsEmpty() != p.IsEmpty();
  currentpath_ = p;
  return changed;
}

relativepath::Path rootCounter::CurrentPath() const {
  std::shared_lock lock(currentpathmu_);
  return currentpath_;
}

void rootCounter::ClearFiles() {
  std::unique_lock lock(countmu_);
  // All three are reset under one lock, so String cannot print a half-cleared state.
  total_ = uploading_ = errors_ = {};
}

void rootCounter::AddFiles(int64_t files, int64_t bytes) {
  std::unique_lock lock(countmu_);
  total_.Files += files;
  total_.Bytes += bytes;
}

void rootCounter::AddUploading(int64_t files, int64_t bytes) {
  std::unique_lock lock(countmu_);
  uploading_.Files += files;
  uploading_.Bytes += bytes;
}

void rootCounter::ClearUploading() {
  std::unique_lock lock(countmu_);
  uploading_ = {};
}

void rootCounter::AddErrors(int64_t files, int64_t bytes) {
  std::unique_lock lock(countmu_);
  errors_.Files += files;
  errors_.Bytes += bytes;
}

void rootCounter::ClearErrors(int64_t files, int64_t bytes) {
  std::unique_lock lock(countmu_);
  // There is no floor at zero: clearing 1 file and 5 bytes from an empty count leaves -1 and -5.
  errors_.Files -= files;
  errors_.Bytes -= bytes;
}

namespace {
measure::Count asCount(const backupmodel::Count& c) { return measure::Count{c.Files, c.Bytes, 0}; }
}  // namespace

measure::Count rootCounter::Files() const {
  std::shared_lock lock(countmu_);
  return asCount(total_);
}

measure::Count rootCounter::Uploading() const {
  std::shared_lock lock(countmu_);
  return asCount(uploading_);
}

measure::Count rootCounter::Errors() const {
  std::shared_lock lock(countmu_);
  return asCount(errors_);
}

std::string rootCounter::String() const {
  std::shared_lock lock(countmu_);
  return fmt::format("uploading[{}] errors[{}] total[{}]", uploading_.String(), errors_.String(), total_.String());
}

}  // namespace qorsa::backup

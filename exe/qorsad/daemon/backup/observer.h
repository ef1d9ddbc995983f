// Backup update hints: what changed about a backed-up folder, announced to every registered
// callback on the task that pushes the hint.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "pkg/concurrent/clock.h"

namespace qorsa::backup {

class Backup;

enum class BackupUpdateHint : int {
  BackupNoHint = 0,
  BackupRemoved = 1,
  BackupDeleting = 2,
  BackupDeleted = 3,
  BackupAdded = 5,
  BackupCountFinished = 6,
  BackupScanQueued = 7,
  BackupScan = 8,
  BackupScanning = 9,
  BackupScanFinished = 10,
  BackupScanError = 11,
  BackupUpload = 12,
  BackupQueueFinished = 13,
  BackupStop = 14,
  BackupStart = 15,
  BackupExistsChange = 16,
};

// The name; "" for any other value (4 included).
std::string_view String(BackupUpdateHint h);

class BackupObserver {
 public:
  // Answers false to unregister itself.
  using Callback = std::function<bool(Backup&, BackupUpdateHint)>;

  explicit BackupObserver(concurrent::Clock& clock) : clock_(clock) {}

  void OnUpdate(Callback cb);
  // BackupScan and BackupScanFinished set and clear the working tree's scanning flag before any
  // callback runs. Callbacks run here, without the lock, so they may register or push.
  void pushUpdate(Backup& backup, BackupUpdateHint hint);

 private:
  concurrent::Clock& clock_;
  std::mutex mu_;
  std::atomic<int64_t> next_{0};
  std::map<int64_t, std::shared_ptr<const Callback>> observers_;
};

}  // namespace qorsa::backup

/*
 * Names the update hints and delivers them to the registered callbacks. A push first updates the
 * scanning flag of the backup's working tree, then calls a snapshot of the callbacks in order of
 * registration id, and last removes those that answered false. The mutex guards only the map of
 * callbacks and is not held while they run.
 */
#include "exe/qorsad/daemon/backup/observer.h"

#include <chrono>
#include <vector>

#include "exe/qorsad/daemon/backup/backup.h"
#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"

namespace qorsa::backup {

std::string_view String(BackupUpdateHint h) {
  switch (h) {
    case BackupUpdateHint::BackupNoHint: return "BackupNoHint";
    case BackupUpdateHint::BackupRemoved: return "BackupRemoved";
    case BackupUpdateHint::BackupDeleting: return "BackupDeleting";
    case BackupUpdateHint::BackupDeleted: return "BackupDeleted";
    case BackupUpdateHint::BackupAdded: return "BackupAdded";
    case BackupUpdateHint::BackupCountFinished: return "BackupCountFinished";
    case BackupUpdateHint::BackupScanQueued: return "BackupScanQueued";
    case BackupUpdateHint::BackupScan: return "BackupScan";
    case BackupUpdateHint::BackupScanning: return "BackupScanning";
    case BackupUpdateHint::BackupScanFinished: return "BackupScanFinished";
    case BackupUpdateHint::BackupScanError: return "BackupScanError";
    case BackupUpdateHint::BackupUpload: return "BackupUpload";
    case BackupUpdateHint::BackupQueueFinished: return "BackupQueueFinished";
    case BackupUpdateHint::BackupStop: return "BackupStop";
    case BackupUpdateHint::BackupStart: return "BackupStart";
    case BackupUpdateHint::BackupExistsChange: return "BackupExistsChange";
  }
  return "";
}

void BackupObserver::OnUpdate(Callback cb) {
  // Ids are never reused, so a removal by id cannot hit a callback registered later.
  const int64_t id = ++next_;
  std::lock_guard lock(mu_);
  observers_[id] = std::make_shared<const Callback>(std::move(cb));
}

void BackupObserver::pushUpdate(Backup& backup, BackupUpdateHint hint) {
  if (hint == BackupUpdateHint::BackupScan || hint == BackupUpdateHint::BackupScanFinished) {
    if (auto tree = backup.WorkingTree()) tree->SetScanning(hint == BackupUpdateHint::BackupScan);
  }
  std::vector<std::pair<int64_t, std::shared_ptr<const Callback>>> copy;
  {
    std::lock_guard lock(mu_);
    // The shared pointers keep a callback alive even if another push unregisters it meanwhile. One
    // registered during this push gets its first hint with the next.
    copy.assign(observers_.begin(), observers_.end());
  }
  std::vector<int64_t> done;
  for (const auto& [id, cb] : copy) {
    const auto start = clock_.Now();
    const bool keep = (*cb)(backup, hint);
    const auto took = clock_.Now() - start;
    // Exactly one second is not reported, only more.
    if (took > std::chrono::seconds(1)) log::Printf("WARNING: observer.callback took {}", datetime::DurationString(took));
    if (!keep) done.push_back(id);
  }
  if (done.empty()) return;
  // Erasing an id that another push has already removed does nothing. The snapshot outlives this
  // lock, so callbacks it still holds are destroyed after the mutex is released.
  std::lock_guard lock(mu_);
  for (int64_t id : done) observers_.erase(id);
}

}  // namespace qorsa::backup

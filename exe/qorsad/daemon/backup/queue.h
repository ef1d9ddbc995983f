// The upload and delete queue of one scan: takes a folder at a time from the scanner, runs its
// work on tasks of its own with about 200 files in flight, parks the rest in a disk queue, and
// stores each finished folder through the completion function. Its loop serves as short tasks
// of the executor, so a queue holds no thread while it waits for its uploads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "exe/qorsad/daemon/backup/history/history.h"
#include "exe/qorsad/daemon/backup/seams.h"
#include "exe/qorsad/daemon/backup/target.h"
#include "exe/qorsad/daemon/model/folderdiff/folderdiff.h"
#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/executors.h"
#include "pkg/file/diskqueue/diskqueue.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/report/observe/observe.h"
#include "pkg/runtime/runtime.h"

namespace qorsa::backup {

inline constexpr int64_t kMaxFilesInFlight = 200;
inline constexpr std::string_view kQueueBucket = "upload_queue";

struct QueueItem final : diskqueue::Persistable {
  folderdiff::FolderDiff Diff;
  backupmodel::Folder Folder;
  bool Saved = false;
  bool Updated = false;

  int64_t UploadCount() const { return int64_t(Diff.AddedFiles.size() + Diff.ModifiedFiles.size()); }
  // {"Diff":..., "Folder":..., "Saved":..., "Updated":...}; empty diff lists left out.
  std::string JSON() const override;
};
// Reads an item back, the folder's indexes rebuilt; the error comes with whatever was read.
std::pair<QueueItem, Error> revertQueueItem(std::string_view json);

// The work a queue runs for the folders of its scan.
class QueueWork {
 public:
  virtual ~QueueWork() = default;
  // Must call done exactly once, with true when the folder record is to be stored.
  virtual void Perform(const root::Root& root, QueueItem& item, const std::function<void(bool)>& done,
                       const std::shared_ptr<observe::TransferGroup>& group) = 0;
  // A folder's work has ended; updated: its record is to be stored.
  virtual void Completed(bool updated, const backupmodel::Folder& folder) = 0;
  // Stores what the completions hold back: the queue calls it about a second after a
  // completion, at a cancellation and before it signals its end.
  virtual void Flush() = 0;
};
// Told once, on the queue's task, that the queue has ended: the backup when any item was
// updated, null otherwise. It must not block.
using QueueDone = std::function<void(std::shared_ptr<ScanBackup>)>;

class Queue;

class QueueFactory {
 public:
  // observer may be null (no transfer groups shown). The queues run on the runtime's executor.
  QueueFactory(LPath datadir, std::shared_ptr<observe::Observer> observer, const runtime::Runtime& rt)
      : datadir_(std::move(datadir)), observer_(std::move(observer)), rt_(rt) {}

  // A running queue for one scan of b. remote is the backup's remote folder. finished, work and
  // session, the scan's history, are required: a queue without one stops the program.
  std::shared_ptr<Queue> newQueue(std::shared_ptr<ScanBackup> b, remotepath::RPath remote, QueueDone finished,
                                  std::shared_ptr<QueueWork> work, std::shared_ptr<backuphistory::Session> session,
                                  backupmodel::ScanOperation op);

 private:
  LPath datadir_;
  std::shared_ptr<observe::Observer> observer_;
  runtime::Runtime rt_;
  std::atomic<int64_t> idx_{0};
};

// The scheduler's "Cancelled": a stop it asked for, not logged as a cancellation.
const Error& ErrCancelled();

class Queue final : public Executor, public std::enable_shared_from_this<Queue> {
 public:
  ~Queue() override;
  void Add(backupmodel::Folder folder, folderdiff::FolderDiff diff, bool saved) override;
  void AddRemoteCount(const measure::Diff& d) override { remoteCount_.Add(d); }
  void Cancel(const Error& reason) override;
  void Close() override;
  measure::Diff Count() override { return remoteCount_; }
  std::chrono::nanoseconds Duration() override;
  root::Root Root() override { return root_; }
  backupmodel::ScanOperation ScanOperation() override { return op_; }
  void WaitForStart() override;

  int64_t Index() const { return idx_; }
  std::shared_ptr<backuphistory::Session> Session() const { return session_; }
  // The disk queue's file, once opened (empty before or when it could not be opened).
  LPath DiskQueuePath() const;

 private:
  friend class QueueFactory;
  struct Impl;
  Queue() = default;
  // --- the queue's loop and its tasks ---
  void begin();
  void onAdd(std::shared_ptr<QueueItem> item);
  void onUploaded(const std::shared_ptr<QueueItem>& item);
  void onClose();
  void onCancel(const Error& reason);
  void start(std::shared_ptr<QueueItem> item);
  void refill();
  void armRetry();
  void completedOne(bool updated, const backupmodel::Folder& folder);
  void flushNow();
  // Ends the queue once it is closed, nothing is parked and no upload is out.
  void maybeEnd();

  std::unique_ptr<Impl> impl_;
  int64_t idx_ = 0;
  root::Root root_;
  backupmodel::ScanOperation op_ = backupmodel::ScanOperation::FullScan;
  measure::Diff remoteCount_;
  std::shared_ptr<backuphistory::Session> session_;
};

// "photo.jpg" -> "photo (Conflict).jpg"; the extension starts at the last "." after the last "/".
std::string conflictName(std::string_view name);
// The parent joined with conflictName of the last component; the path unchanged (and a warning)
// when it has no parent.
remotepath::RPath ConflictName(const remotepath::RPath& path);

}  // namespace qorsa::backup

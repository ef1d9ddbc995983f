// Scan execution: the checks of a scan request, the start of one scan (its queue and its
// scanner task), the folder work the queue runs (create, delete, upload with retries) and the
// completion function that stores each folder record.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exe/qorsad/daemon/backup/db.h"
#include "exe/qorsad/daemon/backup/history/history.h"
#include "exe/qorsad/daemon/backup/queue.h"
#include "exe/qorsad/daemon/backup/seams.h"
#include "exe/qorsad/daemon/backup/scanner.h"
#include "exe/qorsad/daemon/backup/target.h"
#include "pkg/concurrent/context.h"
#include "pkg/report/crash/crash.h"
#include "pkg/report/iostats/iostats.h"
#include "pkg/runtime/runtime.h"
#include "pkg/proto/qerror/qerror.pb.h"

namespace qorsa::backup {


// What one scan needs of its folder's scheduler.
struct ScanDeps {
  std::shared_ptr<ScanBackup> backup;
  std::shared_ptr<DB> db;
  std::shared_ptr<ignores::Ignorer> excluder;
  std::shared_ptr<RemoteTree> remote;
  std::shared_ptr<QueueFactory> queueFactory;
  std::shared_ptr<throttler::Throttler> scanThrottler;  // the scan slot the loop claimed
  QueueDone queueDone;  // required by startScan
  std::shared_ptr<ScanOwner> owner;  // required: the folder's scheduler
  std::shared_ptr<config::SchedulerRuntimeSettings> settings;
  bool isDesktop = false;
  std::shared_ptr<backuphistory::StoryStore> store;      // required: each scan's history session
  runtime::Runtime rt;  // the disk, the clock, and the executor the scanner task runs on
  std::shared_ptr<crash::CrashReporter> crash;
  // Required: the statistics the uploads are counted in, so that a retried file is counted once.
  iostats::IOStats* stats = nullptr;
};

// The checks of Scan before the request goes to the loop: "busy", code 130 when paused or not
// running, an empty list made the root, event paths filtered. Deps without a piece (all but the
// queue's end are required) stop the program with a message naming it.
Result<scanRequest> CheckScan(const ScanDeps& d, backupmodel::ScanOperation op, std::vector<LPath> paths);

struct StartedScan {
  std::shared_ptr<Queue> queue;
  concurrent::Context ctx;
  concurrent::CancelFunc cancel;
};
// Makes the scan context and starts the scan; on failure releases the scan slot the loop
// claimed and returns none. Deps without a required piece (as in CheckScan, and the queue's end)
// stop the program.
std::optional<StartedScan> startScan(const ScanDeps& d, const scanRequest& req);
// The root checks, the history session, the queue and the scanner task.
Result<std::shared_ptr<Queue>> doScan(const ScanDeps& d, const concurrent::Context& ctx, const scanRequest& req);

// The work the queue runs for one folder, and the completion function that stores its record.
class FolderWork {
 public:
  FolderWork(const ScanDeps& d, concurrent::Context ctx, std::shared_ptr<backuphistory::Session> session,
             bool partial);
  void perform(const root::Root& root, QueueItem& item, const std::function<void(bool)>& done,
               const std::shared_ptr<observe::TransferGroup>& group);
  void completed(bool updated, const backupmodel::Folder& folder);

  bool deleted(const root::Root& root, backupmodel::Folder& folder, const std::vector<std::shared_ptr<backupmodel::File>>& files,
               const std::vector<std::string>& folders);
  bool added(const root::Root& root, backupmodel::Folder& folder, const std::vector<std::shared_ptr<backupmodel::File>>& files,
             const std::shared_ptr<observe::TransferGroup>& group);
  void markDirty(const LPath& path);

 private:
  ScanDeps d_;
  concurrent::Context ctx_;
  std::shared_ptr<backuphistory::Session> session_;
  bool partial_;
  // Per folder, the "recorded" lines of its finished uploads, logged once its record is stored.
  std::mutex recordedMu_;
  std::map<std::string, std::vector<std::string>> recorded_;
};

// The error record of a failed upload: 10 permission, 11 storage or other, 12 no space, 13 network.
qerror::BackupError backupFileError(const LPath& path, const Error& err);

// A file is tried at most this often in one scan.
inline constexpr int kUploadRetries = 4;

}  // namespace qorsa::backup

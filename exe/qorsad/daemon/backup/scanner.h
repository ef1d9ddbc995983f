// The tree scanner: walks the folders of one scan request, builds a fresh record of each from
// what is on disk, compares it with the stored record (or, for repairs, the remote listing) and
// hands each folder that differs to the scan's executor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exe/qorsad/daemon/backup/db.h"
#include "exe/qorsad/daemon/backup/history/history.h"
#include "exe/qorsad/daemon/backup/seams.h"
#include "exe/qorsad/daemon/backup/target.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "exe/qorsad/daemon/ignores/ignores.h"
#include "exe/qorsad/daemon/model/folderdiff/folderdiff.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/throttler/throttler.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/report/crash/crash.h"
#include "pkg/runtime/runtime.h"

namespace qorsa::backup {

// Update hints the scans push.
inline constexpr int kHintBackupScan = 8;
inline constexpr int kHintBackupScanning = 9;
inline constexpr int kHintBackupScanFinished = 10;

// States of a folder's scheduler, as the scanner reads them before every folder.
inline constexpr int32_t kStateStopped = 0;
inline constexpr int32_t kStateRunning = 1;
inline constexpr int32_t kStateStopping = 2;

// The folder's scheduler as its scans ask it.
class ScanOwner {
 public:
  virtual ~ScanOwner() = default;
  // One of the states above.
  virtual int32_t State() = 0;
  // Takes one of the update hints above.
  virtual void Hint(int hint) = 0;
  // Whether the root is there (the busy-path registry's view).
  virtual bool RootExists() = 0;
};

// One folder's listing, as the Env gives it.
using DirListing = fsenv::Listing;

// The two numbers of the file-system identifier joined by "."; the root's error when it cannot
// be examined.
Result<std::string> EnvFilesystemID(fsenv::Env& env, const LPath& path);

struct scanRequest {
  backupmodel::ScanOperation Operation = backupmodel::ScanOperation::FullScan;
  std::vector<LPath> Paths;
  // "event scan at [/a /b]"; "full scan at /home/me/Pictures" for the others.
  std::string String() const;
  bool Equal(const scanRequest& other) const;
};

// The daemon-wide switch that logs what the ignore rules drop; set at the start of each scan.
std::atomic<bool>& LogScanIgnores();

struct ScannerDeps {
  std::shared_ptr<ScanBackup> backup;
  std::shared_ptr<Executor> queue;
  std::shared_ptr<RemoteTree> remote;
  std::shared_ptr<DB> db;
  std::shared_ptr<ScanOwner> owner;  // required
  std::shared_ptr<ignores::Ignorer> excluder;
  std::shared_ptr<config::SchedulerRuntimeSettings> settings;  // required
  runtime::Runtime rt;  // the listings through rt.env
  bool isDesktop = false;
  concurrent::Clock* clock = nullptr;  // required
  std::shared_ptr<crash::CrashReporter> crash;             // required
};

class recordReader;

class Scanner {
 public:
  // Deps without their owner, settings or crash reporter stop the program.
  explicit Scanner(ScannerDeps d);
  ~Scanner();

  // The body of a scan's task: root checks, the walk, the root record and the folder's total in
  // the scan's history session, and the clean-up (the scan slot released, executor closed) on
  // every way out.
  void scanTree(backupmodel::ScanOperation op, const std::vector<LPath>& paths, backuphistory::Session& session,
                throttler::Throttler& slot);
  // The walk alone.
  Error scanLoop(backupmodel::ScanOperation op, const std::vector<LPath>& paths);

 private:
  struct Counts {
    backupmodel::Count diff, total;
  };
  Result<std::vector<std::string>> compareFolderToDB(backupmodel::Folder& folder, Counts& counts);
  Error compareFolderToRemote(backupmodel::Folder& folder, Counts& counts, backupmodel::ScanOperation op);
  folderdiff::DiffComparison compareRemoteDiffToLocalDiff(const folderdiff::FolderDiff& remote,
                                                          const backupmodel::Folder& folder);
  // Refuses a walk that would act on a root that looks unmounted or replaced.
  Error checkRoot(backupmodel::ScanOperation op);
  void hint(int h);
  // Puts back the stored entries of names that could not be examined in this folder.
  void carryOver(backupmodel::Folder& scanned, const backupmodel::Folder& reference);
  // Takes the case twins out of the scanned folder and its stored record, so that neither an
  // upload nor a delete reaches the one remote item their names share.
  void separateCaseTwins(backupmodel::Folder& scanned, backupmodel::Folder& reference);

  ScannerDeps d_;
  std::vector<std::string> unreadable_;  // of the folder being compared
  std::unique_ptr<recordReader> reader_;  // of the walks that compare with the database first
};

// Logs "Unable to stat file: <err>" and returns err.
Error toScannerStatError(const Error& err, const LPath& path);

}  // namespace qorsa::backup

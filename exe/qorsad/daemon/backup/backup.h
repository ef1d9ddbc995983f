// One backed-up folder while the daemon runs: its root record, counters, the errors met while
// scanning and uploading it, its scheduler, its busy-path tree, the debouncer of its file events
// in the Events mode, and the state of remote jobs that delete or relocate it.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exe/qorsad/daemon/backup/counter.h"
#include "exe/qorsad/daemon/backup/events.h"
#include "exe/qorsad/daemon/backup/scheduler.h"
#include "exe/qorsad/daemon/backup/target.h"
#include "exe/qorsad/daemon/model/model.h"
#include "pkg/errors/errors.h"
#include "pkg/events/events.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/proto/qerror/qerror.pb.h"
#include "pkg/proto/status/status.pb.h"
#include "pkg/report/workingtree/workingtree.h"

namespace qorsa::backup {

// Makes the (not yet started) watch of a root; the file-system watcher's NewWatch.
using WatchFactory = std::function<std::shared_ptr<events::Watcher>(const LPath& root)>;

// "Scheduler not initialized"
const Error& ErrSchedulerNotInitialized();

// One name of a remote path: refuses "", ".", "..", NUL and control characters, "/" and names
// over 255 bytes.
Error CheckRemoteName(std::string_view name);

// Made by the backup manager and always held by shared_ptr; it detaches its scheduler before the
// Scheduler goes.
class Backup final : public ScanBackup, public std::enable_shared_from_this<Backup> {
 public:
  // The clock times the background jobs while no scheduler owns the backup.
  static std::shared_ptr<Backup> NewBackup(LPath path, std::string name, concurrent::Clock& clock);
  ~Backup() override;
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;

  // --- what a scan sees ---
  LPath Path() override;
  std::string Name() override;
  std::string DatabaseID() override;
  // Module 2, "/" + DeviceID + "/" + Name with "/" in Name as ":", both checked.
  Result<remotepath::RPath> RemotePath() override;
  backupmodel::Root GetRoot() override;
  void UpdateRoot(const std::function<void(backupmodel::Root&)>& change) override;
  rootCounter& Counter() override { return counter_; }
  std::shared_ptr<workingtree::WorkingTree> WorkingTree() override;
  bool IsBusy() override { return IsDeleting() || IsRenaming(); }
  bool IsPaused() override;
  void ResetInvalids() override;
  void IgnoredScanPath(const LPath& path, const Error& err) override;
  void ReportRootEmpty() override;
  void ReportRootError(const Error& err) override;
  void ClearRootError() override;
  void ReportRootDeleted() override;
  void ReportRootPermissionDenied(const Error& err) override;
  void AddUploadError(const LPath& path, const backupmodel::File& file, const Error& err) override;
  void ClearUploadError(const LPath& path) override;
  void ClearUploadErrors(const LPath& folder) override;
  void ReportCaseTwins(const LPath& folder, std::vector<CaseTwin> twins) override;

  // --- set by the backup manager ---
  void SetRoot(backupmodel::Root root);
  void SetDatabaseID(std::string id);
  void SetWorkingTree(std::shared_ptr<workingtree::WorkingTree> tree);
  std::atomic<int64_t> BackupID{0};

  // --- scheduler ---
  Error AttachScheduler(Scheduler& scheduler, WatchFactory fsw);
  Error DetachScheduler();
  std::shared_ptr<BackupScheduler> GetScheduler();
  Error StartScheduling(bool paused);
  void ensureScheduleDependants();
  Error SchedulerModeChanged(settings::ScheduleMode mode, Scheduler& scheduler, WatchFactory fsw);
  Error Resume(bool start);
  // The watch of the root could not be started: the Events mode scans at the interval instead.
  bool EventsFallback() const { return eventsFallback_.load(); }
  bool HasFileEvents();
  // Events the debouncer has taken, 0 without one (tests wait on it before moving a fake clock).
  uint64_t EventsTaken();

  // --- scans ---
  Error Scan();
  Error PartialScan(const LPath& path);
  Error ScanSelection(std::vector<LPath> paths);
  Error Repair();
  void ForceCount();

  // --- errors ---
  std::map<LPath, bool> ErrorPaths();
  // (file errors, folder errors)
  std::pair<std::vector<qerror::BackupError>, std::vector<qerror::BackupError>> GetErrors();
  bool IsError(const LPath& path);
  void clearErrors();
  void ensureNotDeleted();

  // --- counters and status ---
  measure::Count TotalCount() { return counter_.Files(); }
  measure::Count UploadingCount() { return counter_.Uploading(); }
  status::Backup StatusExists(bool exists);

  // --- background jobs and device checks ---
  void SetDeleting();
  void SetRenaming();
  void FinishRenaming();
  bool IsDeleting();
  bool IsRenaming();
  bool HasStartedBackgroundJob();
  void SetDeviceCheck(backupmodel::DeviceCheckType t) { deviceCheck_.store(t); }
  backupmodel::DeviceCheckType DeviceCheck() const { return deviceCheck_.load(); }

 private:
  Backup(LPath path, std::string name, concurrent::Clock& clock);
  struct FileError {
    backupmodel::File file;
    qerror::BackupError record;
  };
  void setRootError(qerror::BackupError::Code code, std::string message);
  // Starts the watch and the debouncer; the watch's error.
  Error startEvents(Scheduler& scheduler, const WatchFactory& fsw);
  void stopEvents();
  void countLater(const std::shared_ptr<BackupScheduler>& s);
  void breadcrumb(std::string message);
  void breadcrumb(Scheduler* owner, std::string message);
  Time now();

  mutable std::mutex rootMu_;
  backupmodel::Root root_;
  std::string databaseID_;
  rootCounter counter_;

  std::mutex errorMu_;
  std::map<LPath, qerror::BackupError> folderErrors_;
  std::map<LPath, FileError> fileErrors_;
  std::map<LPath, std::vector<LPath>> caseTwins_;  // folder -> the twins whose errors it holds

  concurrent::Clock& clock_;
  std::mutex mu_;  // guards the members below
  std::shared_ptr<BackupScheduler> scheduler_;
  Scheduler* owner_ = nullptr;
  std::shared_ptr<workingtree::WorkingTree> workingTree_;
  std::unique_ptr<FileEvents> events_;
  bool eventsStarting_ = false;
  uint64_t eventsGen_ = 0;
  std::shared_ptr<ignores::Ignorer> excluder_;
  WatchFactory fsw_;
  std::optional<Time> deleting_, renaming_;

  std::atomic<backupmodel::DeviceCheckType> deviceCheck_{backupmodel::DeviceCheckType::None};
  std::atomic<bool> eventsFallback_{false};
};

}  // namespace qorsa::backup

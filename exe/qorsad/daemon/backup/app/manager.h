// The backup manager: the backed-up folders of this daemon with their schedulers, the ignore
// rules, the history, and the remote jobs that delete or relocate a folder's copy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exe/qorsad/daemon/backup/app/external.h"
#include "exe/qorsad/daemon/backup/app/port.h"
#include "exe/qorsad/daemon/backup/backup.h"
#include "exe/qorsad/daemon/backup/device/device.h"
#include "exe/qorsad/daemon/backup/history/history.h"
#include "exe/qorsad/daemon/backup/scheduler.h"
#include "exe/qorsad/daemon/backup/treecount.h"
#include "exe/qorsad/daemon/db/db.h"
#include "exe/qorsad/daemon/ignores/ignores.h"
#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/go.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/localfiles/port.h"
#include "pkg/network/qftp/identity.h"
#include "pkg/report/iostats/iostats.h"
#include "pkg/report/observe/observe.h"
#include "pkg/report/workingtree/workingtree.h"
#include "pkg/runtime/runtime.h"

namespace qorsa::backupapp {

using localpath::LPath;

struct BackupConfig {
  std::shared_ptr<database::Database> Database;      // required
  std::shared_ptr<backupapp::External> External;    // required
  LPath Appdata;
  std::shared_ptr<observe::Observer> Observer;      // may be null
  std::shared_ptr<backup::RemoteTree> Remote;        // required
  bool IsDesktop = false;
  std::shared_ptr<backup::Missing> Missing;         // required
  std::shared_ptr<localfiles::LocalFileDB> LocalFilesDB;   // may be null
  std::shared_ptr<device::Device> Device;           // required
  config::BackupSettings Settings;
  std::shared_ptr<workingtree::WorkWatcherImpl> WorkWatcher;
  bool IgnoreHiddenFiles = false;
  // Required: the process's input/output statistics, whose tag of a removed folder is cleared.
  iostats::IOStats* IOStats = nullptr;
  // Required: who the cloud clients say they are; a reset of the device clears its device name.
  std::shared_ptr<qftp::Identity> Identity;
  std::shared_ptr<crash::CrashReporter> Crash;      // required: the backups' faults are reported
  runtime::Runtime rt;  // the disk, the clock, and the executor of the scheduler and the scans
  // Required: how a folder's scan starts (the engine's, or a test's).
  std::shared_ptr<backup::ScanStarter> StartScan;
  // The background-job poller runs on its own task; off, PollBackgroundJobs runs one pass.
  bool RunPoller = true;
};

class Manager;
// Fails when the ignore service or the history store cannot be set up, or the config lacks a
// required piece, named in the error.
Result<std::shared_ptr<Manager>> SetupBackup(BackupConfig cfg);

// What one local path is to the backups.
struct PathBackupStatus {
  api::NodeStatus Status = api::NoNodeStatus;
  LPath BackupPath;
  bool IsRoot = false;
  bool NotInBackup = false;
  bool Paused = false;
};

class Manager final : public Backup, public std::enable_shared_from_this<Manager> {
 public:
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // --- lifecycle ---
  Error Load() override;
  Error Start() override;
  Error Stop() override;
  Error Pause() override;
  Error Resume() override;
  void StopAll() override;
  void Login() override;
  void Logout() override;
  void Reset() override;
  void SchedulerModeChanged(const config::BackupSettings& s) override;
  void EnsureSupportedBackupFolderCountState() override;
  std::vector<std::string> GetAllBackupPaths();
  std::vector<std::shared_ptr<backup::Backup>> BackupsSorted();
  Error SetIgnoreHiddenFiles(bool on) override;
  Error AppStateChanged(AppState old, AppState now, const std::string& text, const qerror::Error* err);
  Error CountTree(const LPath& path, const backup::CountReceiver& receiver);
  std::shared_ptr<backup::BackupObserver> Observer();

  // --- adding ---
  Error AddBackup(const AddBackupPathRequest& req) override;
  std::shared_ptr<backup::Backup> BackupForPath(const LPath& path);
  std::shared_ptr<BackupFolder> GetBackupForPath(const LPath& path) override;
  bool KnowsRemoteFolder(const remotepath::RPath& p) override;

  // --- scans, repairs, device ---
  Error Scan(const std::vector<LPath>& paths) override;
  Error Repair(const std::vector<LPath>& paths) override;
  void HandleRestoreLocalDevice() override;
  Error HandleResetLocalDevice() override;
  Result<remotepath::RPath> RemotePathFromRoot(const LPath& path, const api::ContextMenuRoot& root);
  bool IsIgnored(const LPath& path, const LPath& root, const fsenv::FileInfo& info);

  // --- status and streams ---
  status::BackupStatus Status(bool verbose) override;
  Result<PathBackupStatus> QueryPathBackupStatus(const LPath& path, bool isFolder);
  Error StreamBackupState(const concurrent::Context& ctx, int64_t streamID, const BackupStateSender& send) override;
  void AddUpdateListener(std::function<void(std::string_view hint)> listener) override;

  // --- removing and relocating ---
  Error RemoveBackup(const LPath& path) override;
  Error Relocate(const LPath& from, const LPath& to);
  // One pass of the background-job poller.
  void PollBackgroundJobs();

  // --- settings import ---
  Error ImportBackup(const std::string& name, const LPath& folder, const std::vector<FolderRecord>& folders,
                     const std::vector<std::string>& excludes, bool ignoreHiddenFiles) override;
  Error FinishSettingsImport() override;

  // --- the local API's own calls ---
  Result<api::RelocateBackupResponse> RelocateBackup(const api::RelocateBackupRequest& r) override;
  Result<api::BackupHistoryResponse> BackupHistory(const api::BackupHistoryRequest& r) override;
  Result<api::ListRootsResponse> ListRoots(const api::ListRootsRequest& r) override;
  Error StreamBackupErrors(const concurrent::Context& ctx, const api::BackupErrorsRequest& r,
                           const localapi::Sender<api::BackupErrorsResponse>& send) override;
  Result<api::AddIgnorePatternResponse> AddIgnorePattern(const api::AddIgnorePatternRequest& r) override;
  Result<api::RemoveIgnorePatternResponse> RemoveIgnorePattern(const api::RemoveIgnorePatternRequest& r) override;
  Result<api::ListIgnorePatternResponse> ListIgnorePattern(const api::ListIgnorePatternRequest& r) override;

  // Waits for the removal, relocation and retry tasks started so far (tests).
  void WaitTasks();

 private:
  friend Result<std::shared_ptr<Manager>> SetupBackup(BackupConfig cfg);
  explicit Manager(BackupConfig cfg);

  struct pendingState {
    concurrent::Time firstSeen;
    std::optional<concurrent::Time> lastAttempt;
  };
  struct errorState {
    int attempts = 0;
    bool notified = false;
  };

  concurrent::Time now() { return cfg_.rt.clock->Now(); }
  void go(std::function<void()> fn);
  void attachAndStart(const std::shared_ptr<backup::Backup>& b, bool paused, std::string_view what);
  void pushUpdate(backup::Backup& b, backup::BackupUpdateHint h);
  std::shared_ptr<backup::Backup> match(const LPath& path);
  Error eachBackup(const std::vector<LPath>& given, std::string_view what,
                   const std::function<Error(backup::Backup&, const LPath&)>& act);
  // Holds mu_ across the stat; except is a backup left out of the conflict checks.
  Result<filesysteminfo::Filesystem> validateRoot(const LPath& path, bool skipExisting, bool ignoreWarning,
                                                  const backup::Backup* except = nullptr);
  // name, or "name (2)", "name (3)", ... whichever no other backup (but except) has.
  std::string uniqueName(const std::string& name, backup::Backup* except);
  Result<filesysteminfo::Filesystem> filesystemInfo(const LPath& path);
  status::Backup getStatus(backup::Backup& b, bool verbose, const backuphistory::HistoryMap& history);
  Result<std::vector<backupmodel::Root>> backupsForIgnorePattern(bool all, const std::string& backup);
  void afterPatternChange(const backupmodel::Root& root);

  // removal
  std::pair<bool, Error> removeRemoteBackup(const std::shared_ptr<backup::Backup>& b);
  void finishBackupDelete(const std::shared_ptr<backup::Backup>& b);
  // relocation
  std::pair<bool, Error> renameRemoteBackup(const std::shared_ptr<backup::Backup>& b, const remotepath::RPath& from,
                                            const remotepath::RPath& to);
  void relocationTask(const std::shared_ptr<backup::Backup>& b, remotepath::RPath from, remotepath::RPath to);
  void finishBackupRename(const std::shared_ptr<backup::Backup>& b);
  // background jobs
  void pollLoop();
  void checkBackupDeletes();
  void checkBackupRenames();
  std::pair<bool, Error> checkBackgroundJobStatus(const std::string& id, backup::Backup& b);
  void checkBackupDeleteStatus(const std::shared_ptr<backup::Backup>& b);
  void checkBackupRenameStatus(const std::shared_ptr<backup::Backup>& b);
  void trackPending(std::map<LPath, pendingState>& m, const LPath& path);
  void clearPending(std::map<LPath, pendingState>& m, const LPath& path);
  bool shouldRetry(std::map<LPath, pendingState>& m, const LPath& path, bool force);
  bool incrementError(std::map<LPath, errorState>& m, const LPath& path);
  void clearError(std::map<LPath, errorState>& m, const LPath& path);
  void reconcilePendingDelete(const std::shared_ptr<backup::Backup>& b, const std::string& reason, bool force);
  void reconcilePendingRename(const std::shared_ptr<backup::Backup>& b, const std::string& reason, bool force);
  void recordDeleteError(const std::shared_ptr<backup::Backup>& b, const Error& err);
  void recordRenameError(const std::shared_ptr<backup::Backup>& b, const Error& err);
  void markDeleteFailed(const std::shared_ptr<backup::Backup>& b, const Error& err);
  void markRenameFailed(const std::shared_ptr<backup::Backup>& b, const Error& err);
  void restartBackupAfterRenameFailure(const std::shared_ptr<backup::Backup>& b);
  void saveRoot(backup::Backup& b, std::string_view failure);
  // Tells the daemon that b's root is in place, for the file manager's watches of it.
  void rootInPlace(backup::Backup& b) { external_->AddBackupRootToWatchers(b.Path(), b.WorkingTree()); }

  BackupConfig cfg_;
  std::shared_ptr<External> external_;
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<backup::DB> engineDB_;
  std::shared_ptr<ignores::Service> excluder_;
  std::shared_ptr<backuphistory::StoryStore> history_;
  std::shared_ptr<config::SchedulerRuntimeSettings> settings_;
  std::shared_ptr<backup::Scheduler> scheduler_;

  std::mutex mu_;  // guards paths_
  std::map<LPath, std::shared_ptr<backup::Backup>> paths_;
  std::atomic<int64_t> seed_{0};
  std::mutex startMu_;  // guards started_
  bool started_ = false;

  std::mutex jobMu_;  // guards the four maps below
  std::map<LPath, pendingState> pendingDelete_, pendingRename_;
  std::map<LPath, errorState> deleteErrors_, renameErrors_;

  // Held for nothing but the map: the status asks it from the engine's tasks.
  std::mutex wasWorkingMu_;
  std::map<LPath, bool> wasWorking_;
  // A reconnect that arrives after Stop must not start schedulers the stop has ended.
  std::mutex lifeMu_;
  bool stopped_ = false;
  std::atomic<int64_t> currentStream_{0};

  const concurrent::Chan<concurrent::Unit> closing_ = concurrent::Chan<concurrent::Unit>::Make();
  concurrent::TaskGroup poller_;
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int running_ = 0;
  concurrent::TaskGroup tasks_;
};

// A name no two backups share: "Docs", then "Docs (2)", "Docs (3)", ...
std::string UniqueBackupName(const std::string& name, const std::function<bool(const std::string&)>& taken);

}  // namespace qorsa::backupapp

// When each backed-up folder is scanned: one Scheduler per daemon with what every folder
// shares (the one scan slot among them), and one backupScheduler per folder whose loop of tasks
// takes scan requests, waits for the slot, starts scans, follows the running queue, runs the
// timed checks of the schedule modes and stops on request. The loops serve as short tasks of the
// runtime's executor and hold none of its threads between them; one task waits for the slot's
// grants while any folder waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "exe/qorsad/daemon/backup/db.h"
#include "exe/qorsad/daemon/backup/history/history.h"
#include "exe/qorsad/daemon/backup/observer.h"
#include "exe/qorsad/daemon/backup/queue.h"
#include "exe/qorsad/daemon/backup/seams.h"
#include "exe/qorsad/daemon/backup/scan.h"
#include "exe/qorsad/daemon/backup/schedule_when.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "exe/qorsad/daemon/ignores/ignores.h"
#include "exe/qorsad/daemon/model/model.h"
#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/context.h"
#include "pkg/concurrent/go.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/concurrent/signal/signal.h"
#include "pkg/concurrent/throttler/throttler.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/measure/measure.h"
#include "pkg/proto/qorsad/qorsad.pb.h"
#include "pkg/proto/settings/settings.pb.h"
#include "pkg/report/crash/crash.h"
#include "pkg/report/iostats/iostats.h"
#include "pkg/report/observe/observe.h"
#include "pkg/runtime/runtime.h"

namespace qorsa::backup {

class Backup;

// The missing-file manager as the engine sees it.
class Missing {
 public:
  virtual ~Missing() = default;
  virtual Error Check() = 0;
  virtual Result<std::optional<backupmodel::DeviceCheckTask>> GetBackupDeviceCheckTask(const std::string& device,
                                                                                 const std::vector<LPath>& roots) = 0;
  virtual Error LookFor(const std::vector<std::string>& checksums) = 0;
  virtual void ReportDeviceCheckForFolder(const LPath& folder, const measure::Diff& counts,
                                          std::chrono::nanoseconds took) = 0;
  virtual void Reset() = 0;
};

// How everything outside reaches one folder's scheduler.
class BackupScheduler {
 public:
  virtual ~BackupScheduler() = default;
  virtual bool IsRunning() = 0;
  // The folder's working tree has busy paths or is scanning.
  virtual bool IsScanning() = 0;
  virtual std::optional<Time> NextBackup() = 0;
  // 120 "backup %s already paused" when paused; otherwise marks and saves the root, then stops.
  virtual Error Pause() = 0;
  virtual std::optional<Time> PreviousBackup() = 0;
  // 121 "backup %s already running" when not paused; with start, starts and asks for a full scan.
  virtual Error Resume(bool start) = 0;
  virtual LPath Root() = 0;
  // Checks the request and waits until the loop has taken it.
  virtual Error Scan(scanRequest req) = 0;
  virtual settings::ScheduleMode ScheduleMode() = 0;
  virtual Error Start() = 0;
  // Adds the stored totals to the folder's counter.
  virtual void StartCount() = 0;
  virtual Error Stop() = 0;
  // A request waits and the folder is neither busy nor scanning.
  virtual bool WaitingForScan() = 0;
  virtual Backup& getBackup() = 0;
};

// One started scan as the loop follows it: its queue (as an Executor) and its context.
struct RunningScan {
  std::shared_ptr<Executor> queue;
  concurrent::Context ctx;
  concurrent::CancelFunc cancel;
};
// Starts one scan on the loop's task with the scan slot held; none (and the slot released)
// when it did not start.
class ScanStarter {
 public:
  virtual ~ScanStarter() = default;
  virtual std::optional<RunningScan> Start(const ScanDeps& d, const scanRequest& req) = 0;
};
// The scan execution's startScan.
std::shared_ptr<ScanStarter> EngineScanStarter();

// The user's account as the schedulers ask it.
class CloudAccount {
 public:
  virtual ~CloudAccount() = default;
  virtual bool LoggedIn() = 0;
  // The account's storage is full.
  virtual bool OutOfSpace() = 0;
};

struct SchedulerDeps {
  std::shared_ptr<ignores::Ignorer> excluder;    // required
  std::shared_ptr<DB> db;                        // required
  std::shared_ptr<RemoteTree> remote;            // required
  std::shared_ptr<Missing> missing;              // required
  std::shared_ptr<observe::Observer> observer;   // may be null
  std::shared_ptr<config::SchedulerRuntimeSettings> settings;  // required
  LPath datadir;
  std::shared_ptr<CloudAccount> account;  // required
  bool isDesktop = false;
  std::shared_ptr<backuphistory::StoryStore> history;  // required
  std::shared_ptr<crash::CrashReporter> crash;         // required
  std::shared_ptr<ScanStarter> start;                  // required
  runtime::Runtime rt;  // the disk, the clock, and the executor of the folder loops and of the scans
  iostats::IOStats* stats = nullptr;  // required: the process's input/output statistics
};

class backupScheduler;

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  // A runtime without its file system, clock or executor, or deps without a required piece (all but
  // the observer), stop the program with a message naming it.
  static std::shared_ptr<Scheduler> NewScheduler(SchedulerDeps deps);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  std::shared_ptr<backup::BackupObserver> BackupObserver() { return observer_; }
  // Starts the missing-file check loop.
  void Init();
  // True when the mode changed to one that is not Scheduled; every folder then gets a full scan.
  bool UpdateSettings(const config::BackupSettings& s);
  std::shared_ptr<BackupScheduler> NewBackupScheduler(Backup& backup);
  void PokeBackup(Backup& backup);
  void CompleteRemoveBackup(Backup& backup);
  // Leaves the list, then stops; reason 0 sends no BackupRemoved.
  Error RemoveScheduler(const std::shared_ptr<BackupScheduler>& s, int reason);
  // Stops every folder at once and the missing-file check; the last error.
  Error StopAll();
  // Starts every folder; a full scan where force says so, or in Events mode for a folder not paused.
  Error ResumeAll(const std::function<bool(BackupScheduler&)>& force);
  static bool DontForceScanOnResume(BackupScheduler&) { return false; }

  std::shared_ptr<ignores::Ignorer> Excluder() const { return deps_.excluder; }
  config::SchedulerRuntimeSettings& Settings() { return *deps_.settings; }
  const std::shared_ptr<throttler::Throttler>& Throttler() const { return throttler_; }
  std::vector<std::shared_ptr<BackupScheduler>> Schedulers();

 private:
  friend class backupScheduler;
  friend class Backup;
  explicit Scheduler(SchedulerDeps deps);
  struct Grants;
  // Runs granted on the executor once sig (a claim of the scan slot) is granted.
  void waitGrant(const signal::Signal& sig, std::function<void()> granted);
  static void serveGrants(const std::shared_ptr<Grants>& g, std::stop_token stop);
  void startMissingLoop();
  void missingCheckLoop();
  void missingCheck();

  SchedulerDeps deps_;
  std::mutex schedulerMu_;
  std::vector<std::shared_ptr<BackupScheduler>> schedulers_;
  std::shared_ptr<throttler::Throttler> throttler_;
  std::shared_ptr<QueueFactory> queueFactory_;
  std::shared_ptr<Grants> grants_;
  std::atomic<bool> stopMissingCheck_{false};
  std::atomic<bool> missingCheckActive_{false};
  concurrent::Duration missingCheckInterval_ = std::chrono::seconds(60);
  std::shared_ptr<backup::BackupObserver> observer_;
  const concurrent::Chan<concurrent::Unit> closing_ = concurrent::Chan<concurrent::Unit>::Make();
  concurrent::TaskGroup tasks_;
};

class backupScheduler final : public BackupScheduler, public std::enable_shared_from_this<backupScheduler> {
 public:
  backupScheduler(Scheduler& parent, Backup& backup);
  ~backupScheduler() override;

  bool IsRunning() override { return state_.load() == kStateRunning; }
  bool IsScanning() override;
  std::optional<Time> NextBackup() override;
  Error Pause() override;
  std::optional<Time> PreviousBackup() override;
  Error Resume(bool start) override;
  LPath Root() override;
  Error Scan(scanRequest req) override;
  settings::ScheduleMode ScheduleMode() override;
  Error Start() override;
  void StartCount() override;
  Error Stop() override;
  bool WaitingForScan() override;
  Backup& getBackup() override { return backup_; }

  int32_t getScanState() { return state_.load(); }
  bool containsScan(backupmodel::ScanOperation op, const std::vector<LPath>& paths);
  void clearWaitingScans();
  // The out-of-space test, asked at most once per 30 seconds.
  bool IsOutOfSpace();
  // Scheduled-mode due test with the folder's last scan start.
  bool shouldRunScheduledScan(std::optional<Time> lastStart);
  // What a scan of this folder needs; the backup is held for the call.
  ScanDeps scanDeps();

 private:
  struct LoopState;
  // What a scan holds of this scheduler: a scan can outlive it.
  class Owner;
  // The loop of one start serves its tasks, the ticks, the root's existence changes, the scan
  // slot's grant and the running queue's end, until a stop; false when it cannot serve.
  bool serve(const std::shared_ptr<LoopState>& ls);
  // --- the loop's tasks ---
  void begin(const std::shared_ptr<LoopState>& ls);
  bool dueCheck(const std::shared_ptr<LoopState>& ls, Time t);
  void onExists(const std::shared_ptr<LoopState>& ls, bool exists);
  void onScan(const std::shared_ptr<LoopState>& ls, scanRequest req);
  void onSlot(const std::shared_ptr<LoopState>& ls);
  void onQueueDone(const std::shared_ptr<LoopState>& ls, const std::shared_ptr<ScanBackup>& b);
  void onRetry(const std::shared_ptr<LoopState>& ls);
  // Queues the end of the loop behind the tasks already queued.
  void askToEnd(const std::shared_ptr<LoopState>& ls);
  void onStop(LoopState& ls, bool end);
  // The loop's last task: later requests answer that the folder is paused.
  void finish(LoopState& ls);
  void start(const std::shared_ptr<LoopState>& ls, const scanRequest& req);
  void queueScheduledScan(const std::shared_ptr<LoopState>& ls);
  // Runs Scan(req) as a later task of the loop.
  void scanLater(LoopState& ls, scanRequest req);
  bool pushWaitingScan(const scanRequest& req);
  std::optional<scanRequest> popWaitingScan();
  backupmodel::ScanOperation overrideOperation(backupmodel::ScanOperation op);
  std::shared_ptr<LoopState> current();
  bool rootExists();
  void hint(BackupUpdateHint h);

  Scheduler& parent_;
  Backup& backup_;
  concurrent::Clock& clock_;
  // A scan's callbacks can run after the parent has gone: what they reach is held here.
  const std::shared_ptr<backup::BackupObserver> observer_;
  fsenv::Env& env_;
  std::mutex waitingScanMu_;
  std::vector<scanRequest> waitingScans_;
  std::atomic<int32_t> state_{kStateStopped};
  std::mutex loopMu_;  // guards ls_
  std::shared_ptr<LoopState> ls_;
  std::mutex spaceMu_;
  std::optional<Time> spaceChecked_;
  bool spaceResult_ = false;
};

}  // namespace qorsa::backup

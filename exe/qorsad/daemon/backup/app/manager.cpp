#include "exe/qorsad/daemon/backup/app/manager.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>

#include "pkg/errors/coded/coded.h"
#include "pkg/log/log.h"
#include "pkg/rpcerror/rpcerror.h"
#include "pkg/strings/strings.h"

namespace qorsa::backupapp {

using backup::BackupUpdateHint;
using namespace std::chrono_literals;

namespace {

// The largest count at which events mode is left alone: with 64 backups nothing changes, with 65
// EnsureSupportedBackupFolderCountState asks for interval mode.
constexpr size_t kMaxEventsBackups = 64;

// A plain remote-call error with code 13, no error record.
Error Internal(std::string text) {
  return Error(std::make_shared<rpcerror::StatusError>(grpc::StatusCode::INTERNAL, std::move(text)));
}

// Hands a single backup to callers through the narrow pause and resume interface. It shares
// ownership, so the backup outlives its removal from paths_ for as long as a caller holds the
// folder.
class Folder final : public BackupFolder {
 public:
  explicit Folder(std::shared_ptr<backup::Backup> b) : b_(std::move(b)) {}
  // Pausing goes through the scheduler, so a backup that has none, for example after Logout, gets
  // an error here instead of a silent success.
  Error Pause() override {
    auto s = b_->GetScheduler();
    if (!s) return backup::ErrSchedulerNotInitialized();
    return s->Pause();
  }
  Error Resume(bool start) override { return b_->Resume(start); }

 private:
  std::shared_ptr<backup::Backup> b_;
};

// The account as the daemon core tells it; once the core has gone, logged out with room to spare.
class externalAccount final : public backup::CloudAccount {
 public:
  explicit externalAccount(std::weak_ptr<External> ext) : ext_(std::move(ext)) {}
  bool LoggedIn() override {
    auto e = ext_.lock();
    return e && e->LoggedIn();
  }
  bool OutOfSpace() override {
    auto e = ext_.lock();
    return e && e->OutOfSpace();
  }

 private:
  std::weak_ptr<External> ext_;
};

// Folds case byte by byte for name comparison. The lambda takes unsigned char because std::tolower
// is undefined for negative values, which plain char can hold for bytes above 127.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// "Mon Jan 2 15:04:05" in the local zone.
std::string stampText(const datetime::Time& t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const datetime::Time local = t.Local();
  const auto f = local.Fields();
  // Adding the zone offset makes the division below count local calendar days, so the weekday
  // agrees with the local day of the month.
  const int64_t secs = local.Unix() + local.Offset();
  int64_t days = secs / 86400;
  // Integer division rounds towards zero, so times before the epoch need one more day taken off:
  // secs = -1 gives 0 with remainder -1, corrected to day -1.
  if (secs % 86400 < 0) --days;
  // The second modulo keeps the index within 0 to 6 for negative days: day 0 gives 4, Thu, and day
  // -1 gives 3, Wed.
  const int64_t weekday = ((4 + days) % 7 + 7) % 7;  // the epoch fell on a Thursday
  return fmt::format("{} {} {} {:02}:{:02}:{:02}", kDays[weekday], kMonths[f.month - 1], f.day, f.hour, f.minute,
                     f.second);
}

}  // namespace

// Returns the name itself when it is free, otherwise the first free numbered form, counting from
// 2: with "Docs" and "Docs (2)" taken the result is "Docs (3)". The loop ends only when the
// predicate reports a free name, so the predicate must not refuse everything.
std::string UniqueBackupName(const std::string& name, const std::function<bool(const std::string&)>& taken) {
  if (!taken(name)) return name;
  for (int i = 2;; ++i) {
    std::string candidate = fmt::format("{} ({})", name, i);
    if (!taken(candidate)) return candidate;
  }
}

// --- set-up -------------------------------------------------------------------------------------

Result<std::shared_ptr<Manager>> SetupBackup(BackupConfig cfg) {
  for (auto [missing, name] : {std::pair{!cfg.rt.env, "file system"}, std::pair{!cfg.rt.clock, "clock"},
                               std::pair{!cfg.rt.executor, "executor"},
                               std::pair{!cfg.IOStats, "input/output statistics"},
                               std::pair{!cfg.Crash, "crash reporter"}, std::pair{!cfg.Identity, "identity"},
                               std::pair{!cfg.StartScan, "scan starter"}, std::pair{!cfg.External, "daemon core"},
                               std::pair{!cfg.Database, "database"}, std::pair{!cfg.Device, "device"},
                               std::pair{!cfg.Remote, "remote tree"}, std::pair{!cfg.Missing, "missing-file manager"}}) {
    if (missing) return errors::Fail(errors::Errorf("backup set-up: no {}", name));
  }
  for (const char* name : {"cldb", "cldb.sqlite", "cldb.sqlite-wal", "cldb.sqlite-shm"}) {
    const LPath p = cfg.Appdata.Join(name);
    (void)fsenv::RemoveAll(*cfg.rt.env, p);
  }
  log::Print("qorsad.init.excludes");
  auto excluder = ignores::Service::New(ignores::Config{cfg.Appdata, cfg.Database, cfg.IgnoreHiddenFiles, cfg.rt.env});
  if (!excluder) return errors::Fail(errors::Wrap(excluder.error(), "setupExcludes"));
  auto [history, herr] = backuphistory::StoryStore::Setup(backuphistory::FromBackupDatabase(cfg.Database), *cfg.rt.clock);
  if (herr) return errors::Fail(errors::Wrap(herr, "history"));

  std::shared_ptr<Manager> m(new Manager(std::move(cfg)));
  m->excluder_ = std::move(*excluder);
  m->history_ = std::move(history);
  m->settings_ = std::make_shared<config::SchedulerRuntimeSettings>(m->cfg_.Settings);
  backup::SchedulerDeps d;
  d.excluder = m->excluder_;
  d.db = m->engineDB_;
  d.remote = m->cfg_.Remote;
  d.missing = m->cfg_.Missing;
  d.observer = m->cfg_.Observer;
  d.settings = m->settings_;
  d.datadir = m->cfg_.Appdata;
  d.account = std::make_shared<externalAccount>(m->external_);
  d.isDesktop = m->cfg_.IsDesktop;
  d.history = m->history_;
  d.crash = m->cfg_.Crash;
  d.start = m->cfg_.StartScan;
  d.rt = m->cfg_.rt;
  d.stats = m->cfg_.IOStats;
  m->scheduler_ = backup::Scheduler::NewScheduler(std::move(d));
  if (m->cfg_.RunPoller) m->poller_.Go([raw = m.get()] { raw->pollLoop(); });
  return m;
}

// The later initialisers read cfg_, not the moved-from parameter. Members are initialised in
// declaration order, so cfg_ must stay declared ahead of external_, db_ and engineDB_ in the
// class.
Manager::Manager(BackupConfig cfg)
    : cfg_(std::move(cfg)),
      external_(cfg_.External),
      db_(cfg_.Database),
      engineDB_(backup::FromDatabase(cfg_.Database)) {}

// Background work is ended first, since the poll loop and the tasks reach the scheduler and the
// backups through a raw this. The schedulers are stopped next, and only then are the backups
// detached.
Manager::~Manager() {
  closing_.Close();
  poller_.Stop();
  tasks_.Stop();
  if (scheduler_) (void)scheduler_->StopAll();
  std::map<LPath, std::shared_ptr<backup::Backup>> paths;
  {
    std::lock_guard lock(mu_);
    // Swapping the map out lets the detach calls below run without mu_ held.
    paths.swap(paths_);
  }
  for (auto& [p, b] : paths) (void)b->DetachScheduler();
}

// Runs fn in the task group and keeps a count of unfinished work for WaitTasks. The task uses this
// without owning it, which holds because the destructor stops tasks_ before any member is
// destroyed.
void Manager::go(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMu_);
    // Counted before the launch, not inside the task: otherwise WaitTasks could see zero between
    // the call to Go and the moment the task begins.
    ++running_;
  }
  bool started = tasks_.Go([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(tasksMu_);
    --running_;
    tasksCv_.notify_all();
  });
  // A group that refuses the task will never run the decrement above, so the count is taken back
  // here. Without this WaitTasks would wait forever.
  if (!started) {
    std::lock_guard lock(tasksMu_);
    --running_;
    tasksCv_.notify_all();
  }
}

// Blocks until no task is outstanding. A task that launches another through go() raises the count
// before its own decrement, so chains of tasks are waited for too. Calling this from inside such a
// task would never return, as the caller counts itself.
void Manager::WaitTasks() {
  std::unique_lock lock(tasksMu_);
  tasksCv_.wait(lock, [&] { return running_ == 0; });
}

// Updates are dropped silently when there is no scheduler or it has no observer, so callers need
// not check either.
void Manager::pushUpdate(backup::Backup& b, BackupUpdateHint h) {
  if (scheduler_ && scheduler_->BackupObserver()) scheduler_->BackupObserver()->pushUpdate(b, h);
}

std::shared_ptr<backup::BackupObserver> Manager::Observer() { return scheduler_->BackupObserver(); }

Result<filesysteminfo::Filesystem> Manager::filesystemInfo(const LPath& path) {
  return filesysteminfo::GetFilesystem(*cfg_.rt.env, path);
}

// For callers that carry on whether or not the save works: a failure is only logged, with the
// given text in front, and the in-memory root keeps its new value.
void Manager::saveRoot(backup::Backup& b, std::string_view failure) {
  if (Error err = db_->SaveRoot(b.GetRoot())) log::Printf("{}{}", failure, err.Message());
}

// Gives the backup a scheduler and starts it, paused or not. Errors are logged and not returned,
// so one failing folder does not keep a loop over many from reaching the rest; the backup stays in
// paths_ either way.
void Manager::attachAndStart(const std::shared_ptr<backup::Backup>& b, bool paused, std::string_view what) {
  const std::string path = b->Path().String();
  if (Error err = b->AttachScheduler(*scheduler_, external_->Events())) {
    log::Printf("{}Error adding scheduler for {} {}", what, path, err.Message());
    return;
  }
  if (Error err = b->StartScheduling(paused)) log::Printf("{}Error starting scheduler for {} {}", what, path, err.Message());
}

// --- loading and lifecycle ----------------------------------------------------------------------

Error Manager::Load() {
  auto roots = backup::GetBackupRootsFromDB(*engineDB_);
  if (!roots) {
    log::Printf("backup.load.db => {}", roots.error().Message());
    return roots.error();
  }
  std::vector<std::shared_ptr<backup::Backup>> pendingDeletes, pendingRenames;
  for (backupmodel::Root& root : *roots) {
    auto b = backup::Backup::NewBackup(root.Path, root.Name, *cfg_.rt.clock);
    b->SetRoot(root);
    b->SetDatabaseID(root.DatabaseID());
    {
      std::lock_guard lock(mu_);
      // Registered whatever its state, so backups being deleted or renamed still count in the
      // overlap and name checks when a folder is added.
      paths_[root.Path] = b;
    }
    b->BackupID = ++seed_;
    // A stored root without a file-system id gets one now and is saved at once. If the lookup or
    // the save fails, the row stays as it was and the next load tries again.
    if (root.FilesystemID.empty()) {
      if (auto fs = filesystemInfo(root.Path); !fs) {
        log::Printf("unable to get filesystemid for path: {} error: {}", root.Path.String(), fs.error().Message());
      } else {
        b->UpdateRoot([&](backupmodel::Root& r) { r.FilesystemID = fs->FilesystemID; });
        if (Error err = db_->SaveRoot(b->GetRoot())) {
          log::Printf("error saving root after filsystemid update: {}", err.Message());
        }
      }
    }
    // A copy taken after the id update. The branches below read this fixed state, not the root as
    // it was loaded.
    const backupmodel::Root r = b->GetRoot();
    if (b->IsDeleting()) {
      log::Printf("loaded backup that is currently deleting its remote data {} {}", r.Path.String(),
                  r.BackgroundDeleteJobID);
      // Only jobs still marked with the placeholder id are collected for reconciling. A root that
      // already has a real job id is just logged here.
      if (r.BackgroundDeleteJobID == backupmodel::kPendingBackgroundJob) pendingDeletes.push_back(b);
    } else if (b->IsRenaming()) {
      log::Printf("loaded backup that is currently renaming its remote copy {}", r.Path.String());
      if (r.BackgroundRenameJobID == backupmodel::kPendingBackgroundJob) pendingRenames.push_back(b);
    } else {
      // Working tree, local-files root and user name are set up only for ordinary backups, since
      // those being deleted or renamed are not started by Start either.
      if (cfg_.WorkWatcher) b->SetWorkingTree(cfg_.WorkWatcher->New(r.Path));
      if (cfg_.LocalFilesDB) {
        if (Error err = cfg_.LocalFilesDB->AddRoot(r.Path)) {
          log::Printf("WARNING: could not set localfiles root for backup {}", err.Message());
        }
      }
      const std::string user = external_->Username();
      // The current login's name is put on the in-memory root only; nothing in this loop writes it
      // back.
      b->UpdateRoot([&](backupmodel::Root& x) { x.Username = user; });
      log::Printf("qorsad.init.loadedbackup {} => {} (last completed: {})", r.Path.String(), r.Name,
                  stampText(r.LastCompleted));
    }
  }
  // Launched after the loop, so each reconciling task finds all stored roots in paths_. The path
  // is marked as pending before go(), so the mark is there by the time the task runs.
  for (auto& b : pendingDeletes) {
    {
      std::lock_guard lock(jobMu_);
      trackPending(pendingDelete_, b->Path());
    }
    go([this, b] { reconcilePendingDelete(b, "startup", true); });
  }
  for (auto& b : pendingRenames) {
    {
      std::lock_guard lock(jobMu_);
      trackPending(pendingRename_, b->Path());
    }
    go([this, b] { reconcilePendingRename(b, "startup", true); });
  }
  return {};
}

Error Manager::Start() {
  // The login event, the logged-in start and a settings import may all ask at once.
  std::lock_guard start(startMu_);
  {
    std::lock_guard life(lifeMu_);
    stopped_ = false;
  }
  if (started_) {
    Error err = scheduler_->ResumeAll(backup::Scheduler::DontForceScanOnResume);
    // The backups that a logout kept lost their schedulers with it: they get new ones as at the
    // first start.
    std::map<LPath, std::shared_ptr<backup::Backup>> paths;
    {
      std::lock_guard lock(mu_);
      paths = paths_;
    }
    const bool paused = external_->AllBackupsPaused();
    for (const auto& [p, b] : paths) {
      if (!b->GetScheduler() && !b->IsDeleting() && !b->IsRenaming()) attachAndStart(b, paused, "backup: ");
    }
    return err;
  }
  started_ = true;
  scheduler_->Init();
  std::weak_ptr<Manager> weak = weak_from_this();
  external_->WatchForChange(
      [](AppState old, AppState now) {
        return old == api::StreamAppStateResponse::Disconnected || now == api::StreamAppStateResponse::Disconnected;
      },
      [weak](AppState old, AppState now, const std::string& text, const qerror::Error* err) -> Error {
        auto self = weak.lock();
        if (!self) return errors::New("backup manager gone");
        return self->AppStateChanged(old, now, text, err);
      });

  std::map<LPath, std::shared_ptr<backup::Backup>> paths;
  {
    std::lock_guard lock(mu_);
    paths = paths_;
  }
  if (const device::DeviceConfigData dev = cfg_.Device->Get(); !dev.DeviceID.empty()) {
    std::vector<LPath> roots;
    for (const auto& [p, b] : paths) roots.push_back(p);
    auto task = cfg_.Missing->GetBackupDeviceCheckTask(dev.DeviceID, roots);
    if (!task) {
      log::Printf("backup: Warning could not get backup device check {} {}", dev.DeviceID, task.error().Message());
    } else if (*task && !(*task)->Paths.empty()) {
      if ((*task)->Type == backupmodel::DeviceCheckType::None) {
        log::Print("backup: Warning device checktype == NOOP");
      } else {
        for (const LPath& p : (*task)->Paths) {
          if (auto it = paths.find(p); it != paths.end()) {
            it->second->SetDeviceCheck((*task)->Type);
          } else {
            cfg_.Missing->ReportDeviceCheckForFolder(p, measure::Diff{}, {});
          }
        }
      }
    }
  }
  const bool paused = external_->AllBackupsPaused();
  for (const auto& [p, b] : paths) {
    if (b->IsDeleting()) {
      log::Printf("backup: not starting backup that is deleting its remote data {}", p.String());
    } else if (b->IsRenaming()) {
      log::Printf("backup: not starting backup that is renaming its remote data {}", p.String());
    } else {
      attachAndStart(b, paused, "backup: ");
    }
  }
  log::Print("backup: start");
  return {};
}

// Holding lifeMu_ across the scheduler stop orders it against a reconnect: either the reconnect
// finishes resuming first and is then stopped, or it sees stopped_ and resumes nothing. Errors are
// logged, and the result is success.
Error Manager::Stop() {
  std::lock_guard life(lifeMu_);
  stopped_ = true;
  if (Error err = scheduler_->StopAll()) log::Printf("backup.stop.scheduler => {}", err.Message());
  log::Print("backup: stop");
  return {};
}

// Unlike Stop, this leaves stopped_ as it is, so a later reconnect may resume the schedulers.
void Manager::StopAll() {
  if (Error err = scheduler_->StopAll()) log::Printf("backup.stop.scheduler => {}", err.Message());
}

Error Manager::Pause() { return scheduler_->StopAll(); }

// The predicate takes the place of DontForceScanOnResume and is asked per scheduler. It says yes
// only in interval mode and while backups are not paused as a whole.
Error Manager::Resume() {
  return scheduler_->ResumeAll([this](backup::BackupScheduler&) {
    return !external_->AllBackupsPaused() && settings_->GetScheduleMode() == settings::Interval;
  });
}

void Manager::Login() {
  Reset();
  cfg_.Device->Reset();
  if (Error err = db_->Reset()) {
    log::Printf("backup.login.db.reset.err =>  {}", err.Message());
  } else {
    log::Print("login.backup.reset.ok");
  }
  if (Error err = db_->SaveConfig(cfg_.Device->Get())) {
    log::Printf("error clearing internal device config: {}", err.Message());
  }
  // Reloaded from the emptied database: the previous user's ignore rules would apply otherwise.
  (void)excluder_->Reload();
}

// Removes the schedulers but leaves the backups in paths_. Detaching makes GetScheduler return
// null, which is how the next Start recognises the backups that need a new one.
void Manager::Logout() {
  for (const auto& b : BackupsSorted()) {
    auto s = b->GetScheduler();
    if (!s) continue;
    if (Error err = scheduler_->RemoveScheduler(s, 1)) log::Printf("Error during scheduler.reset {}", err.Message());
    // Its file events end with it; the next start attaches a new one.
    (void)b->DetachScheduler();
  }
}

void Manager::Reset() {
  (void)excluder_->Reload();
  std::map<LPath, std::shared_ptr<backup::Backup>> old;
  {
    std::lock_guard lock(mu_);
    old.swap(paths_);
  }
  // Detached after mu_ is released. The pending marks and errors are cleared as well, because they
  // are keyed to backups that are no longer loaded.
  for (auto& [p, b] : old) (void)b->DetachScheduler();
  std::lock_guard lock(jobMu_);
  pendingDelete_.clear();
  pendingRename_.clear();
  deleteErrors_.clear();
  renameErrors_.clear();
}

void Manager::SchedulerModeChanged(const config::BackupSettings& s) {
  // While everything is paused the individual backups are not switched, but the new mode is still
  // recorded and passed to the scheduler below.
  if (!external_->AllBackupsPaused()) {
    for (const auto& b : BackupsSorted()) {
      if (Error err = b->SchedulerModeChanged(s.Mode, *scheduler_, external_->Events())) {
        log::Printf("cfg.update.backupmode error for backup {}: {}", b->Name(), err.Message());
      }
    }
  }
  cfg_.Settings.Mode = s.Mode;
  scheduler_->UpdateSettings(s);
}

void Manager::EnsureSupportedBackupFolderCountState() {
  size_t count;
  {
    std::lock_guard lock(mu_);
    count = paths_.size();
  }
  if (count <= kMaxEventsBackups) return;
  const bool events = settings_->GetScheduleMode() == settings::Events;
  log::Printf("backup-mode-check: count: {} is_events: {}", count, events);
  if (events) {
    log::Print("Backup count => 64. Forcing interval backup");
    external_->ScheduleRevertedToInterval();
  }
}

// Returns a snapshot with local backups first, then remote ones, each group by name in
// case-sensitive order. The pointers keep the backups alive, so callers can loop over the result,
// and even remove entries from paths_, without holding mu_.
std::vector<std::shared_ptr<backup::Backup>> Manager::BackupsSorted() {
  std::vector<std::pair<backupmodel::Root, std::shared_ptr<backup::Backup>>> all;
  {
    std::lock_guard lock(mu_);
    // Roots are copied along with the pointers, so the comparison works on fixed values. A rename
    // on another thread during the sort could otherwise give the sort inconsistent answers.
    for (const auto& [p, b] : paths_) all.emplace_back(b->GetRoot(), b);
  }
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a.first.Remote != b.first.Remote) return !a.first.Remote;
    return a.first.Name < b.first.Name;
  });
  std::vector<std::shared_ptr<backup::Backup>> out;
  out.reserve(all.size());
  for (auto& [r, b] : all) out.push_back(std::move(b));
  return out;
}

std::vector<std::string> Manager::GetAllBackupPaths() {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [p, b] : paths_) out.push_back(p.String());
  return out;
}

// Rescans start only when the new rule was accepted. They run as tasks, so the caller does not
// wait for them, and a failing scan is not reported back.
Error Manager::SetIgnoreHiddenFiles(bool on) {
  if (Error err = excluder_->IgnoreHiddenFiles(on)) return err;
  for (const auto& b : BackupsSorted()) {
    go([b] { (void)b->Scan(); });
  }
  return {};
}

Error Manager::CountTree(const LPath& path, const backup::CountReceiver& receiver) {
  backup::CountTreeDeps d;
  d.db = engineDB_;
  d.remote = cfg_.Remote;
  d.rt = cfg_.rt;
  d.settings = settings_;
  d.isDesktop = cfg_.IsDesktop;
  d.clock = cfg_.rt.clock;
  d.crash = cfg_.Crash;
  return backup::CountTree(d, path, receiver);
}

Error Manager::AppStateChanged(AppState, AppState now, const std::string&, const qerror::Error*) {
  if (now == api::StreamAppStateResponse::Disconnected) {
    log::Print("backup: disconnected");
    // Asked of the schedulers before the map's lock is taken, which the status takes too.
    std::map<LPath, bool> now;
    for (const auto& b : BackupsSorted()) {
      auto s = b->GetScheduler();
      auto tree = b->WorkingTree();
      const bool working = (tree && tree->IsWorking()) || (s && (s->WaitingForScan() || s->IsScanning()));
      log::Printf("backup: {} {}", b->Path().String(), working ? "was working" : "was not working");
      now[b->Path()] = working;
    }
    {
      std::lock_guard lock(wasWorkingMu_);
      for (const auto& [root, working] : now) wasWorking_[root] = working;
    }
    if (Error err = scheduler_->StopAll()) log::Printf("backup: stop error after disconnect: {}", err.Message());
    log::Print("backup: disconnect complete");
    return {};
  }
  std::lock_guard life(lifeMu_);
  if (stopped_) {
    log::Print("backup: reconnected after stop, nothing resumed");
    return {};
  }
  log::Print("backup: reconnected");
  Error err = scheduler_->ResumeAll([this](backup::BackupScheduler& s) {
    std::lock_guard lock(wasWorkingMu_);
    const LPath root = s.Root();
    auto it = wasWorking_.find(root);
    if (it != wasWorking_.end() && it->second) {
      log::Printf("backup: previous backup was running {}", root.String());
      return true;
    }
    log::Printf("backup: previous backup was not running {}", root.String());
    return false;
  });
  if (err) log::Printf("backup: resume error after reconnect: {}", err.Message());
  std::lock_guard lock(wasWorkingMu_);
  wasWorking_.clear();
  return {};
}

// --- adding -------------------------------------------------------------------------------------

Result<filesysteminfo::Filesystem> Manager::validateRoot(const LPath& path, bool skipExisting, bool ignoreWarning,
                                                         const backup::Backup* except) {
  std::lock_guard lock(mu_);
  if (!skipExisting) {
    for (const auto& [root, b] : paths_) {
      if (b.get() == except) continue;
      if (root.Equal(path)) return errors::Fail(coded::Errorf(100, "[{}] is already added to backup", path));
      if (path.IsParentOf(root)) {
        return errors::Fail(coded::Errorf(101, "a subfolder of [{}] is already added to backup", path));
      }
      if (root.IsParentOf(path)) return errors::Fail(coded::Errorf(102, "is child of existing backup [{}]", root));
    }
  }
  auto [st, err] = external_->BackupStat(path, ignoreWarning);
  if (err) {
    if (st.Exists) {
      // Passed on unwrapped, so callers can still recognise it with errors::Is; other failures on
      // an existing path are folded into code 103.
      if (errors::Is(err, ErrMountableFilesystem())) return errors::Fail(err);
      return errors::Fail(coded::Errorf(103, "Cannot add {} to backup: {}", path, err.Message()));
    }
    return errors::Fail(coded::Errorf(104, "Path {} does not exist", path));
  }
  if (!st.Info) return errors::Fail(coded::Errorf(103, "Cannot add {} to backup: {}", path, "no file-system information"));
  return *st.Info;
}

// Picks a name that clashes with neither loaded nor stored backups. The backup given as except
// does not block its own name, in memory or in the database. If the stored roots cannot be read,
// only the loaded names are considered.
std::string Manager::uniqueName(const std::string& name, backup::Backup* except) {
  std::set<std::string> names;
  {
    std::lock_guard lock(mu_);
    for (const auto& [p, b] : paths_) {
      if (b.get() != except) names.insert(lower(b->Name()));
    }
  }
  // Roots stored but not loaded (another login's, or being imported) hold their names too.
  if (auto roots = db_->GetRoots()) {
    for (const auto& r : *roots) {
      if (!except || !r.Path.Equal(except->Path())) names.insert(lower(r.Name));
    }
  }
  // Remote names are compared without case, so "docs" and "Docs" would share a folder.
  return UniqueBackupName(name, [&](const std::string& n) { return names.contains(lower(n)); });
}

Error Manager::AddBackup(const AddBackupPathRequest& req) {
  auto fs = validateRoot(req.Path, req.ConfirmExistingFilesystemID, req.IgnoreMountableFilesystemWarning);
  if (!fs) {
    log::Printf("unable to verify root of backup[{}] => {}", req.Path.String(), coded::MessageOf(fs.error()));
    return fs.error();
  }
  if (auto existing = BackupForPath(req.Path)) {
    if (!req.ConfirmExistingFilesystemID) return coded::Errorf(100, "Already added path: {}", req.Path);
    auto info = filesystemInfo(req.Path);
    if (!info) return Internal("Unable to get filesysteminfo. cannot confirm existing backup: " + info.error().Message());
    log::Printf("confirming change of existing backup filesystem id: {} => {}", existing->GetRoot().FilesystemID,
                info->FilesystemID);
    existing->UpdateRoot([&](backupmodel::Root& r) {
      r.FilesystemID = info->FilesystemID;
      r.Remote = false;
    });
    if (Error err = db_->SaveRoot(existing->GetRoot())) {
      return Internal("Unable to save filesystemid when confirming: " + err.Message());
    }
    attachAndStart(existing, external_->AllBackupsPaused(), "");
    return {};
  }
  std::string name = req.Path.Base();
  if (!req.Override.empty()) {
    log::Printf("backup: attempting {} => {}", req.Override, name);
    name = req.Override;
  }
  const std::string unique = uniqueName(name, nullptr);
  if (unique != name) log::Printf("backup: name {} is taken, using {}", name, unique);

  auto b = backup::Backup::NewBackup(req.Path, unique, *cfg_.rt.clock);
  const std::string remoteID = cfg_.Device->Get().DeviceRemoteID;
  const std::string user = external_->Username();
  b->UpdateRoot([&](backupmodel::Root& r) {
    r.FilesystemID = fs->FilesystemID;
    r.Username = user;
    r.Device = remoteID;
    r.DeviceID = remoteID;
    r.AutoRepairVersion = 1;
    r.Remote = false;
  });
  b->BackupID = ++seed_;
  if (cfg_.WorkWatcher) b->SetWorkingTree(cfg_.WorkWatcher->New(req.Path));
  if (cfg_.LocalFilesDB) (void)cfg_.LocalFilesDB->AddRoot(req.Path);
  if (Error err = excluder_->AddRoot(req.Path)) {
    log::Printf("UNABLE TO ADD ROOT TO IGNORE {} {}", err.Message(), req.Path.String());
  }
  auto [id, err] = db_->AddRoot(b->GetRoot());
  if (err) {
    Error out = Internal(fmt::format("Error adding {}: {}", req.Path.String(), err.Message()));
    log::Print(out.Message());
    return out;
  }
  log::Printf("backup: added {}", req.Path.String());
  b->SetDatabaseID(id);
  {
    std::lock_guard lock(mu_);
    paths_[req.Path] = b;
  }
  rootInPlace(*b);
  attachAndStart(b, external_->AllBackupsPaused(), "backup: ");
  EnsureSupportedBackupFolderCountState();
  return {};
}

std::shared_ptr<backup::Backup> Manager::BackupForPath(const LPath& path) {
  std::lock_guard lock(mu_);
  for (const auto& [root, b] : paths_) {
    if (root.Equal(path) || root.IsParentOf(path)) return b;
  }
  return nullptr;
}

std::shared_ptr<BackupFolder> Manager::GetBackupForPath(const LPath& path) {
  auto b = BackupForPath(path);
  return b ? std::make_shared<Folder>(std::move(b)) : nullptr;
}

// True for a backup's own remote root, or for a folder beneath it that the database knows. A path
// below the root is mapped to its local counterpart: with remote root R and local root L, R/a/b is
// looked up as L/a/b. Lookup errors count as unknown and the search moves to the next backup.
bool Manager::KnowsRemoteFolder(const remotepath::RPath& p) {
  for (const auto& b : BackupsSorted()) {
    auto remote = b->RemotePath();
    if (!remote) continue;
    if (remote->Equal(p)) return true;
    if (!remote->IsParentOf(p)) continue;
    auto rel = p.RelativeTo(*remote);
    if (!rel) continue;
    auto folder = db_->GetFolder(b->DatabaseID(), b->Path().JoinRel(*rel));
    if (folder && folder->has_value()) return true;
  }
  return false;
}

// A path names a backup only through its own root or a root that contains it: matching by the
// last component alone would let "/x/Photos" act on the backup of "/home/u/Photos".
std::shared_ptr<backup::Backup> Manager::match(const LPath& path) {
  std::lock_guard lock(mu_);
  // The exact key is tried first, so a root of its own wins over one that merely contains the
  // path.
  if (auto it = paths_.find(path); it != paths_.end()) return it->second;
  for (const auto& [root, b] : paths_) {
    if (root.Equal(path) || root.IsParentOf(path)) return b;
  }
  return nullptr;
}

// --- scans, repairs and the device --------------------------------------------------------------

// The given paths' backups, or every backup when none is given; a failure on a given path
// ends the run, one on the whole list is only logged.
Error Manager::eachBackup(const std::vector<LPath>& given, std::string_view what,
                          const std::function<Error(backup::Backup&, const LPath&)>& act) {
  // Refused up front while all backups are paused, before any path is looked at.
  if (external_->AllBackupsPaused()) return coded::Errorf(130, "can't queue {} while paused", what);
  std::vector<LPath> paths = given;
  if (paths.empty()) {
    for (const auto& b : BackupsSorted()) paths.push_back(b->Path());
  }
  for (const LPath& p : paths) {
    auto b = match(p);
    if (!b) return coded::Errorf(110, "cannot find backup for {}", p);
    if (Error err = act(*b, p)) {
      log::Printf("cannot {} {}: {}", what, p.String(), err.Message());
      if (!given.empty()) return err;
    }
  }
  return {};
}

// A given path equal to the root scans the whole backup; a path below it, such as Photos/2024
// inside Photos, scans only that part.
Error Manager::Scan(const std::vector<LPath>& given) {
  return eachBackup(given, "scan", [](backup::Backup& b, const LPath& p) {
    if (b.IsPaused()) {
      log::Printf("Skipping scan of {} as it is paused", p.String());
      // An empty error counts as success, so a single paused backup does not end the run for the
      // paths after it.
      return Error();
    }
    return b.Path().Equal(p) ? b.Scan() : b.PartialScan(p);
  });
}

// Repair has no partial form here: a path inside a backup repairs that whole backup.
Error Manager::Repair(const std::vector<LPath>& given) {
  return eachBackup(given, "repair", [](backup::Backup& b, const LPath&) { return b.Repair(); });
}

void Manager::HandleRestoreLocalDevice() {
  const std::string remoteID = cfg_.Device->Get().DeviceRemoteID;
  const bool paused = external_->AllBackupsPaused();
  for (const auto& b : BackupsSorted()) {
    const backupmodel::Root before = b->GetRoot();
    backupmodel::Root after = before;
    after.Device = remoteID;
    after.DeviceID = remoteID;
    if (Error err = db_->SaveRoot(after)) {
      log::Printf("err saving root: {}", err.Message());
      continue;
    }
    b->SetRoot(after);
    const std::string path = b->Path().String();
    if (Error err = b->AttachScheduler(*scheduler_, external_->Events())) {
      log::Printf("Error adding scheduler for {} {}", path, err.Message());
      continue;
    }
    if (Error err = b->StartScheduling(paused)) {
      log::Printf("Error starting scheduler for {} {}", path, err.Message());
      continue;
    }
    go([b] { (void)b->Repair(); });
  }
}

Error Manager::HandleResetLocalDevice() {
  for (const auto& b : BackupsSorted()) {
    if (Error err = RemoveBackup(b->Path())) return err;
  }
  cfg_.Device->Reset();
  cfg_.Identity->SetDeviceName("");
  if (Error err = db_->SaveConfig(cfg_.Device->Get())) log::Printf("qorsad.reset-device.save.err => {}", err.Message());
  return {};
}

// Translates a local path to its remote one by keeping the part below the root: with root L stored
// remotely as R, L/a/b becomes R/a/b. The root must be exactly the path of a loaded backup; one
// that merely lies inside a backup is refused.
Result<remotepath::RPath> Manager::RemotePathFromRoot(const LPath& path, const api::ContextMenuRoot& root) {
  auto rootPath = localpath::NewFromPublicString(root.backuppath());
  if (!rootPath) return errors::Fail(rootPath.error());
  auto rel = path.RelativeTo(*rootPath);
  if (!rel) return errors::Fail(rel.error());
  std::shared_ptr<backup::Backup> b;
  {
    std::lock_guard lock(mu_);
    if (auto it = paths_.find(*rootPath); it != paths_.end()) b = it->second;
  }
  if (!b) return errors::Fail(errors::Errorf("could not find backup {}", rootPath->String()));
  auto remote = b->RemotePath();
  if (!remote) return errors::Fail(remote.error());
  return remote->JoinRel(*rel);
}

bool Manager::IsIgnored(const LPath& path, const LPath& root, const fsenv::FileInfo& info) {
  return excluder_->Ignore(path, root, info).first;
}

}  // namespace qorsa::backupapp

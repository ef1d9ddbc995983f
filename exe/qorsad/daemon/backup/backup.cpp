#include "exe/qorsad/daemon/backup/backup.h"

#include <utility>

#include <fmt/format.h>

#include "exe/qorsad/daemon/backup/scan.h"
#include "pkg/log/log.h"

namespace qorsa::backup {

using qerror::BackupError;

namespace {

// Counted in bytes, not characters: a name of 100 three-byte UTF-8 characters is 300 bytes and is
// refused.
constexpr size_t kMaxNameBytes = 255;

int64_t Millis(const datetime::Time& t) { return datetime::ToMilliseconds(t); }

}  // namespace

const Error& ErrSchedulerNotInitialized() {
  static const Error e = errors::NewSentinel("Scheduler not initialized");
  return e;
}

// Accepts only what can stand as a single path segment, so a device id or backup name can neither
// add a level to the remote path nor climb out of it.
Error CheckRemoteName(std::string_view name) {
  if (name.empty()) return errors::New("empty name");
  if (name == "." || name == "..") return errors::Errorf("invalid name {}", name);
  if (name.size() > kMaxNameBytes) return errors::Errorf("name longer than {} bytes", kMaxNameBytes);
  // unsigned matters: where char is signed, the bytes of non-ASCII UTF-8 text are negative and
  // would fail the test against 0x20.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return errors::New("name holds a control character");
    if (c == '/') return errors::New("name holds a \"/\"");
  }
  return {};
}

std::shared_ptr<Backup> Backup::NewBackup(LPath path, std::string name, concurrent::Clock& clock) {
  auto b = std::shared_ptr<Backup>(new Backup(std::move(path), std::move(name), clock));
  b->breadcrumb("NewBackup " + b->Path().String());
  return b;
}

// counter_ is built from path before the body moves path into root_; members are initialised
// before the body runs.
Backup::Backup(LPath path, std::string name, concurrent::Clock& clock) : counter_(path), clock_(clock) {
  root_.Path = std::move(path);
  root_.Name = std::move(name);
}

// Detaching goes through the raw owner_ pointer, so a Scheduler must still exist when a Backup
// attached to it is destroyed.
Backup::~Backup() { (void)DetachScheduler(); }

void Backup::breadcrumb(std::string message) {
  Scheduler* owner;
  {
    std::lock_guard lock(mu_);
    owner = owner_;
  }
  breadcrumb(owner, std::move(message));
}

// Takes the owner as an argument for DetachScheduler, which has already cleared owner_ when it
// leaves its message.
void Backup::breadcrumb(Scheduler* owner, std::string message) {
  if (owner && owner->deps_.crash) owner->deps_.crash->Breadcrumb("backup", message, "info");
}

// --- what a scan sees ---

LPath Backup::Path() {
  std::lock_guard lock(rootMu_);
  return root_.Path;
}

std::string Backup::Name() {
  std::lock_guard lock(rootMu_);
  return root_.Name;
}

std::string Backup::DatabaseID() {
  std::lock_guard lock(rootMu_);
  return databaseID_;
}

Result<remotepath::RPath> Backup::RemotePath() {
  std::string device, name;
  {
    std::lock_guard lock(rootMu_);
    device = root_.DeviceID;
    name = root_.Name;
  }
  // A slash in the backup name becomes a colon before the check, which would refuse it:
  // "photos/2024" is stored as "photos:2024". The device id is not rewritten, so a slash there is
  // an error.
  std::replace(name.begin(), name.end(), '/', ':');
  if (Error e = CheckRemoteName(device)) return errors::Fail(errors::Wrapf(e, "backup device id {:?}", device));
  if (Error e = CheckRemoteName(name)) return errors::Fail(errors::Wrapf(e, "backup name {:?}", name));
  return remotepath::NewFromModulePath(remotepath::Backup, device, name);
}

backupmodel::Root Backup::GetRoot() {
  std::lock_guard lock(rootMu_);
  return root_;
}

// change runs with rootMu_ held, so it must not call Path, Name, GetRoot or anything else here
// that takes that lock. In return, no other write falls between its read and its write, as could
// happen with GetRoot followed by SetRoot.
void Backup::UpdateRoot(const std::function<void(backupmodel::Root&)>& change) {
  std::lock_guard lock(rootMu_);
  change(root_);
}

void Backup::SetRoot(backupmodel::Root root) {
  std::lock_guard lock(rootMu_);
  root_ = std::move(root);
}

void Backup::SetDatabaseID(std::string id) {
  std::lock_guard lock(rootMu_);
  databaseID_ = std::move(id);
}

std::shared_ptr<workingtree::WorkingTree> Backup::WorkingTree() {
  std::lock_guard lock(mu_);
  return workingTree_;
}

void Backup::SetWorkingTree(std::shared_ptr<workingtree::WorkingTree> tree) {
  std::lock_guard lock(mu_);
  workingTree_ = std::move(tree);
}

bool Backup::IsPaused() {
  std::lock_guard lock(rootMu_);
  return root_.Paused;
}

// --- errors ---

void Backup::setRootError(BackupError::Code code, std::string message) {
  // Path takes rootMu_, so it is read before errorMu_ is locked. The root has one folder record at
  // a time: a new error replaces the one before.
  const LPath root = Path();
  BackupError rec;
  rec.set_code(code);
  rec.set_path(root.String());
  rec.set_message(std::move(message));
  std::lock_guard lock(errorMu_);
  folderErrors_[root] = std::move(rec);
}

void Backup::ResetInvalids() {
  std::lock_guard lock(errorMu_);
  folderErrors_.clear();
  fileErrors_.clear();
}

void Backup::clearErrors() {
  {
    std::lock_guard lock(errorMu_);
    folderErrors_.clear();
    fileErrors_.clear();
  }
  // The counter keeps totals of its own, so emptying the maps is not enough; what it reports now
  // is subtracted from it.
  const measure::Count e = counter_.Errors();
  counter_.ClearErrors(e.Files, e.Bytes);
}

void Backup::IgnoredScanPath(const LPath& path, const Error& err) {
  BackupError rec = backupFileError(path, err);
  std::lock_guard lock(errorMu_);
  // One unreadable folder should not fill the list with everything below it: once "/r/a" is
  // recorded as denied, a denial for "/r/a/b" is dropped. The test looks upwards only, so a child
  // recorded before its parent stays.
  if (rec.code() == BackupError::PermissionDenied) {
    for (const auto& [p, e] : folderErrors_) {
      if (e.code() == BackupError::PermissionDenied && p.IsParentOf(path)) {
        log::Printf("Ignoring error as parent has same {}", path.String());
        return;
      }
    }
  }
  folderErrors_[path] = std::move(rec);
}

void Backup::ReportRootDeleted() {
  setRootError(BackupError::RootDeleted, "Root cannot be found. Either it was deleted or it is not mounted");
}

void Backup::ReportRootPermissionDenied(const Error& err) { setRootError(BackupError::PermissionDenied, err.Message()); }

void Backup::ReportRootError(const Error& err) { setRootError(BackupError::Unknown, err.Message()); }

// Removes the root's record only if it is RootDeleted; a permission or watch error on the root
// survives the folder being found again.
void Backup::ensureNotDeleted() {
  const LPath root = Path();
  std::lock_guard lock(errorMu_);
  auto it = folderErrors_.find(root);
  if (it != folderErrors_.end() && it->second.code() == BackupError::RootDeleted) folderErrors_.erase(it);
}

void Backup::ReportRootEmpty() {
  // Must come before setRootError, or it would wipe the error just recorded.
  ResetInvalids();
  setRootError(BackupError::RootEmpty, "Root unexpectedly empty. Ignoring incase of unmount");
}

// Erases whatever error the root holds, whichever code it has.
void Backup::ClearRootError() {
  const LPath root = Path();
  std::lock_guard lock(errorMu_);
  folderErrors_.erase(root);
}

void Backup::AddUploadError(const LPath& path, const backupmodel::File& file, const Error& err) {
  BackupError rec = backupFileError(path, err);
  {
    std::lock_guard lock(errorMu_);
    auto it = fileErrors_.find(path);
    // A repeated failure replaces the record but keeps the first file and is not counted again. If
    // a file of 10 bytes fails, grows to 12 and fails again, the counter still holds one file and
    // 10 bytes, which is what ClearUploadError later takes off.
    if (it != fileErrors_.end()) {
      it->second.record = std::move(rec);
      return;
    }
    fileErrors_[path] = FileError{file, std::move(rec)};
  }
  counter_.AddErrors(1, file.Size);
}

void Backup::ClearUploadError(const LPath& path) {
  // Cheap way out for the usual case of no errors, without taking errorMu_.
  if (counter_.Errors().Files == 0) return;
  int64_t size = 0;
  {
    std::lock_guard lock(errorMu_);
    auto it = fileErrors_.find(path);
    if (it == fileErrors_.end()) return;
    // The size stored with the error, not the file's present one, so the subtraction matches what
    // AddUploadError added.
    size = it->second.file.Size;
    fileErrors_.erase(it);
  }
  counter_.ClearErrors(1, size);
}

// Removes the records below the folder in one pass and takes their sum off the counter in a single
// call. A record on the folder's own path is no child of it and is left to ClearUploadError.
void Backup::ClearUploadErrors(const LPath& folder) {
  if (counter_.Errors().Files == 0) return;
  int64_t files = 0, bytes = 0;
  {
    std::lock_guard lock(errorMu_);
    for (auto it = fileErrors_.begin(); it != fileErrors_.end();) {
      if (folder.IsParentOf(it->first)) {
        ++files;
        bytes += it->second.file.Size;
        it = fileErrors_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (files) counter_.ClearErrors(files, bytes);
}

// Compares the twins of a folder with those reported last time, kept in caseTwins_. If A.txt and
// a.TXT were held and only A.txt is reported now, the error on a.TXT is cleared and the one on
// A.txt renewed, without being counted twice. An empty list clears all that was held.
void Backup::ReportCaseTwins(const LPath& folder, std::vector<CaseTwin> twins) {
  std::vector<LPath> gone;
  {
    std::lock_guard lock(errorMu_);
    auto it = caseTwins_.find(folder);
    if (it == caseTwins_.end() && twins.empty()) return;
    if (it != caseTwins_.end()) {
      for (const auto& p : it->second) {
        bool still = false;
        for (const auto& t : twins) still = still || t.Path == p;
        if (!still) gone.push_back(p);
      }
    }
    if (twins.empty()) {
      caseTwins_.erase(folder);
    } else {
      auto& held = caseTwins_[folder];
      held.clear();
      for (const auto& t : twins) held.push_back(t.Path);
    }
  }
  // Runs after errorMu_ is released, because both calls below take it themselves.
  for (const auto& p : gone) ClearUploadError(p);
  for (const auto& t : twins) AddUploadError(t.Path, t.File, CaseTwinError(t));
}

// The keys carry the answer and the value is true throughout. A path with both a file and a folder
// error appears once.
std::map<LPath, bool> Backup::ErrorPaths() {
  std::map<LPath, bool> out;
  std::lock_guard lock(errorMu_);
  for (const auto& [p, e] : fileErrors_) out[p] = true;
  for (const auto& [p, e] : folderErrors_) out[p] = true;
  return out;
}

// first holds the file errors, second the folder errors.
std::pair<std::vector<BackupError>, std::vector<BackupError>> Backup::GetErrors() {
  std::pair<std::vector<BackupError>, std::vector<BackupError>> out;
  std::lock_guard lock(errorMu_);
  for (const auto& [p, e] : fileErrors_) out.first.push_back(e.record);
  for (const auto& [p, e] : folderErrors_) out.second.push_back(e);
  return out;
}

bool Backup::IsError(const LPath& path) {
  std::lock_guard lock(errorMu_);
  return folderErrors_.contains(path) || fileErrors_.contains(path);
}

// --- scheduler ---

std::shared_ptr<BackupScheduler> Backup::GetScheduler() {
  // The caller gets its own reference, so the scheduler object stays alive even if DetachScheduler
  // runs meanwhile.
  std::lock_guard lock(mu_);
  return scheduler_;
}

// An earlier scheduler must be detached without error before the new one is taken on; otherwise
// the folder is left with none.
Error Backup::AttachScheduler(Scheduler& scheduler, WatchFactory fsw) {
  if (Error err = DetachScheduler()) {
    if (scheduler.deps_.crash)
      scheduler.deps_.crash->Capture(fmt::format("AttachScheduler could not DetachScheduler [{}]", err.Message()), "");
    return err;
  }
  {
    // owner_ is set first so that the breadcrumb below can reach the crash reporter. mu_ is free
    // again while NewBackupScheduler works with *this, so calls back into this object cannot
    // deadlock on it.
    std::lock_guard lock(mu_);
    owner_ = &scheduler;
  }
  breadcrumb("AttachScheduler " + Name());
  auto s = scheduler.NewBackupScheduler(*this);
  std::lock_guard lock(mu_);
  scheduler_ = std::move(s);
  excluder_ = scheduler.Excluder();
  fsw_ = std::move(fsw);
  return {};
}

void Backup::stopEvents() {
  std::unique_ptr<FileEvents> ev;
  {
    std::lock_guard lock(mu_);
    ++eventsGen_;  // a start under way must not install its debouncer
    ev = std::move(events_);
  }
  // Stopped outside mu_: the debouncer's callback calls GetScheduler, which needs that lock.
  if (ev) ev->stop();
}

bool Backup::HasFileEvents() {
  std::lock_guard lock(mu_);
  return events_ != nullptr;
}

uint64_t Backup::EventsTaken() {
  std::lock_guard lock(mu_);
  return events_ ? events_->Taken() : 0;
}

Error Backup::DetachScheduler() {
  // The watch goes first, so that file events stop asking for scans before the scheduler is taken
  // away.
  stopEvents();
  std::shared_ptr<BackupScheduler> s;
  Scheduler* owner;
  {
    std::lock_guard lock(mu_);
    s = std::move(scheduler_);
    // The folder can outlive the scheduler it leaves.
    owner = std::exchange(owner_, nullptr);
  }
  // Nothing was attached, or an earlier call has already detached it, so calling twice is
  // harmless.
  if (!s) return {};
  // Also out of the daemon's list: a detached scheduler that ResumeAll started again would run
  // a second loop for the folder, and would outlive the backup it refers to.
  Error err = owner ? owner->RemoveScheduler(s, 0) : s->Stop();
  breadcrumb(owner, "DetachScheduler for " + Name());
  return err;
}

Error Backup::startEvents(Scheduler& scheduler, const WatchFactory& fsw) {
  uint64_t gen;
  {
    // One start at a time: two watches of one root would take each other's registration.
    std::lock_guard lock(mu_);
    if (events_ || eventsStarting_) return {};
    eventsStarting_ = true;
    gen = eventsGen_;
  }
  auto fail = [this](Error err) {
    std::lock_guard lock(mu_);
    eventsStarting_ = false;
    return err;
  };
  if (!fsw) return fail(errors::New("no file-system watcher"));
  const LPath root = Path();
  std::shared_ptr<events::Watcher> watch = fsw(root);
  if (!watch) return fail(errors::New("no file-system watcher"));
  // Registered here, so that a failure is known at once; the debouncer only sets the callback.
  if (Error err = watch->Watch([](const events::LocalEvent&) {})) return fail(err);
  std::weak_ptr<Backup> weak = weak_from_this();
  // The debouncer's scans go to this backup's scheduler while the backup lives.
  class EventScans final : public FileEventsTarget {
   public:
    explicit EventScans(std::weak_ptr<Backup> b) : b_(std::move(b)) {}
    Error EventScan(std::vector<LPath> folders) override {
      auto self = b_.lock();
      if (!self) return {};
      auto s = self->GetScheduler();
      if (!s) return ErrSchedulerNotInitialized();
      return s->Scan(scanRequest{backupmodel::ScanOperation::EventScan, std::move(folders)});
    }
    Error FullScan() override {
      auto self = b_.lock();
      return self ? self->Scan() : Error();
    }

   private:
    std::weak_ptr<Backup> b_;
  };
  auto ev = FileEvents::NewFileEvents(root, std::make_shared<EventScans>(weak), scheduler.Excluder(), watch, scheduler.deps_.crash,
                                      *scheduler.deps_.rt.clock, *scheduler.deps_.rt.env);
  {
    std::lock_guard lock(mu_);
    eventsStarting_ = false;
    if (gen == eventsGen_) {
      events_ = std::move(ev);
      return {};
    }
  }
  ev->stop();
  return {};
}

// Starts the watch if the folder needs one and has none. A failure is not passed on: the folder
// changes to interval scans and shows the reason as a root error.
void Backup::ensureScheduleDependants() {
  Scheduler* owner;
  WatchFactory fsw;
  {
    std::lock_guard lock(mu_);
    if (!scheduler_ || events_ || !owner_) return;
    owner = owner_;
    fsw = fsw_;
  }
  // Checked after mu_ is released, since GetRoot takes another lock. Remote folders and the other
  // schedule modes get no watch.
  if (owner->Settings().GetScheduleMode() != settings::Events || GetRoot().Remote) return;
  if (Error err = startEvents(*owner, fsw)) {
    log::Printf("fsw: could not watch path {} => {}", Path().String(), err.Message());
    // Without events the folder would never be scanned: it goes by the interval instead.
    eventsFallback_ = true;
    ReportRootError(errors::Wrap(err, "cannot watch the folder for changes, scanning at the interval instead"));
    return;
  }
  // exchange returns the old value, so the root error is cleared only when an earlier failed watch
  // had put the folder into fallback.
  if (eventsFallback_.exchange(false)) ClearRootError();
}

// On a task of the daemon-wide Scheduler, which waits for it before it goes: the count reads
// the Scheduler's database and the folder's counter.
void Backup::countLater(const std::shared_ptr<BackupScheduler>& s) {
  Scheduler* owner;
  {
    std::lock_guard lock(mu_);
    owner = owner_;
  }
  // The folder is held too: its scheduler refers to it.
  std::weak_ptr<BackupScheduler> weak = s;
  std::weak_ptr<Backup> self = weak_from_this();
  auto count = [weak, self] {
    // Declared before s and so destroyed after it: the scheduler refers to the folder and has to
    // let go first.
    auto b = self.lock();
    auto s = weak.lock();
    if (b && s) s->StartCount();
  };
  if (!owner || !owner->tasks_.Go(count)) return;
}

// Failing to get the first scan going is logged, not returned; the only error is a missing
// scheduler. Settings and root decide between a repair, a count and a full scan.
Error Backup::StartScheduling(bool paused) {
  auto s = GetScheduler();
  if (!s) {
    Scheduler* owner;
    {
      std::lock_guard lock(mu_);
      owner = owner_;
    }
    if (owner && owner->deps_.crash)
      owner->deps_.crash->Capture("StartScheduling called when scheduler not initialized", "");
    return ErrSchedulerNotInitialized();
  }
  breadcrumb("StartScheduling " + Name());
  ensureScheduleDependants();
  // A paused folder gets its watch and a count, but its loop is not started.
  if (paused) {
    countLater(s);
    return {};
  }
  (void)s->Start();
  const backupmodel::Root root = GetRoot();
  // A version of zero or less means a repair runs in place of the first full scan.
  if (root.AutoRepairVersion <= 0) {
    log::Printf("Auto repairing {} [{} => {}]", root.Name, root.AutoRepairVersion, 1);
    if (Error err = s->Scan(scanRequest{backupmodel::ScanOperation::Repair, {root.Path}}))
      log::Printf("could not repair {}: {}", root.Name, err.Message());
  } else if (s->ScheduleMode() == settings::Scheduled) {
    log::Printf("no initial scan for scheduled backup of {}", root.Name);
    countLater(s);
  } else if (!s->IsRunning()) {
    // Scan would start scheduling again, and again.
    log::Printf("could not scan {}: scheduler not running", root.Name);
  } else if (Error err = Scan()) {
    log::Printf("could not scan {}: {}", root.Name, err.Message());
  }
  return {};
}

Error Backup::SchedulerModeChanged(settings::ScheduleMode mode, Scheduler& scheduler, WatchFactory fsw) {
  breadcrumb(fmt::format("SchedulerModeChanged {} {}", Name(), settings::ScheduleMode_Name(mode)));
  // Leaving the events mode stops the watch and takes back the fallback error it may have caused;
  // no scan is requested here.
  if (mode != settings::Events) {
    stopEvents();
    if (eventsFallback_.exchange(false)) ClearRootError();
    return {};
  }
  if (HasFileEvents()) return {};
  if (Error err = startEvents(scheduler, fsw)) {
    log::Printf("fsw: could not watch path {} => {}", Path().String(), err.Message());
    eventsFallback_ = true;
    ReportRootError(errors::Wrap(err, "cannot watch the folder for changes, scanning at the interval instead"));
    // The folder still gets the scan that entering the mode brings.
    (void)Scan();
    return err;
  }
  if (eventsFallback_.exchange(false)) ClearRootError();
  // The scan comes after the watch is in place: it finds changes made before, and the events
  // report those made during it.
  return Scan();
}

Error Backup::Resume(bool start) {
  auto s = GetScheduler();
  if (!s) return ErrSchedulerNotInitialized();
  return s->Resume(start);
}

// --- scans ---

Error Backup::Scan() {
  auto s = GetScheduler();
  if (!s) return ErrSchedulerNotInitialized();
  if (IsBusy()) return errors::New("backup is busy");
  // A stopped scheduler is started first. For a paused folder StartScheduling does not start the
  // loop, yet the full scan below is still requested.
  if (!s->IsRunning()) {
    if (Error err = StartScheduling(IsPaused())) return err;
  }
  return s->Scan(scanRequest{backupmodel::ScanOperation::FullScan, {Path()}});
}

// Unlike Scan, this neither refuses when the backup is busy nor starts a stopped scheduler.
Error Backup::PartialScan(const LPath& path) {
  auto s = GetScheduler();
  if (!s) return ErrSchedulerNotInitialized();
  return s->Scan(scanRequest{backupmodel::ScanOperation::PartialScan, {path}});
}

// Uses the same operation as the file events, so the chosen paths are handled like changed
// folders.
Error Backup::ScanSelection(std::vector<LPath> paths) {
  auto s = GetScheduler();
  if (!s) return ErrSchedulerNotInitialized();
  return s->Scan(scanRequest{backupmodel::ScanOperation::EventScan, std::move(paths)});
}

Error Backup::Repair() {
  auto s = GetScheduler();
  if (!s) return ErrSchedulerNotInitialized();
  return s->Scan(scanRequest{backupmodel::ScanOperation::Repair, {Path()}});
}

void Backup::ForceCount() {
  if (auto s = GetScheduler()) s->StartCount();
}

// --- status ---

status::Backup Backup::StatusExists(bool exists) {
  status::Backup st;
  st.set_exists(exists);
  // Comes before the counts below, so the number of folder errors already includes or leaves out
  // the deleted root.
  if (exists) {
    ensureNotDeleted();
  } else {
    ReportRootDeleted();
  }
  const backupmodel::Root root = GetRoot();
  st.set_path(root.Path.String());
  auto count = [](common::Count* out, const measure::Count& c) {
    out->set_files(c.Files);
    out->set_bytes(c.Bytes);
    out->set_folders(c.Folders);
  };
  count(st.mutable_count(), counter_.Files());
  // While a delete is under way these fields stay at their defaults, and the folder is not shown
  // as paused.
  if (!IsDeleting()) {
    const measure::Count errs = counter_.Errors();
    count(st.mutable_errors(), errs);
    st.set_scanningpath(counter_.CurrentPath().String());
    count(st.mutable_uploading(), counter_.Uploading());
    if (auto s = GetScheduler()) st.set_waitingforscan(s->WaitingForScan());
    if (auto tree = WorkingTree()) st.set_isscanning(tree->IsScanning());
    count(st.mutable_errorfilescount(), errs);
    {
      std::lock_guard lock(errorMu_);
      st.set_errorfolderscount(int64_t(folderErrors_.size()));
    }
    st.set_paused(root.Paused);
  }
  st.set_id(BackupID.load());
  st.set_name(root.Name);
  st.set_deviceid(root.DeviceID);
  st.set_isremote(root.Remote);
  st.set_lastscanstartedms(Millis(root.LastScanStarted));
  st.set_lastupdatems(Millis(root.LastScanStarted));
  if (IsRenaming() && !root.PendingRenameFromLocal.empty()) st.set_renamedfrompath(root.PendingRenameFromLocal);
  return st;
}

// --- background jobs ---

Time Backup::now() {
  // An attached folder follows the scheduler's clock, a detached one the clock given at
  // construction.
  std::lock_guard lock(mu_);
  return owner_ ? owner_->deps_.rt.clock->Now() : clock_.Now();
}

void Backup::SetDeleting() {
  // Read before locking, because now takes mu_ itself.
  const Time t = now();
  {
    std::lock_guard lock(mu_);
    deleting_ = t;
  }
  UpdateRoot([](backupmodel::Root& r) { r.BackgroundDeleteJobID = std::string(backupmodel::kPendingBackgroundJob); });
}

void Backup::SetRenaming() {
  const Time t = now();
  {
    std::lock_guard lock(mu_);
    renaming_ = t;
  }
  UpdateRoot([](backupmodel::Root& r) { r.BackgroundRenameJobID = std::string(backupmodel::kPendingBackgroundJob); });
}

// Undoes both marks of SetRenaming, the time in memory and the job id in the root, since
// IsRenaming consults both.
void Backup::FinishRenaming() {
  {
    std::lock_guard lock(mu_);
    renaming_.reset();
  }
  UpdateRoot([](backupmodel::Root& r) { r.BackgroundRenameJobID.clear(); });
}

// The mark in memory answers first; the root is asked as well, so a job known only from a root
// passed to SetRoot is also seen.
bool Backup::IsDeleting() {
  {
    std::lock_guard lock(mu_);
    if (deleting_) return true;
  }
  return GetRoot().IsDeleting();
}

bool Backup::IsRenaming() {
  {
    std::lock_guard lock(mu_);
    if (renaming_) return true;
  }
  return GetRoot().IsRenaming();
}

bool Backup::HasStartedBackgroundJob() { return GetRoot().HasStartedBackgroundJob(); }

}  // namespace qorsa::backup

#include "exe/qorsad/daemon/backup/scheduler.h"

#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "exe/qorsad/daemon/backup/backup.h"
#include "exe/qorsad/daemon/backup/require.h"
#include "pkg/datetime/datetime.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/log/log.h"
#include "pkg/report/iostats/iostats.h"

namespace qorsa::backup {

using concurrent::Chan;
using concurrent::Select;
using concurrent::Unit;
using backupmodel::ScanOperation;

namespace {

// A weekly slot stays due for 30 minutes, so a tick that comes late or finds the folder busy for a
// while does not lose the scan.
constexpr auto kTick = std::chrono::seconds(60);
constexpr auto kStopWait = std::chrono::seconds(1);
constexpr auto kRetryErrors = std::chrono::minutes(30);
constexpr auto kSpaceCheck = std::chrono::seconds(30);
constexpr auto kBusyPoll = std::chrono::milliseconds(100);

// A zero time stands for something that has not happened yet. It becomes none, which the callers
// treat as due at once.
std::optional<Time> ToClock(const datetime::Time& t) {
  if (t.IsZero()) return std::nullopt;
  return Time(t.ToSysTime());
}

// A grant of the scan slot that may still come goes straight back, on the executor.
void ReleaseWhenGranted(concurrent::Executor& executor, const signal::Signal& sig,
                        std::shared_ptr<throttler::Throttler> t) {
  (void)executor.Post([sig, t = std::move(t)](std::stop_token stop) {
    concurrent::StopChan stopping(stop);
    // Set by the signal's case alone: if the executor stops first, no slot was received here and
    // Release must not be called.
    bool granted = false;
    Select().Recv(sig.C(), [&] { granted = true; }).Recv(stopping.C()).Wait();
    if (granted) t->Release();
  });
}

datetime::Time FromClock(Time t) { return datetime::Time(datetime::SysTime(t)).Local(); }

// Protobuf gives an empty name for a value the enum does not know; the number is then logged
// instead.
std::string ModeName(settings::ScheduleMode m) {
  const std::string& n = settings::ScheduleMode_Name(m);
  return n.empty() ? std::to_string(int(m)) : n;
}

}  // namespace

namespace {

class engineScanStarter final : public ScanStarter {
 public:
  std::optional<RunningScan> Start(const ScanDeps& d, const scanRequest& req) override {
    auto s = startScan(d, req);
    if (!s) return std::nullopt;
    return RunningScan{s->queue, s->ctx, s->cancel};
  }
};

}  // namespace

std::shared_ptr<ScanStarter> EngineScanStarter() { return std::make_shared<engineScanStarter>(); }

// --- Scheduler ---

// The claims of the scan slot that wait for their grant. One task of the executor waits for all of
// them while any waits, instead of one per folder.
struct Scheduler::Grants {
  struct Wait {
    // serveGrants works on a copy of the list outside the lock, so an entry is found again by this
    // number and not by its place.
    uint64_t id;
    signal::Signal sig;
    std::function<void()> granted;
  };
  explicit Grants(concurrent::Executor& e) : executor(e) {}
  concurrent::Executor& executor;
  std::mutex mu;
  std::vector<Wait> waits;
  uint64_t next = 0;
  bool serving = false;  // the waiting task is posted or runs
  bool closed = false;   // the scheduler has gone: nothing is waited for any more
  // Room for one wake is enough: the waiting task reads the whole list again after a wake, so a
  // TrySend refused by a full channel loses nothing.
  const Chan<Unit> changed = Chan<Unit>::Make(1);
};

std::shared_ptr<Scheduler> Scheduler::NewScheduler(SchedulerDeps deps) {
  RequirePieces("start the backup scheduler",
                {{!deps.rt.env, "file system"}, {!deps.rt.clock, "clock"}, {!deps.rt.executor, "executor"},
                 {!deps.stats, "input/output statistics"}, {!deps.start, "scan starter"},
                 {!deps.history, "history store"}, {!deps.settings, "settings"}, {!deps.account, "account"},
                 {!deps.missing, "missing-file manager"}, {!deps.db, "database"}, {!deps.excluder, "ignore rules"},
                 {!deps.remote, "remote tree"}, {!deps.crash, "crash reporter"}});
  return std::shared_ptr<Scheduler>(new Scheduler(std::move(deps)));
}

Scheduler::Scheduler(SchedulerDeps deps) : deps_(std::move(deps)) {
  observer_ = std::make_shared<backup::BackupObserver>(*deps_.rt.clock);
  throttler_ = throttler::NewThrottler(1);
  queueFactory_ = std::make_shared<QueueFactory>(deps_.datadir, deps_.observer, deps_.rt);
  grants_ = std::make_shared<Grants>(*deps_.rt.executor);
}

// The grants task holds grants_ by itself and may outlive the scheduler; closed, set before the
// wake, makes it leave on its next round. The missing check uses this object, so closing_ wakes it
// from its waits before tasks_ is stopped.
Scheduler::~Scheduler() {
  {
    std::lock_guard lock(grants_->mu);
    grants_->closed = true;
  }
  (void)grants_->changed.TrySend(Unit{});
  stopMissingCheck_ = true;
  closing_.Close();
  tasks_.Stop();
}

void Scheduler::Init() { startMissingLoop(); }

// Hands out a copy so that callers can stop or scan the folders without holding schedulerMu_. A
// scheduler removed meanwhile stays alive through the copy.
std::vector<std::shared_ptr<BackupScheduler>> Scheduler::Schedulers() {
  std::lock_guard lock(schedulerMu_);
  return schedulers_;
}

bool Scheduler::UpdateSettings(const config::BackupSettings& s) {
  if (!deps_.settings->Update(s)) return false;
  // Reached only when Update reports true. A folder whose loop is not running refuses the request,
  // and that error is dropped on purpose: it must not hold up the others.
  for (const auto& b : Schedulers()) (void)b->Scan(scanRequest{ScanOperation::FullScan, {}});
  return true;
}

std::shared_ptr<BackupScheduler> Scheduler::NewBackupScheduler(Backup& backup) {
  auto s = std::make_shared<backupScheduler>(*this, backup);
  {
    std::lock_guard lock(schedulerMu_);
    schedulers_.push_back(s);
  }
  observer_->pushUpdate(backup, BackupUpdateHint::BackupAdded);
  return s;
}

void Scheduler::PokeBackup(Backup& backup) { observer_->pushUpdate(backup, BackupUpdateHint::BackupNoHint); }

void Scheduler::CompleteRemoveBackup(Backup& backup) {
  if (observer_) observer_->pushUpdate(backup, BackupUpdateHint::BackupDeleted);
}

// The order of the list has no meaning, so the last entry fills the gap: removing A from A, B, C
// leaves C, B. The entry goes before the stop, and a repeated call finds nothing and returns
// without an error. Reason 0 stops the folder without the removed hint.
Error Scheduler::RemoveScheduler(const std::shared_ptr<BackupScheduler>& s, int reason) {
  if (!s) return {};
  bool found = false;
  {
    std::lock_guard lock(schedulerMu_);
    for (size_t i = 0; i < schedulers_.size(); ++i) {
      if (schedulers_[i] == s) {
        schedulers_[i] = schedulers_.back();
        schedulers_.pop_back();
        found = true;
        break;
      }
    }
  }
  if (!found) return {};
  if (Error err = s->Stop()) return err;
  if (reason != 0) observer_->pushUpdate(s->getBackup(), BackupUpdateHint::BackupRemoved);
  return {};
}

Error Scheduler::StopAll() {
  stopMissingCheck_ = true;
  const auto all = Schedulers();
  std::mutex mu;
  Error last;
  concurrent::WaitGroup wg;
  // A stop can wait up to kStopWait for its loop. With one thread per folder, ten slow folders
  // take about one second together instead of ten. If several fail, the error stored last is
  // returned.
  std::vector<std::thread> threads;
  for (const auto& s : all) {
    threads.emplace_back([&, s] {
      Error err = s->Stop();
      if (!err) return;
      std::lock_guard lock(mu);
      last = err;
    });
  }
  for (auto& t : threads) t.join();
  return last;
}

// A folder that fails to start does not keep the rest from starting; the first error is kept for
// the caller. Folders in events mode get a full scan unless paused, and force can ask for one
// whatever the mode.
Error Scheduler::ResumeAll(const std::function<bool(BackupScheduler&)>& force) {
  Error first;
  for (const auto& s : Schedulers()) {
    Error err = s->Start();
    if (err && !first) first = err;
    const bool forced = force && force(*s);
    const bool events = s->ScheduleMode() == settings::Events && !s->getBackup().IsPaused();
    if (forced || events) (void)s->Scan(scanRequest{ScanOperation::FullScan, {}});
  }
  // The loop looks at this flag when its interval has passed. One that is still waiting and then
  // finds it cleared carries on; startMissingLoop is for a loop that has ended.
  stopMissingCheck_ = false;
  if (!missingCheckActive_.load()) startMissingLoop();
  return first;
}

// Adds the claim and makes sure one task waits for it. The serving flag is read and set under the
// same lock under which serveGrants finds the list empty and clears it, so a new claim is either
// seen by the running task or gets a new one.
void Scheduler::waitGrant(const signal::Signal& sig, std::function<void()> granted) {
  const std::shared_ptr<Grants> g = grants_;
  {
    std::lock_guard lock(g->mu);
    g->waits.push_back({g->next++, sig, std::move(granted)});
    if (g->serving) {
      (void)g->changed.TrySend(Unit{});
      return;
    }
    g->serving = true;
  }
  if (g->executor.Post([g](std::stop_token stop) { serveGrants(g, stop); })) return;
  // The daemon is stopping: no grant is waited for any more.
  std::lock_guard lock(g->mu);
  g->serving = false;
}

void Scheduler::serveGrants(const std::shared_ptr<Grants>& g, std::stop_token stop) {
  concurrent::StopChan stopping(stop);
  for (;;) {
    std::vector<Grants::Wait> waits;
    {
      std::lock_guard lock(g->mu);
      // The test and the clearing of serving belong in one locked step; otherwise a claim added
      // between them would rely on a task that is about to leave.
      if (g->waits.empty() || g->closed || stop.stop_requested()) {
        g->serving = false;
        return;
      }
      waits = g->waits;
    }
    std::optional<size_t> fired;
    Select sel;
    // One case fires per Wait, so at most one grant is taken in a round. The index refers to this
    // round's copy; signals that are ready as well are picked up in later rounds.
    for (size_t i = 0; i < waits.size(); ++i) sel.Recv(waits[i].sig.C(), [&fired, i] { fired = i; });
    sel.Recv(g->changed).Recv(stopping.C()).Wait();
    // A wake or the stop of the executor ended the wait: the next round reads the list again and
    // tests whether to leave.
    if (!fired) continue;
    {
      std::lock_guard lock(g->mu);
      std::erase_if(g->waits, [&](const Grants::Wait& w) { return w.id == waits[*fired].id; });
    }
    // Called without the lock. The callback runs a task on a folder's loop, and that loop may at
    // the same moment be inside waitGrant, wanting the same mutex; holding it here could block
    // both.
    waits[*fired].granted();
  }
}

// The exchange lets one caller through, so two loops do not run side by side. The flag is cleared
// when the loop returns and also when the task is refused, or no later call could start it.
void Scheduler::startMissingLoop() {
  if (missingCheckActive_.exchange(true)) return;
  if (!tasks_.Go([this] {
        missingCheckLoop();
        missingCheckActive_ = false;
      }))
    missingCheckActive_ = false;
}

void Scheduler::missingCheckLoop() {
  for (;;) {
    bool closing = false;
    // The wait comes first, so the first check runs one interval after the start. Closing ends the
    // wait early, while the stop flag is read only after it.
    Select().Recv(deps_.rt.clock->After(missingCheckInterval_)).Recv(closing_, [&] { closing = true; }).Wait();
    if (closing || stopMissingCheck_.load()) return;
    missingCheck();
  }
}

void Scheduler::missingCheck() {
  if (!deps_.account->LoggedIn()) return;
  const signal::Signal sig = signal::NewSignal();
  if (!throttler_->TryClaim(sig, false)) {
    bool closing = false;
    Select().Recv(sig.C()).Recv(closing_, [&] { closing = true; }).Wait();
    if (closing) {
      // The grant still comes; it must not keep the slot.
      ReleaseWhenGranted(*deps_.rt.executor, sig, throttler_);
      return;
    }
  }
  for (;;) {
    if (stopMissingCheck_.load()) {
      throttler_->Release();
      return;
    }
    bool scanning = false;
    for (const auto& s : Schedulers()) scanning = scanning || s->IsScanning();
    if (!scanning) break;
    bool closing = false;
    Select().Recv(deps_.rt.clock->After(kBusyPoll)).Recv(closing_, [&] { closing = true; }).Wait();
    if (closing) {
      throttler_->Release();
      return;
    }
  }
  (void)deps_.missing->Check();
  throttler_->Release();
}

// --- backupScheduler ---

struct backupScheduler::LoopState {
  // The loop's tasks: requests from outside, the ticks, and the loop's own re-entries.
  loop::Loop loop;
  // Closed when the loop has ended: waiters for it give up.
  Chan<Unit> ended = Chan<Unit>::Make();
  // Owned by the loop.
  std::optional<RunningScan> running;
  // Set when a stop has cancelled the running scan, so that a repeated stop does not cancel it
  // twice; onQueueDone clears it.
  bool cancelled = false;
  bool waitingSlot = false;  // a claim of the scan slot waits for its grant
  // Lets finish do its work once, although a stop and the panic handler can both call it.
  bool stopped = false;
};

backupScheduler::backupScheduler(Scheduler& parent, Backup& backup)
    : parent_(parent),
      backup_(backup),
      clock_(*parent.deps_.rt.clock),
      observer_(parent.observer_),
      env_(*parent.deps_.rt.env) {}

// The loop's tasks hold the scheduler only while they run; a loop still serving ends here.
backupScheduler::~backupScheduler() {
  if (ls_) ls_->loop.End();
}

void backupScheduler::hint(BackupUpdateHint h) { observer_->pushUpdate(backup_, h); }

// Returns a shared pointer, so the loop's state stays valid after the lock is released even if a
// new start replaces it.
std::shared_ptr<backupScheduler::LoopState> backupScheduler::current() {
  std::lock_guard lock(loopMu_);
  return ls_;
}

LPath backupScheduler::Root() { return backup_.Path(); }

settings::ScheduleMode backupScheduler::ScheduleMode() { return parent_.deps_.settings->GetScheduleMode(); }

bool backupScheduler::IsScanning() {
  auto tree = backup_.WorkingTree();
  return tree && tree->IsWorking();
}

// True when requests are queued although this folder's tree is not working, as happens while
// another folder holds the slot. Requests queued behind its own scan do not count.
bool backupScheduler::WaitingForScan() {
  std::lock_guard lock(waitingScanMu_);
  if (waitingScans_.empty()) return false;
  auto tree = backup_.WorkingTree();
  return !(tree && tree->IsWorking());
}

bool backupScheduler::rootExists() {
  if (auto tree = backup_.WorkingTree()) return tree->RootExists();
  return bool(env_.Stat(backup_.Path()));
}

// Once the folder's scheduler has gone, its scans read it as stopped, and their hints and root
// checks reach nothing.
class backupScheduler::Owner final : public ScanOwner {
 public:
  explicit Owner(std::weak_ptr<backupScheduler> s) : s_(std::move(s)) {}
  int32_t State() override {
    auto s = s_.lock();
    return s ? s->getScanState() : kStateStopped;
  }
  void Hint(int h) override {
    if (auto s = s_.lock()) s->hint(BackupUpdateHint(h));
  }
  bool RootExists() override {
    auto s = s_.lock();
    return s && s->rootExists();
  }

 private:
  std::weak_ptr<backupScheduler> s_;
};

ScanDeps backupScheduler::scanDeps() {
  const SchedulerDeps& p = parent_.deps_;
  ScanDeps d;
  d.backup = backup_.shared_from_this();
  d.db = p.db;
  d.excluder = p.excluder;
  d.remote = p.remote;
  d.queueFactory = parent_.queueFactory_;
  d.scanThrottler = parent_.throttler_;
  d.owner = std::make_shared<Owner>(weak_from_this());
  d.settings = p.settings;
  d.isDesktop = p.isDesktop;
  d.store = p.history;
  d.rt = p.rt;
  d.crash = p.crash;
  d.stats = p.stats;
  return d;
}

// The request is checked before it reaches the loop. Success means that it was accepted: it may
// have started, been queued, or matched one already waiting. With no loop, or one that has ended,
// the caller gets error 130.
Error backupScheduler::Scan(scanRequest req) {
  auto checked = CheckScan(scanDeps(), req.Operation, std::move(req.Paths));
  if (!checked) return checked.error();
  auto ls = current();
  // On the loop's own task (a later task of the loop) this runs at once.
  Error err = ls ? ls->loop.Run([&]() -> Error {
    onScan(ls, *checked);
    return {};
  })
                 : loop::ErrStopped();
  if (err) return coded::Errorf(130, "cannot scan [{}]: paused", checked->String());
  return {};
}

// Posted as a later task, so the caller's own task finishes first. It goes through Scan, which
// checks the request again and uses the loop that is current by then.
void backupScheduler::scanLater(LoopState& ls, scanRequest req) {
  std::weak_ptr<backupScheduler> weak = weak_from_this();
  (void)ls.loop.Post([weak, req = std::move(req)] {
    if (auto s = weak.lock()) (void)s->Scan(req);
  });
}

bool backupScheduler::containsScan(ScanOperation op, const std::vector<LPath>& paths) {
  const scanRequest r{op, paths};
  std::lock_guard lock(waitingScanMu_);
  for (const auto& w : waitingScans_)
    if (w.Equal(r)) return true;
  return false;
}

void backupScheduler::clearWaitingScans() {
  std::lock_guard lock(waitingScanMu_);
  waitingScans_.clear();
}

// An equal request that already waits is enough: the new one is dropped with false, and neither
// the tree nor the observer is told.
bool backupScheduler::pushWaitingScan(const scanRequest& req) {
  {
    std::lock_guard lock(waitingScanMu_);
    for (const auto& w : waitingScans_)
      if (w.Equal(req)) return false;
    waitingScans_.push_back(req);
  }
  // Told outside the lock: the callbacks may ask WaitingForScan.
  if (auto tree = backup_.WorkingTree()) tree->ForceNotify();
  hint(BackupUpdateHint::BackupScanQueued);
  return true;
}

std::optional<scanRequest> backupScheduler::popWaitingScan() {
  std::lock_guard lock(waitingScanMu_);
  if (waitingScans_.empty()) return std::nullopt;
  scanRequest r = std::move(waitingScans_.front());
  waitingScans_.erase(waitingScans_.begin());
  return r;
}

bool backupScheduler::IsOutOfSpace() {
  std::lock_guard lock(spaceMu_);
  const Time now = clock_.Now();
  if (spaceChecked_ && now - *spaceChecked_ < kSpaceCheck) return spaceResult_;
  spaceChecked_ = now;
  spaceResult_ = parent_.deps_.account->OutOfSpace();
  return spaceResult_;
}

bool backupScheduler::shouldRunScheduledScan(std::optional<Time> lastStart) {
  return shouldScan(clock_.Now(), lastStart, parent_.deps_.settings->GetSchedule());
}

// The time can lie in the past when a scan is overdue: a start at 10:00 with an interval of one
// hour gives 11:00, even when asked at 11:30. With no earlier scan on record the answer is now.
std::optional<Time> backupScheduler::NextBackup() {
  auto& st = *parent_.deps_.settings;
  const backupmodel::Root root = backup_.GetRoot();
  switch (st.GetScheduleMode()) {
    case settings::Events: {
      // Local folders with working events are scanned on changes and have no planned time; remote
      // ones and those on the fallback go by the interval.
      if (!root.Remote && !backup_.EventsFallback()) return std::nullopt;
      auto last = ToClock(root.LastScan);
      if (!last) return clock_.Now();
      return *last + st.GetScanInterval();
    }
    case settings::Interval: {
      auto last = ToClock(root.LastScanStarted);
      if (!last) return clock_.Now();
      return *last + st.GetScanInterval();
    }
    default: {
      auto next = findNextScan(clock_.Now(), st.GetSchedule());
      if (!next) return std::nullopt;
      return next->first;
    }
  }
}

// This is the planned time of the last slot, whether or not a scan ran then.
std::optional<Time> backupScheduler::PreviousBackup() {
  auto& st = *parent_.deps_.settings;
  if (st.GetScheduleMode() != settings::Scheduled) return std::nullopt;
  auto prev = findPreviousScan(clock_.Now(), st.GetSchedule());
  if (!prev) return std::nullopt;
  return prev->first;
}

Error backupScheduler::Start() {
  const LPath path = backup_.Path();
  if (backup_.IsPaused()) {
    log::Printf("backup: not starting paused scheduler {}", path.String());
    return {};
  }
  // The destructor sends the hint on every way out below, including errors. A paused folder has
  // returned before this and sends none.
  struct StartHint {
    backupScheduler* s;
    ~StartHint() { s->hint(BackupUpdateHint::BackupStart); }
  } startHint{this};
  if (auto tree = backup_.WorkingTree()) tree->Resume();

  auto launch = [this] {
    // Held until the new loop serves, so a Stop running alongside cannot get a half-prepared loop
    // from current().
    std::lock_guard lock(loopMu_);
    // The previous loop may still be closing.
    if (ls_) ls_->ended.Recv();
    auto ls = std::make_shared<LoopState>();
    ls_ = ls;
    if (serve(ls)) {
      // A stop that came between the start's state change and here asked the loop before this
      // one: this one is asked now, or it would serve for ever in the stopping state.
      if (state_.load() == kStateStopping) askToEnd(ls);
      return;
    }
    // The daemon is stopping: this start never serves.
    ls->loop.End();
    state_.store(kStateStopped);
    ls->ended.Close();
  };

  int32_t st = state_.load();
  switch (st) {
    case kStateStopped: {
      clearWaitingScans();
      int32_t expected = kStateStopped;
      // Of two starts that both saw the stopped state, one wins the exchange and launches; the
      // other returns without an error and without a second loop.
      if (!state_.compare_exchange_strong(expected, kStateRunning)) return {};
      launch();
      log::Printf("backup: started scheduler for {} ({})", path.String(), ModeName(ScheduleMode()));
      return {};
    }
    case kStateRunning: return {};
    case kStateStopping: {
      if (auto ls = current()) Select().Recv(ls->ended).Recv(clock_.After(kStopWait)).Wait();
      int32_t expected = kStateStopped;
      if (state_.compare_exchange_strong(expected, kStateRunning)) {
        launch();
        return {};
      }
      // The failed exchange has put the real state into expected. Running means that another start
      // was quicker, which is as good as success; otherwise the old loop did not end within the
      // second.
      if (expected == kStateRunning) return {};
      return errors::New("Timeout for scheduler stop");
    }
    default: return errors::Errorf("Could not start: Unknown scheduler state {}", st);
  }
}

// Moves running to stopping and asks the loop to end; the loop itself sets the stopped state in
// finish. The state is read again after each step because the loop can end by itself in between.
// After a timeout the request stays posted and the loop may still end later.
Error backupScheduler::Stop() {
  hint(BackupUpdateHint::BackupStop);
  if (state_.load() == kStateStopped) return {};
  if (state_.load() == kStateRunning) {
    if (auto tree = backup_.WorkingTree()) tree->Pause();
    int32_t expected = kStateRunning;
    (void)state_.compare_exchange_strong(expected, kStateStopping);
  }
  // Every stop asks the loop that serves now, after the state change: a loop launched after an
  // earlier stop's request is asked all the same, and a stop that timed out is repeated.
  auto ls = current();
  if (ls && state_.load() != kStateStopped) askToEnd(ls);
  if (ls && state_.load() != kStateStopped) Select().Recv(ls->ended).Recv(clock_.After(kStopWait)).Wait();
  if (state_.load() != kStateStopped) return errors::New("timeout for scheduler stop");
  log::Printf("backup: stopped scheduler for {}", backup_.Path().String());
  backup_.clearErrors();
  parent_.deps_.stats->ClearTag(backup_.Name());
  return {};
}

Error backupScheduler::Pause() {
  const LPath path = backup_.Path();
  if (backup_.IsPaused()) return coded::Errorf(120, "backup {} already paused", path.String());
  log::Printf("backup: pausing {}", path.String());
  // The mark is set before the loop is stopped, so a Start that comes meanwhile sees a paused
  // folder and launches nothing.
  backup_.UpdateRoot([](backupmodel::Root& r) { r.Paused = true; });
  if (Error err = parent_.deps_.db->SaveRoot(backup_.GetRoot())) return err;
  return Stop();
}

Error backupScheduler::Resume(bool start) {
  const LPath path = backup_.Path();
  if (!backup_.IsPaused()) return coded::Errorf(121, "backup {} already running", path.String());
  log::Printf("backup: resuming {}", path.String());
  // Has to come before Start, which returns without launching anything while the folder is paused.
  backup_.UpdateRoot([](backupmodel::Root& r) { r.Paused = false; });
  if (Error err = parent_.deps_.db->SaveRoot(backup_.GetRoot())) return err;
  if (!start) return {};
  if (Error err = Start()) return err;
  if (auto ls = current()) scanLater(*ls, scanRequest{ScanOperation::FullScan, {path}});
  return {};
}

void backupScheduler::StartCount() {
  auto count = parent_.deps_.db->CountRoot(backup_.DatabaseID());
  if (!count) {
    log::Printf("Unable to count {}", count.error().Message());
    return;
  }
  backup_.Counter().AddFiles(count->Files, count->Bytes);
  if (auto tree = backup_.WorkingTree()) tree->ForceNotify();
  hint(BackupUpdateHint::BackupCountFinished);
}

// A pending device check replaces the kind of scan that was asked for; the paths stay as they are.
// It applies until onQueueDone resets it after a scan of that kind.
ScanOperation backupScheduler::overrideOperation(ScanOperation op) {
  const backupmodel::DeviceCheckType dc = backup_.DeviceCheck();
  if (dc == backupmodel::DeviceCheckType::None) return op;
  const ScanOperation next = backupmodel::Operation(dc);
  log::Printf("backup: overriding scan type {} => {}", backupmodel::String(op), backupmodel::String(next));
  return next;
}

// Tests on a tick, or when the root has come back, whether a scan is due, and posts it. True means
// that a scan was posted; a busy folder and a missing root both give false.
bool backupScheduler::dueCheck(const std::shared_ptr<LoopState>& ls, Time t) {
  if (backup_.IsBusy()) return false;
  auto& st = *parent_.deps_.settings;
  const settings::ScheduleMode mode = st.GetScheduleMode();
  const backupmodel::Root root = backup_.GetRoot();
  const bool intervalLike =
      mode == settings::Interval || (mode == settings::Events && (root.Remote || backup_.EventsFallback()));
  bool due = false;
  if (intervalLike) {
    auto last = ToClock(root.LastScanStarted);
    // The comparison is strict: with a last start at 10:00 and an interval of one hour, a tick at
    // exactly 11:00 is not due yet, the one after it is.
    due = !last || st.GetScanInterval() < t - *last;
  } else if (mode == settings::Scheduled) {
    due = shouldRunScheduledScan(ToClock(root.LastScanStarted));
  }
  if (!due) return false;
  if (rootExists()) {
    std::weak_ptr<backupScheduler> weak = weak_from_this();
    (void)ls->loop.Post([weak, ls] {
      if (auto s = weak.lock()) s->queueScheduledScan(ls);
    });
    backup_.UpdateRoot([&](backupmodel::Root& r) { r.LastScan = FromClock(t); });
    return true;
  }
  log::Printf("WARNING: could not start scan as root is missing {}", root.Name);
  hint(BackupUpdateHint::BackupScanError);
  return false;
}

void backupScheduler::queueScheduledScan(const std::shared_ptr<LoopState>& ls) {
  const backupmodel::DeviceCheckType dc = backup_.DeviceCheck();
  // The device check is applied here already because requests waiting for the slot are stored with
  // it applied. With the plain operation containsScan would not recognise them, and ticks during
  // the due time would log and ask again.
  const ScanOperation op = dc == backupmodel::DeviceCheckType::None ? ScanOperation::FullScan : backupmodel::Operation(dc);
  const std::vector<LPath> paths{backup_.Path()};
  if (containsScan(op, paths)) return;
  log::Printf("backup: queueing scheduled scan of {} ({})", paths.front().String(), ModeName(ScheduleMode()));
  onScan(ls, scanRequest{op, paths});
}

void backupScheduler::start(const std::shared_ptr<LoopState>& ls, const scanRequest& req) {
  ScanDeps d = scanDeps();
  std::weak_ptr<backupScheduler> weak = weak_from_this();
  // The end goes to the loop that started the scan; once that loop has ended, the cancelled
  // scan counts as finished.
  d.queueDone = [weak, wls = std::weak_ptr<LoopState>(ls)](std::shared_ptr<ScanBackup> b) {
    auto ls = wls.lock();
    if (ls && ls->loop.Post([weak, ls, b] {
          if (auto s = weak.lock()) s->onQueueDone(ls, b);
        }))
      return;
    if (auto s = weak.lock()) s->hint(BackupUpdateHint::BackupScanFinished);
  };
  ls->running = parent_.deps_.start->Start(d, req);
  if (ls->running) backup_.UpdateRoot([&](backupmodel::Root& r) { r.LastScan = FromClock(clock_.Now()); });
}

// Acts when the root has come back; its disappearance needs nothing here. If dueCheck has not
// posted a scan, a folder in events mode still gets a full one.
void backupScheduler::onExists(const std::shared_ptr<LoopState>& ls, bool v) {
  if (!v) return;
  backup_.ensureScheduleDependants();
  backup_.UpdateRoot([](backupmodel::Root& r) { r.LastScan = datetime::Time(); });
  const bool r = dueCheck(ls, clock_.Now());
  if (!r && ScheduleMode() == settings::Events) {
    std::weak_ptr<backupScheduler> weak = weak_from_this();
    (void)ls->loop.Post([weak, ls, path = backup_.Path()] {
      if (auto s = weak.lock()) s->onScan(ls, scanRequest{ScanOperation::FullScan, {path}});
    });
  }
  log::Printf("scheduler.existsChange true {} {}", backup_.Name(), r);
}

// Starts the request, or queues it behind the folder's own scan or behind the claim for the slot.
// Runs on the loop, which is what makes the unlocked reads of running and waitingSlot valid.
void backupScheduler::onScan(const std::shared_ptr<LoopState>& ls, scanRequest req) {
  if (ls->running) {
    (void)pushWaitingScan(req);
    return;
  }
  // A request queued above keeps its own operation for now: it comes back through here after the
  // running scan and is overridden then.
  req.Operation = overrideOperation(req.Operation);
  if (ls->waitingSlot) {
    (void)pushWaitingScan(req);
    return;
  }
  const signal::Signal sig = signal::NewSignal();
  if (parent_.throttler_->TryClaim(sig, false)) {
    start(ls, req);
    return;
  }
  // One claim per folder is enough: until onSlot clears this flag, further requests join the
  // queue, and each finished scan brings up the next.
  ls->waitingSlot = true;
  (void)pushWaitingScan(req);
  std::weak_ptr<backupScheduler> weak = weak_from_this();
  parent_.waitGrant(sig, [weak, ls, t = parent_.throttler_] {
    // Stays false if the loop refuses the task or the scheduler has gone. Once onSlot has run, the
    // slot is its concern, and releasing it here as well would free it twice.
    bool taken = false;
    (void)ls->loop.Run([&] {
      if (auto s = weak.lock()) {
        s->onSlot(ls);
        taken = true;
      }
      return Error();
    });
    // A grant that comes after the loop has ended goes straight back.
    if (!taken) t->Release();
  });
}

// Entered with the slot granted. If the queue is empty no scan will use it, so it has to be
// released here or the other folders would be kept waiting.
void backupScheduler::onSlot(const std::shared_ptr<LoopState>& ls) {
  ls->waitingSlot = false;
  if (auto req = popWaitingScan()) {
    start(ls, *req);
  } else {
    log::Print("scheduler error: awoke with no waiting scans");
    parent_.throttler_->Release();
  }
}

void backupScheduler::onQueueDone(const std::shared_ptr<LoopState>& ls, const std::shared_ptr<ScanBackup>& b) {
  const LPath path = backup_.Path();
  const measure::Count errs = backup_.Counter().Errors();
  if (ScheduleMode() == settings::Events && errs.Files > 0) {
    log::Printf("backup: queue for {} completed with {} errors. will retry in {}", path.String(), errs.Files,
                datetime::DurationString(kRetryErrors));
    std::weak_ptr<backupScheduler> weak = weak_from_this();
    // After the loop has ended the task is refused.
    (void)ls->loop.After(clock_, kRetryErrors, [weak, wls = std::weak_ptr<LoopState>(ls)] {
      auto s = weak.lock();
      auto ls = wls.lock();
      if (s && ls) s->onRetry(ls);
    });
  }
  auto& running = ls->running;
  if (running && running->queue && backupmodel::IsDeviceCheck(running->queue->ScanOperation())) {
    parent_.deps_.missing->ReportDeviceCheckForFolder(path, running->queue->Count(), running->queue->Duration());
    backup_.SetDeviceCheck(backupmodel::DeviceCheckType::None);
  }
  const Time now = clock_.Now();
  backup_.UpdateRoot([&](backupmodel::Root& r) {
    if (b) r.LastCompleted = FromClock(now);
    r.AutoRepairVersion = 1;
  });
  (void)parent_.deps_.db->SaveRoot(backup_.GetRoot());
  backup_.Counter().ClearUploading();
  hint(BackupUpdateHint::BackupQueueFinished);
  parent_.deps_.stats->ClearTag(backup_.Name());
  if (running && running->cancel) running->cancel();
  if (auto next = popWaitingScan()) scanLater(*ls, *next);
  running.reset();
  ls->cancelled = false;
}

void backupScheduler::onRetry(const std::shared_ptr<LoopState>& ls) {
  // The mode can have changed in the half hour since the retry was planned.
  if (ScheduleMode() != settings::Events) return;
  std::weak_ptr<backupScheduler> weak = weak_from_this();
  (void)ls->loop.Post([weak] {
    auto s = weak.lock();
    if (!s) return;
    if (Error err = s->Scan(scanRequest{ScanOperation::FullScan, {}}))
      log::Printf("could retry backup errors for {} => {}", s->Root().String(), err.Message());
  });
}

void backupScheduler::askToEnd(const std::shared_ptr<LoopState>& ls) {
  std::weak_ptr<backupScheduler> weak = weak_from_this();
  // Refused by a loop that has ended: nothing is left to ask.
  (void)ls->loop.Post([weak, ls] {
    if (auto s = weak.lock()) s->onStop(*ls, true);
  });
}

// Cancels the running scan at most once; otherwise the tree is told to notify. With end the loop
// is finished at once, without waiting for the cancelled scan.
void backupScheduler::onStop(LoopState& ls, bool end) {
  if (ls.running && !ls.cancelled) {
    log::Printf("backup: stopping scheduled backup of {}", backup_.Path().String());
    if (ls.running->queue) ls.running->queue->Cancel(ErrCancelled());
    if (ls.running->cancel) ls.running->cancel();
    ls.cancelled = true;
  } else if (auto tree = backup_.WorkingTree()) {
    tree->ForceNotify();
  }
  if (!end) return;
  // The cancelled queue still reports its end; the scan counts as finished then.
  finish(ls);
}

bool backupScheduler::serve(const std::shared_ptr<LoopState>& ls) {
  std::weak_ptr<backupScheduler> weak = weak_from_this();
  std::weak_ptr<LoopState> wls = ls;
  ls->loop.Serve(*parent_.deps_.rt.executor, [weak, wls](std::string_view what) {
    log::Printf("Panic in scheduler loop {} {}", what, crash::CurrentStack());
    auto s = weak.lock();
    auto ls = wls.lock();
    if (!s || !ls) return;
    const auto& hub = s->parent_.deps_.crash;
    hub->Capture(std::string(what), crash::CurrentStack());
    hub->Flush(std::chrono::seconds(2));
    s->finish(*ls);
  });
  ls->loop.Every(clock_, kTick, [weak, wls](Time t) {
    auto s = weak.lock();
    auto ls = wls.lock();
    if (s && ls) (void)s->dueCheck(ls, t);
  });
  return ls->loop.Post([weak, ls] {
    if (auto s = weak.lock()) s->begin(ls);
  });
}

void backupScheduler::begin(const std::shared_ptr<LoopState>& ls) {
  auto tree = backup_.WorkingTree();
  if (!tree) return;
  std::weak_ptr<backupScheduler> weak = weak_from_this();
  tree->OnExistsChange([weak, wls = std::weak_ptr<LoopState>(ls), ended = ls->ended](bool v) -> bool {
    auto s = weak.lock();
    auto ls = wls.lock();
    // Each new loop registers its own listener in begin. A listener whose loop has ended answers
    // false, so a change is not passed on to an ended loop; receiving from the closed channel
    // succeeds at once.
    if (!s || !ls || ended.TryRecv()) return false;
    s->hint(BackupUpdateHint::BackupExistsChange);
    (void)ls->loop.Post([weak, wls, v] {
      auto s = weak.lock();
      auto ls = wls.lock();
      if (s && ls) s->onExists(ls, v);
    });
    return true;
  });
}

void backupScheduler::finish(LoopState& ls) {
  if (ls.stopped) return;
  ls.stopped = true;
  ls.loop.End();
  if (ls.running && ls.running->cancel) ls.running->cancel();
  // The state is stored before the channel closes: Stop and Start read it as soon as they wake and
  // would otherwise still see stopping and report a timeout.
  state_.store(kStateStopped);
  ls.ended.Close();
}

}  // namespace qorsa::backup

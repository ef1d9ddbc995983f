#include "pkg/network/transfer/manager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/go.h"
#include "pkg/crypto/md5/md5.h"
#include "pkg/datetime/datetime.h"
#include "pkg/io/io.h"
#include "pkg/localfiles/localfiles.h"
#include "pkg/log/log.h"
#include "pkg/network/aborterror/aborterror.h"
#include "pkg/network/transfer/history.h"
#include "pkg/network/transfer/sides.h"
#include "pkg/proto/qorsad/qorsad.pb.h"
#include "pkg/report/observe/observe.h"
#include "pkg/report/workingtree/workingtree.h"

namespace qorsa::transfer {

using transferqueue::Item;
using transferqueue::TransferQueue;

namespace {

// Used when a request leaves MaxRetries at 0.
constexpr int kDefaultRetries = 3;
// Also the capacity of run's result channel, so an item task can send its result without blocking
// even after run has stopped receiving.
constexpr int kInFlight = 100;
// Items gather until there are more than this many, then go to the queue in one write.
constexpr size_t kBatchWrite = 500;

bool IsAborted(const Error& err) { return err && errors::Is(err, aborterror::ErrAborted()); }

// One counter for the process; NewObserver registers the same id with both directions.
std::atomic<int64_t> gObserverID{0};

// One user-started transfer.
struct Transfer {
  std::string ID;
  std::shared_ptr<TransferQueue> q;
  int64_t priority = 0;
  datetime::Time started;
  concurrent::Context ctx = concurrent::Background();
  // Does nothing until the transfer starts, so it can be called on one that never ran.
  concurrent::CancelFunc cancel = [] {};
  // Tells the run's abort path that the items are to be kept for a later start.
  std::atomic<bool> shuttingDown{false};

  // Guards finished and err apart from the direction's mu_, so a waiter does not hold up the
  // direction.
  std::mutex fmu;
  std::condition_variable fcv;
  bool finished = false;
  Error err;

  TransferState State() {
    auto qi = q->State();
    TransferState s;
    s.TransferID = ID;
    s.Local = qi.Local;
    s.Remote = qi.Remote;
    s.Total = qi.Total;
    s.Remaining = qi.Remaining;
    // 0 for the current transfer, from 1 upwards for the waiting ones once they have been listed.
    s.Position = priority;
    s.StartedTime = started;
    // The epoch stands for not completed yet; CompletedState overwrites it.
    s.CompletedTime = datetime::Time::FromUnix(0, 0).Local();
    s.Selection = qi.Selection;
    s.SelectionCount = qi.SelectionCount;
    return s;
  }
  TransferState CompletedState(std::optional<qerror::TransferError> critical, datetime::Time now, bool upload) {
    TransferState s = State();
    s.CompletedTime = now;
    auto errs = q->Errors();
    if (errs) {
      s.Errors = std::move(*errs);
    } else {
      // The transfer still goes into the history, only without its item errors.
      log::Printf("unable to fetch {} errors for {}: {}", upload ? "upload" : "download", ID, errs.error());
    }
    s.CriticalError = std::move(critical);
    return s;
  }
  void Finish(Error e) {
    std::lock_guard lock(fmu);
    err = std::move(e);
    finished = true;
    fcv.notify_all();
  }
  // Clears the result left by a pause, so that a Wait from now on waits for the new run.
  void Restart() {
    std::lock_guard lock(fmu);
    err = Error();
    finished = false;
  }
  Error Wait() {
    std::unique_lock lock(fmu);
    fcv.wait(lock, [&] { return finished; });
    return err;
  }
  // Returns when the run has called Finish, or at once for a paused transfer, whose result is
  // already there. Must not be called with mu_ held: the run reports through finished, which locks
  // it.
  Error Abort() {
    cancel();
    return Wait();
  }
  Error Shutdown() {
    // Set before the cancel, so the run sees it when it handles the abort.
    shuttingDown = true;
    log::Printf("transfer {} shutting down", ID);
    cancel();
    return Wait();
  }
};

struct Observer {
  int64_t id;
  std::function<void()> callback;
};

// What can be shown of a transfer while its source is still being listed and no Transfer exists
// for it.
struct Preparing {
  std::string id;
  Count found;
  EitherPath path;
  Count selectionCount;
  transfer::Selection selection = Selection::SingleFile;
};

// What an item's task sends back to run: the item itself, so that run can record it, and the
// error, empty on success.
struct Wrapped {
  Item item;
  Error err;
  bool hasRequest = false;
  EitherPath source;
};

// One direction: transfers run one after another.
class Direction : public std::enable_shared_from_this<Direction> {
 public:
  // Keeps a reference to cfg, which must therefore outlive the object; BatchManager declares cfg_
  // ahead of its directions.
  Direction(bool uploader, const Config& cfg, std::shared_ptr<transferqueue::Root> queues,
            std::unique_ptr<History> history, std::shared_ptr<FileApi> fileApi, std::shared_ptr<Performer> performer)
      : uploader_(uploader),
        cfg_(cfg),
        fs_(*cfg.Fs),
        clock_(*cfg.Clock),
        fileApi_(std::move(fileApi)),
        performer_(std::move(performer)),
        queues_(std::move(queues)),
        history_(std::move(history)) {}

  ~Direction() { tasks_.Stop(); }

  const char* Name() const { return uploader_ ? "upload" : "download"; }

  // --- observers ----------------------------------------------------------------------------
  void Observe(int64_t id, std::function<void()> cb) {
    std::lock_guard lock(obsmu_);
    observers_[id] = std::move(cb);
  }
  void RemoveObserver(int64_t id) {
    std::lock_guard lock(obsmu_);
    // A callback that Poke has already copied may still run after this returns.
    observers_.erase(id);
  }
  void Poke() {
    std::vector<std::function<void()>> cbs;
    {
      std::lock_guard lock(obsmu_);
      // Copied and run on a task, because callers often hold mu_ and the stream's callback lists
      // the transfers, which locks mu_ again.
      for (const auto& [_, cb] : observers_) cbs.push_back(cb);
    }
    if (cbs.empty()) return;
    tasks_.Go([cbs = std::move(cbs)] {
      for (const auto& cb : cbs) cb();
    });
  }
  // Pokes every second until the returned function is called, then once more.
  std::function<void()> StartPoking() {
    auto stop = concurrent::Chan<concurrent::Unit>::Make();
    // Keeps the direction alive as long as the poking task runs.
    auto self = shared_from_this();
    tasks_.Go([self, stop](std::stop_token st) {
      for (;;) {
        auto timer = self->clock_.NewTimer(std::chrono::seconds(1));
        bool stopped = false;
        concurrent::Select()
            .Recv(timer.C(), [&](concurrent::Time) {})
            .Recv(stop, [&](concurrent::Unit, bool) { stopped = true; })
            .Wait();
        timer.Stop();
        // The stop token is looked at only after the timer or the stop channel fires, so a stop
        // may take one timer period to be noticed.
        if (stopped || st.stop_requested()) break;
        self->Poke();
      }
      // Shows observers the state at the end, which the last regular poke may have missed.
      self->Poke();
    });
    // The returned function can be copied and called repeatedly; the channel is closed once.
    auto once = std::make_shared<std::once_flag>();
    return [stop, once] { std::call_once(*once, [&] { stop.Close(); }); };
  }

  // --- preparing ----------------------------------------------------------------------------
  Result<std::string> Prepare(const ProgressFunc& progress, TransferInformation info) {
    // Fixed before any work, so the progress, a failure and the queue all carry the same id.
    std::string id = MakeID(info.SourcePath, clock_.Now());
    {
      std::lock_guard lock(mu_);
      // Forgets the failure of an earlier preparation, which Begin would report otherwise.
      pendingError_ = Error();
    }
    auto stopPreparing = startPreparing(id, info);
    // Runs on each way out, failures included; stopPreparing may have run before, as it acts only
    // once.
    struct OnExit {
      std::function<void()> fn;
      ~OnExit() { fn(); }
    } onExit{[&] {
      stopPreparing();
      Poke();
    }};
    if (info.MaxRetries == 0) info.MaxRetries = kDefaultRetries;
    auto isFile = fileApi_->PathIsFile(info.SourcePath);
    if (!isFile) {
      setPendingError(id, isFile.error());
      return errors::Fail(errors::Wrap(isFile.error(), "PathIsFile"));
    }
    info = fileApi_->GetSelection(std::move(info), *isFile);
    {
      std::lock_guard lock(mu_);
      // Another Prepare may have taken the slot meanwhile, so the id is compared before writing.
      if (preparing_ && preparing_->id == id) {
        preparing_->selection = info.Selection;
        preparing_->selectionCount = info.SelectionCount;
      }
    }
    Poke();
    auto q = createQueue(id, info);
    if (!q) return errors::Fail(q.error());
    log::Printf("{} preparing: {} (isfile:{})", Name(), info.SourcePath.String(), *isFile);

    SelectionFilter filter(info.SourcePath.Remote, info.IncludeOnlyThese, info.ExcludeOnlyThese);
    std::vector<Item> acc;
    std::vector<Item> all;  // for the comparison with local copies
    // Carries a write failure out of the item callback, which returns nothing itself.
    Error addErr;
    std::mutex limiterMu;
    std::optional<concurrent::Time> lastPoke;
    // Common way out for a failed listing or write: the half-filled queue is closed and removed,
    // and the error is kept for a later Begin.
    auto fail = [&](const Error& err) {
      setPendingError(id, err);
      log::Printf("Cancelling prep of {} {} [{}]", Name(), id, info.SourcePath.String());
      (void)(*q)->Close();
      (void)(*q)->Remove();
      return errors::Fail(err);
    };
    Error listErr = fileApi_->ListTransferrable(
        info, filter,
        [&](const Count& c) {
          {
            std::lock_guard lock(mu_);
            if (preparing_ && preparing_->id == id) preparing_->found = c;
          }
          {
            std::lock_guard lock(limiterMu);
            auto now = clock_.Now();
            // The first count pokes at once, later ones at most every 50 ms: counts at 0, 20, 49
            // and 50 ms poke at 0 and 50.
            if (!lastPoke || now - *lastPoke >= std::chrono::milliseconds(50)) {
              lastPoke = now;
              Poke();
            }
          }
          if (progress && !progress(c)) {
            // The caller asked to stop, so the preparing entry disappears now and not only when
            // the listing has wound down.
            stopPreparing();
            return false;
          }
          // A failed write has lost items already: stop listing.
          return !addErr;
        },
        [&](std::vector<Item> items) {
          if (addErr) return;
          // Copied first, because the next line moves the items out.
          if (!info.LocalPath.IsEmpty()) all.insert(all.end(), items.begin(), items.end());
          for (auto& it : items) acc.push_back(std::move(it));
          // Checked once per delivery. 1100 items arriving by 200 are written as 600 after the
          // third delivery; the last 500 do not exceed the limit and are written after the
          // listing.
          if (acc.size() > kBatchWrite) {
            if (Error err = (*q)->AddBatch(acc)) {
              log::Printf("Error inserting into queue: {}", err);
              addErr = err;
            }
            acc.clear();
          }
        });
    // Looked at before listErr: a failed write itself stops the listing, and the listing's error
    // would hide the cause.
    if (addErr) return fail(errors::Wrap(addErr, "queue.AddBatch"));
    if (listErr) return fail(listErr);
    if (!uploader_) {
      (*q)->UpdateSelectionCount(filter.SelectionCount);
      Poke();
    }
    if (!acc.empty()) {
      if (Error err = (*q)->AddBatch(acc)) {
        log::Printf("Error inserting into queue: {}", err);
        return fail(errors::Wrap(err, "queue.AddBatch"));
      }
    }
    if (!info.LocalPath.IsEmpty()) {
      auto present = comparePresent(info.LocalPath, info, all);
      if (!present) {
        (void)(*q)->Close();
        (void)(*q)->Remove();
        return errors::Fail(present.error());
      }
      // Files already in place are marked done after everything is queued, so totals still include
      // them but they are not transferred again.
      if (!present->empty()) (void)(*q)->FinishItemsBeforeTransferStarts(*present);
    }
    auto st = (*q)->State();
    log::Printf("{} prepared: {} == {} ({}) ({} files selection:{})", Name(), info.SourcePath.String(), id,
                transferqueue::SelectionName(st.Selection), st.Total.Files, info.SelectionCount.String());
    auto t = std::make_shared<Transfer>();
    t->ID = (*q)->ID();
    t->q = *q;
    {
      std::lock_guard lock(mu_);
      // Set last, so Begin can only find a completely filled queue.
      pending_ = t;
    }
    return id;
  }

  std::optional<TransferState> PreparingState() {
    std::lock_guard lock(mu_);
    if (!preparing_) return std::nullopt;
    TransferState s;
    s.TransferID = preparing_->id;
    s.Local = preparing_->path.Local;
    s.Remote = preparing_->path.Remote;
    // Nothing has been transferred yet, so both show what the listing has found so far.
    s.Total = s.Remaining = preparing_->found;
    s.Selection = preparing_->selection;
    s.SelectionCount = preparing_->selectionCount;
    return s;
  }

  // Each error return leaves pending_ in place, so the caller can begin again, for instance with
  // another destination.
  Error Begin(const std::string& id, const LPath& local, const RPath& remote) {
    std::lock_guard lock(mu_);
    struct PokeOnExit {
      Direction* d;
      ~PokeOnExit() { d->Poke(); }
    } poke{this};
    // After a failed preparation the caller gets its reason here.
    if (!pending_) return pendingError_ ? pendingError_ : errors::New("no pending transfer");
    if (pending_->ID != id) {
      return errors::Errorf("pending transfer ID [{}] does not match provided ID [{}]", pending_->ID, id);
    }
    // A download without a destination would end as finished with nothing transferred.
    if (!uploader_ && local.IsEmpty()) return errors::New("no download destination given");
    if (uploader_ && remote.IsEmpty()) return errors::New("no upload destination given");
    EitherPath dest{local, remote};
    // Asks for what is left, not the total: files already present need no new space.
    if (Error err = fileApi_->CheckFreeSpace(dest, pending_->q->State().Remaining)) return err;
    if (!local.IsEmpty()) {
      if (Error err = pending_->q->SetLocalPath(local)) return err;
    } else if (Error err = pending_->q->SetRemotePath(remote)) {
      return err;
    }
    pending_->started = FromClock(clock_.Now());
    // With a transfer running or paused the new one waits; otherwise pushQueue starts it, or lines
    // it up if the direction is paused.
    if (current_) {
      todo_.push_back(pending_);
    } else {
      pushQueue(pending_);
    }
    pending_.reset();
    return Error();
  }

  // --- control ------------------------------------------------------------------------------
  Error Start(bool paused) {
    std::lock_guard lock(mu_);
    paused_ = paused;
    // Picks up the queues an earlier run left in the store, replacing the waiting list.
    todo_ = getQueuedItems();
    if (!paused_) pushTodo();
    Poke();
    return Error();
  }

  Error Pause() {
    std::shared_ptr<Transfer> cur;
    {
      std::lock_guard lock(mu_);
      if (paused_) return errors::New("cannot pause unidirectional manager: already paused");
      // Set before the abort: the run and finished read it to tell a pause from a cancel and keep
      // the transfer as current_.
      paused_ = true;
      // With nothing running the flag is enough, as pushQueue starts nothing while it is set.
      if (!current_) return Error();
      cur = current_;
    }
    // Waits for the run to report, with mu_ released since finished locks it.
    Error err = cur->Abort();
    // The abort was asked for here, so it is no failure.
    return IsAborted(err) ? Error() : err;
  }

  Error Resume() {
    std::lock_guard lock(mu_);
    if (!paused_) return errors::New("cannot resume unidirectional manager: already running");
    paused_ = false;
    if (current_) {
      // Comes before the worker starts, so the old run's abort is not taken for the new run's
      // result.
      current_->Restart();
      // A cancelled context stays cancelled, so the resumed run needs a new one.
      auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
      current_->ctx = ctx;
      current_->cancel = cancel;
      Poke();
      startWorker(current_);
    } else {
      pushTodo();
    }
    return Error();
  }

  // Tries the current transfer, the pending one, the waiting ones and the history in that order
  // and acts on the first match.
  Error Cancel(const std::string& id) {
    struct PokeOnExit {
      Direction* d;
      ~PokeOnExit() { d->Poke(); }
    } poke{this};
    std::unique_lock lock(mu_);
    if (current_ && current_->ID == id) {
      auto cur = current_;
      // Cleared before the abort, so finished does not take the transfer for a paused one and can
      // start the next in line.
      current_.reset();
      lock.unlock();
      Error err = cur->Abort();
      (void)cur->q->Remove();
      return IsAborted(err) ? Error() : err;
    }
    if (pending_ && pending_->ID == id) {
      log::Printf("Aborted pending transfer {}", id);
      auto p = pending_;
      pending_.reset();
      (void)p->q->Remove();
      return Error();
    }
    for (auto it = todo_.begin(); it != todo_.end(); ++it) {
      if ((*it)->ID == id) {
        log::Printf("Aborted queued transfer {}", id);
        auto t = *it;
        todo_.erase(it);
        (void)t->q->Remove();
        // Whoever waits on it learns of the cancel now, not never.
        t->Finish(aborterror::ErrAborted());
        return Error();
      }
    }
    if (history_->Remove(id)) {
      log::Printf("cleared historical transfer {}", id);
      return Error();
    }
    return errors::Errorf("No such transfer to cancel: {}", id);
  }

  Error CancelAll() {
    // A snapshot that includes the history, so finished entries are cleared too. A waiting
    // transfer may become current while the loop runs; Cancel then finds it there.
    auto ids = CurrentTransferIDs();
    std::set<std::string> seen;
    Error last;
    for (const auto& id : ids) {
      if (!seen.insert(id).second) continue;
      // An error does not stop the remaining cancels; the last one is returned.
      if (Error err = Cancel(id)) last = err;
    }
    Poke();
    return last;
  }

  // Touches the history only: the id of a running or waiting transfer is reported as not found.
  Error Clear(const std::string& id) {
    std::lock_guard lock(mu_);
    struct PokeOnExit {
      Direction* d;
      ~PokeOnExit() { d->Poke(); }
    } poke{this};
    if (history_->Remove(id)) {
      log::Printf("cleared historical transfer {}", id);
      return Error();
    }
    return errors::Errorf("could not find historical transfer {}", id);
  }

  Error ClearAll() {
    std::lock_guard lock(mu_);
    history_->RemoveAll();
    Poke();
    return Error();
  }

  Error Retry(const std::string& id, const ProgressFunc& progress) {
    std::lock_guard lock(mu_);
    struct PokeOnExit {
      Direction* d;
      ~PokeOnExit() { d->Poke(); }
    } poke{this};
    const TransferState* found = history_->Find(id);
    if (!found) return errors::Errorf("Could not find any such transfer to retry: {}", id);
    // A copy, because found points into the history and the entry is removed below.
    TransferState state = *found;
    if (state.Errors.empty()) {
      // Nothing to retry; the entry goes as it would with the retry.
      history_->Remove(id);
      return errors::New("Cannot retry a successful transfer");
    }
    std::vector<Item> copies;
    Count counted;
    for (const auto& it : state.Errors) {
      Item c = it;
      // Starts the count of attempts afresh, or the earlier failures would still weigh on the
      // item.
      c.Attempts = 0;
      counted.AddFile(c.Size);
      copies.push_back(std::move(c));
      // Giving up here leaves the history entry as it was, since no queue exists yet.
      if (progress && !progress(counted)) return errors::New("Aborted");
    }
    // Keeps the old id, so the retry is the same transfer to the user; the 1 is the retry limit,
    // where Prepare uses 3 by default.
    auto q = queues_->NewQueue(id, state.Remote, state.Local, 1, state.Selection, state.SelectionCount);
    if (!q) return errors::Wrap(q.error(), "newqueue");
    // What succeeded the first time counts as done: of 10 files with 2 failed, 8 are complete from
    // the start.
    Count done = state.Total;
    done.Files -= counted.Files;
    done.Bytes -= counted.Bytes;
    // On failure the new queue goes and the history entry stays, so the retry can be asked for
    // again.
    if (Error err = (*q)->SetAlreadyCompleted(done)) {
      (void)(*q)->Remove();
      return err;
    }
    if (Error err = (*q)->AddBatch(copies)) {
      (void)(*q)->Remove();
      return errors::Wrap(err, "queue.AddBatch");
    }
    // Only now that the new queue holds the items does the history let go of them.
    history_->Remove(id);
    log::Printf("Found {} files {} to retry", counted.Files, measure::Count{0, counted.Bytes, 0}.String());
    auto t = std::make_shared<Transfer>();
    t->ID = (*q)->ID();
    t->q = *q;
    t->started = state.StartedTime;
    if (current_) {
      todo_.push_back(t);
    } else {
      pushQueue(t);
    }
    return Error();
  }

  // At logout: the queues belong to the account that leaves, so none of them is kept.
  Error Reset() {
    // Everything is taken over under the lock and worked on without it, as Abort waits for
    // finished, which needs mu_.
    std::vector<std::shared_ptr<Transfer>> todo;
    std::shared_ptr<Transfer> cur, pending;
    {
      std::lock_guard lock(mu_);
      // Emptied before the current transfer aborts; otherwise finished would start the next one in
      // the middle of the reset.
      todo.swap(todo_);
      cur = current_;
      current_.reset();
      pending = pending_;
      pending_.reset();
    }
    for (auto& t : todo) {
      if (Error err = t->q->Remove()) log::Printf("WARNING: Could not remove queue after reset {}", err);
      // Releases anyone in WaitForTransfer, since no run will ever report for these.
      t->Finish(aborterror::ErrAborted());
    }
    if (pending) (void)pending->q->Remove();
    Error result;
    if (cur) {
      (void)cur->Abort();
      // Follows the abort: finished has closed the queue by then but leaves it in the store.
      if (Error err = cur->q->Remove()) {
        log::Printf("WARNING: Could not remove queue after reset {}", err);
        result = err;
      }
    }
    (void)ClearAll();
    return result;
  }

  Error Shutdown() {
    std::vector<std::shared_ptr<Transfer>> todo;
    std::shared_ptr<Transfer> cur;
    {
      std::lock_guard lock(mu_);
      // Remembered because a paused transfer has no run left to close its queue; the branch below
      // does it instead.
      bool wasPaused = paused_;
      paused_ = false;
      if (!current_) {
        // The queues stay open for a start that follows; a waiter does not outlast the stop.
        for (const auto& t : todo_) t->Finish(aborterror::ErrAborted());
        return Error();
      }
      // Taken out before the abort, so finished finds nothing to start next.
      todo.swap(todo_);
      cur = current_;
      current_.reset();
      if (wasPaused) {
        cur->cancel();
        closeWaiting(todo);
        return cur->q->Close();
      }
    }
    closeWaiting(todo);
    // Sets the shutdown flag as well as cancelling, so unfinished items stay for the next start,
    // and waits for the run to close the queue.
    Error err = cur->Shutdown();
    return IsAborted(err) ? Error() : err;
  }

  // The rest of the direction's transfers close with the process.
  void CloseAll() {
    std::lock_guard lock(mu_);
    closeWaiting(todo_);
    todo_.clear();
    if (pending_) (void)pending_->q->Close();
    pending_.reset();
  }

  // --- listing ------------------------------------------------------------------------------
  Transfers CurrentTransfers() {
    std::lock_guard lock(mu_);
    Transfers out;
    // Positions are given anew at each listing, as starts and cancels shift the line.
    int64_t pos = 1;
    for (auto& t : todo_) {
      t->priority = pos++;
      out.Queue.push_back(t->State());
    }
    if (current_) out.Current = current_->State();
    // Read under the same lock that finished holds while moving a transfer to the history, so a
    // listing does not show it in both places or in neither.
    out.Completed = history_->Get();
    return out;
  }

  std::vector<std::string> CurrentTransferIDs() {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    if (current_) ids.push_back(current_->ID);
    for (auto& t : todo_) ids.push_back(t->ID);
    for (const auto& s : history_->Get()) ids.push_back(s.TransferID);
    return ids;
  }

  // Knows only the current and waiting transfers; one that has already finished gives an error.
  // The wait itself runs without mu_, on a shared pointer that keeps the transfer alive.
  Error WaitForTransfer(const std::string& id) {
    std::shared_ptr<Transfer> found;
    {
      std::lock_guard lock(mu_);
      if (current_ && current_->ID == id) found = current_;
      for (auto& t : todo_) {
        if (!found && t->ID == id) found = t;
      }
    }
    if (!found) return errors::Errorf("could not find transfer with ID {}", id);
    return found->Wait();
  }

  std::vector<std::string> FailedTransferIds() {
    std::lock_guard lock(mu_);
    return failedIDs_;
  }

  bool isPaused() {
    std::lock_guard lock(mu_);
    return paused_;
  }

  void StopTasks() { tasks_.Stop(); }

  bool IsWorking() {
    std::lock_guard lock(mu_);
    return current_ != nullptr;
  }

 private:
  // Publishes the entry for PreparingState and starts the poking. The returned function undoes
  // both and acts only once, however often it is called.
  std::function<void()> startPreparing(const std::string& id, const TransferInformation& info) {
    auto stopPoking = StartPoking();
    {
      std::lock_guard lock(mu_);
      preparing_ = Preparing{id, Count{}, info.SourcePath, info.SelectionCount, info.Selection};
    }
    auto once = std::make_shared<std::once_flag>();
    return [this, once, stopPoking, id] {
      std::call_once(*once, [&] {
        std::lock_guard lock(mu_);
        stopPoking();
        // A later Prepare may own the slot by now; its entry must stay.
        if (preparing_ && preparing_->id == id) preparing_.reset();
      });
    };
  }

  // There is one pending transfer at most: preparing a new one closes and removes the queue of the
  // one never begun.
  Result<std::shared_ptr<TransferQueue>> createQueue(const std::string& id, const TransferInformation& info) {
    std::lock_guard lock(mu_);
    if (pending_) {
      log::Printf("Abandoning existing pending transfer {} [{}]", pending_->ID, pending_->q->State().Remote.String());
      (void)pending_->q->Close();
      (void)pending_->q->Remove();
      pending_.reset();
    }
    return queues_->NewQueue(id, info.SourcePath.Remote, info.SourcePath.Local, info.MaxRetries, info.Selection,
                             info.SelectionCount);
  }

  // The error is for the next Begin, the id for the list of failed transfers sent to observers.
  void setPendingError(const std::string& id, const Error& err) {
    std::lock_guard lock(mu_);
    pendingError_ = err;
    failedIDs_.push_back(id);
  }

  // Returns the items whose local copy already matches, to be marked done before the transfer
  // starts.
  Result<std::vector<Item>> comparePresent(const LPath& localRoot, const TransferInformation& info,
                                           const std::vector<Item>& items) {
    TransferLocationResolver resolver(info.SourcePath.Remote, localRoot);
    auto isFile = fileApi_->PathIsFile(info.SourcePath);
    if (!isFile) return errors::Fail(isFile.error());
    std::vector<Item> present;
    for (const auto& it : items) {
      auto local = resolver.ToLocalPath(it.RemotePath, *isFile);
      if (!local) return errors::Fail(local.error());
      auto f = fs_.Open(*local, true);
      if (!f) {
        // A missing file just needs transferring; another error fails the whole preparation.
        if (files::IsNotExist(f.error())) continue;
        return errors::Fail(f.error());
      }
      auto fi = (*f)->Stat();
      (void)(*f)->Close();
      if (!fi) return errors::Fail(fi.error());
      // Counts only under its own name: a local path whose last part differs from the remote one
      // is passed over.
      if (local->Base() != it.RemotePath.Base()) continue;
      bool match = false;
      if (info.MergeWithMetadata) {
        // Milliseconds, as in the item: 5 s and 250000000 ns give 5250. Anything finer is dropped
        // on this side.
        int64_t ms = int64_t(fi->mtime.tv_sec) * 1000 + fi->mtime.tv_nsec / 1000000;
        match = ms == it.Modified && fi->size == it.Size;
      } else {
        auto sum = md5::ChecksumFileWithError(fs_, *local);
        // A file whose checksum cannot be read counts as not present and is transferred again.
        match = sum && *sum == it.Checksum;
      }
      if (match) present.push_back(it);
    }
    return present;
  }

  std::vector<std::shared_ptr<Transfer>> getQueuedItems() {
    std::vector<std::shared_ptr<Transfer>> out;
    for (auto& q : queues_->LoadAll()) {
      // Without a local path the queue has no destination to continue to, so it is removed and not
      // resumed.
      if (q->State().Local.IsEmpty()) {
        (void)q->Close();
        (void)q->Remove();
        continue;
      }
      auto t = std::make_shared<Transfer>();
      t->ID = q->ID();
      t->q = q;
      out.push_back(std::move(t));
    }
    return out;
  }

  // Their queues stay on disk for the next start; their waiters end with the stop.
  static void closeWaiting(const std::vector<std::shared_ptr<Transfer>>& todo) {
    for (const auto& t : todo) {
      (void)t->q->Close();
      t->Finish(aborterror::ErrAborted());
    }
  }

  // mu_ held.
  void pushQueue(const std::shared_ptr<Transfer>& t) {
    // Nothing starts during a pause; the transfer joins the end of the line until Resume.
    if (paused_) {
      todo_.push_back(t);
      log::Print("pushQueue when paused");
      return;
    }
    current_ = t;
    t->priority = 0;
    // Both are in place before the worker starts, because run copies them first thing.
    auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
    t->ctx = ctx;
    t->cancel = cancel;
    t->Restart();
    startWorker(t);
  }

  // mu_ held.
  void pushTodo() {
    // Keeps to one transfer at a time: a running or paused current_ blocks the next.
    if (todo_.empty() || current_) return;
    auto t = todo_.front();
    todo_.erase(todo_.begin());
    pushQueue(t);
  }

  void startWorker(const std::shared_ptr<Transfer>& t) {
    auto self = shared_from_this();
    // The task holds the direction and the transfer, so both live until the run has returned.
    tasks_.Go([self, t] { self->run(t); });
  }

  void run(const std::shared_ptr<Transfer>& t);
  void finished(const std::shared_ptr<Transfer>& t, Error e);

  const bool uploader_;
  const Config& cfg_;
  fsenv::Env& fs_;
  concurrent::Clock& clock_;
  std::shared_ptr<FileApi> fileApi_;
  std::shared_ptr<Performer> performer_;
  std::shared_ptr<transferqueue::Root> queues_;

  // Separate from mu_, since Poke is called with mu_ held; code holding obsmu_ does not take mu_.
  std::mutex obsmu_;
  std::map<int64_t, std::function<void()>> observers_;

  // Guards the members from history_ to preparing_.
  std::mutex mu_;
  std::unique_ptr<History> history_;
  bool paused_ = false;
  // Prepared, but without a destination until Begin.
  std::shared_ptr<Transfer> pending_;
  Error pendingError_;
  // Grows with each failed preparation and is kept for the life of the object.
  std::vector<std::string> failedIDs_;
  // Begun transfers in the order they will run.
  std::vector<std::shared_ptr<Transfer>> todo_;
  // The running transfer, or the one a pause has stopped and Resume will continue.
  std::shared_ptr<Transfer> current_;
  std::optional<Preparing> preparing_;

  concurrent::TaskGroup tasks_;
};

// True for an error other than an unexpected end of the source, wrapped or not, and false when
// there is no error.
bool DeleteOnErrorDefault(const Error& err) {
  if (!err) return false;
  return !errors::Is(err, io::ErrUnexpectedEOF());
}

void Direction::run(const std::shared_ptr<Transfer>& t) {
  // This run's own token: a resume gives the transfer a new one before this run has cleaned up.
  const concurrent::Context ctx = t->ctx;
  const concurrent::CancelFunc cancel = t->cancel;
  auto stopPoking = StartPoking();
  std::shared_ptr<observe::TransferGroup> group;
  std::shared_ptr<workingtree::WorkingTree> tree;
  concurrent::TaskGroup items;
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    items.Stop();
    if (group) cfg_.Observer->RemoveGroup(group);
    if (tree) cfg_.WorkWatcher->Remove(tree);
    stopPoking();
    cancel();
  }};

  auto st = t->q->State();
  if (st.Local.IsEmpty()) {
    log::Printf("Cannot start downloading {} to unknown location", t->ID);
    finished(t, Error());
    return;
  }
  TransferLocationResolver resolver(st.Remote, st.Local);
  if (Error err = cfg_.LocalFileDB->AddRoot(st.Local)) log::Printf("Error making localfiles root: {}", err);
  observe::TransferGroupInfo gi;
  gi.Id = observe::NextGroupID();
  gi.Name = t->ID;
  gi.LocalRoot = st.Local;
  gi.RemoteRoot = st.Remote;
  gi.IsUpload = uploader_;
  gi.Type = uploader_ ? observe::GroupType::Archive : observe::GroupType::Restore;
  group = observe::NewGroup(gi, clock_);
  group->Add(st.Total);
  Count done = st.Total;
  done.Sub(st.Remaining);
  group->Complete(done);
  tree = cfg_.WorkWatcher->New(st.Local);
  cfg_.Observer->AddGroup(group);
  if (t->q->Finished()) {
    log::Printf("attempting to start empty queue: {}", t->q->ID());
    finished(t, Error());
    return;
  }
  log::Printf("Transfer {} started {} files", t->ID, st.Total.Files);
  auto isFile = fileApi_->PathIsFile(uploader_ ? EitherPath{st.Local, {}} : EitherPath{{}, st.Remote});
  if (!isFile) {
    log::Printf("path [{} {}] no longer exists", st.Local.String(), st.Remote.String());
    finished(t, isFile.error());
    return;
  }
  ErrorDetector detector(st.Local, st.Remote, !uploader_, fs_);
  auto results = concurrent::Chan<Wrapped>::Make(kInFlight);
  int inFlight = 0;
  Error nextErr;
  std::vector<Item> late;

  auto fill = [&] {
    while (!ctx.Err() && !t->q->Finished() && inFlight < kInFlight) {
      // The free slots are claimed in one commit: a commit per item costs more than a small
      // file's whole upload.
      auto got = t->q->NextBatch(static_cast<size_t>(kInFlight - inFlight));
      if (!got) {
        if (!errors::Is(got.error(), transferqueue::ErrQueueEmpty())) {
          log::Printf("Error pulling from queue[{}] {} - {} (aborted: {})", t->q->ID(), got.error(), t->q->Queued(),
                      bool(ctx.Err()));
          nextErr = got.error();
        }
        return;
      }
      for (Item& claimed : *got) {
        ++inFlight;
        Item item = std::move(claimed);
        bool file = *isFile;
        items.Go([this, item = std::move(item), file, resolver, group, tree, t, results, root = st.Local, ctx]() mutable {
          EitherPath source{item.LocalPath, item.RemotePath};
          if (!uploader_) source.Local = LPath();
          auto dest = resolver.ToDestPath(source, file);
          if (!dest) {
            log::Printf("could not transfer {}: {}", source.String(), dest.error());
            results.Send(Wrapped{std::move(item), dest.error(), false, source});
            return;
          }
          if (!dest->Local.IsEmpty() && tree) (void)tree->Add(dest->Local);
          TransferRequest req;
          req.SourcePath = source;
          req.DestPath = *dest;
          req.DestRoot = root;
          req.EncodedContentRef = item.EncodedContentRef;
          req.ContentRef = item.ContentRef;
          req.Checksum = item.Checksum;
          req.Size = item.Size;
          req.Modified = item.Modified;
          req.Created = item.Created;
          req.TransferGroup = group;
          req.CreateParent = true;
          req.DeleteOnError = DeleteOnErrorDefault;
          req.MergeWithMetadataOnly = item.MergeWithMetadata;
          req.Context = ctx;
          Error err = performer_->Start(req);
          LPath destLocal = dest->Local;
          results.Send(Wrapped{std::move(item), err, true, source});
          if (!destLocal.IsEmpty() && tree) (void)tree->Remove(destLocal);
        });
      }
    }
  };

  auto endAborted = [&] {
    bool keep = t->shuttingDown || isPaused();
    if (keep) {
      t->q->FailItems(late);
    } else {
      (void)t->q->FinishItems(late);
    }
    (void)t->q->AbortAll();
    finished(t, aborterror::ErrAborted());
  };

  // Finished items are recorded together: every result already waiting joins one commit.
  std::vector<Item> finishedItems;
  auto flushDone = [&] {
    if (finishedItems.empty()) return;
    (void)t->q->FinishItems(finishedItems);
    finishedItems.clear();
  };
  fill();
  for (;;) {
    if (inFlight == 0) {
      flushDone();
      if (ctx.Err()) {
        endAborted();
        return;
      }
      if (t->q->Finished()) {
        finished(t, Error());
        return;
      }
      // Nothing in flight and nothing handed out: a store failure would otherwise wait for ever.
      finished(t, nextErr ? nextErr : errors::New("queue stalled with work left"));
      return;
    }
    auto r = results.Recv();
    if (!r) break;
    std::vector<Wrapped> batch;
    batch.push_back(std::move(*r));
    while (auto more = results.TryRecv()) {
      if (!more->second) break;
      batch.push_back(std::move(more->first));
    }
    for (Wrapped& w : batch) {
      --inFlight;
      if (w.err && IsAborted(w.err) && ctx.Err()) {
        flushDone();
        late.push_back(std::move(w.item));
        endAborted();
        return;
      }
      if (w.err) {
        // An aborted error without a cancellation (an idle time-out) is an item failure.
        if (Error crit = detector.IsCriticalDownloadError(w.err)) {
          flushDone();
          cancel();
          (void)t->q->ErrorAll();
          finished(t, crit);
          return;
        }
        w.item.Errors.push_back(transferqueue::NewError(w.err));
        t->q->FailedItem(w.item);
        if (ctx.Err() && inFlight == 0) {
          flushDone();
          (void)t->q->ErrorAll();
          finished(t, aborterror::ErrAborted());
          return;
        }
      } else if (ctx.Err()) {
        late.push_back(std::move(w.item));
      } else {
        finishedItems.push_back(std::move(w.item));
      }
    }
    flushDone();
    if (!ctx.Err() && t->q->Finished() && inFlight == 0) {
      finished(t, Error());
      return;
    }
    fill();
  }
}

void Direction::finished(const std::shared_ptr<Transfer>& t, Error e) {
  std::lock_guard lock(mu_);
  struct PokeOnExit {
    Direction* d;
    ~PokeOnExit() { d->Poke(); }
  } poke{this};
  auto st = t->q->State();
  if (Error err = cfg_.LocalFileDB->RemoveRoot(st.Local)) log::Printf("Error cleaning localfiles root: {}", err);
  if (IsAborted(e)) {
    if (paused_ && current_ == t) {
      log::Printf("Transfer {} paused", t->ID);
      t->Finish(e);
      return;
    }
    if (!current_ || current_ == t) {
      if (current_ == t) current_.reset();
      pushTodo();
    }
    if (Error err = t->q->Close()) log::Printf("Error closing current queue {}", err);
    log::Printf("Transfer {} aborted", t->ID);
    t->Finish(e);
    return;
  }
  if (current_ == t) current_.reset();
  history_->AddTransfer(t->CompletedState(CriticalToQerr(e), FromClock(clock_.Now()), uploader_));
  if (Error err = t->q->Remove()) log::Printf("unable to remove q after done: {}", err);
  if (e) {
    log::Printf("Transfer {} critical error: {}", t->ID, e);
    api::Notification n;
    n.set_notification(api::Notification::DownloadError);
    n.set_path(st.Local.String());
    cfg_.Notify(n);
  } else {
    log::Printf("Transfer {} finished {} files", t->ID, st.Total.Files);
    api::Notification n;
    n.set_notification(api::Notification::DownloadComplete);
    n.set_path(st.Local.String());
    n.mutable_files()->set_files(st.Total.Files);
    n.mutable_files()->set_bytes(st.Total.Bytes);
    cfg_.Notify(n);
  }
  if (!uploader_ && st.Selection == Selection::SingleFile) {
    const auto now = clock_.Now();
    if (Error err = fs_.SetTimes(st.Local, fsenv::ToTimespec(now), fsenv::ToTimespec(now))) {
      log::Printf("dl.w.chtimes {} => {}", st.Local.String(), datetime::LocalTimeString(now));
    }
  }
  t->Finish(e);
  pushTodo();
}


class BatchManager final : public TransferBatchManager {
 public:
  BatchManager(Config cfg, std::shared_ptr<transferqueue::Root> down, std::shared_ptr<transferqueue::Root> up)
      : cfg_(std::move(cfg)) {
    downloads_ = std::make_shared<Direction>(false, cfg_, down, std::make_unique<History>(*cfg_.Fs, down->Folder()),
                                             cfg_.DownloadFileApi, cfg_.DownloadPerformer);
    uploads_ = std::make_shared<Direction>(true, cfg_, up, std::make_unique<History>(*cfg_.Fs, up->Folder()),
                                           cfg_.UploadFileApi, cfg_.UploadPerformer);
  }

  // The order matters: Shutdown needs the tasks to still run, as it waits for the current transfer
  // to report; then the tasks stop; only then can the remaining queues close with no task using
  // them.
  ~BatchManager() override {
    (void)downloads_->Shutdown();
    (void)uploads_->Shutdown();
    downloads_->StopTasks();
    uploads_->StopTasks();
    downloads_->CloseAll();
    uploads_->CloseAll();
  }

  Error Start(bool paused) override {
    // A second Start does nothing; a failed one clears the flag, so it can be tried again.
    if (started_.exchange(true)) return Error();
    if (Error err = downloads_->Start(paused)) {
      started_ = false;
      return err;
    }
    if (Error err = uploads_->Start(paused)) {
      started_ = false;
      return err;
    }
    return Error();
  }
  Error Reset() override {
    Error d = downloads_->Reset();
    Error u = uploads_->Reset();
    // Both directions are reset in any case; the uploads' error is preferred.
    return u ? u : d;
  }
  Error Shutdown() override {
    if (!started_.exchange(false)) return Error();
    // Both directions stop whatever the first one answers.
    Error d = downloads_->Shutdown();
    Error u = uploads_->Shutdown();
    return d ? d : u;
  }
  Error Pause() override {
    // An error here, such as being paused already, returns before the uploads are touched.
    if (Error err = downloads_->Pause()) return err;
    return uploads_->Pause();
  }
  Error Resume() override {
    if (Error err = downloads_->Resume()) return err;
    return uploads_->Resume();
  }

  std::vector<Remaining> CurrentDownloads() override {
    auto t = downloads_->CurrentTransfers();
    std::vector<Remaining> out;
    // The first entry stands for the running download even when there is none; its id is empty
    // then.
    out.push_back({t.Current.TransferID, t.Current.Remaining.Files, t.Current.Remaining.Bytes});
    for (const auto& q : t.Queue) out.push_back({q.TransferID, q.Remaining.Files, q.Remaining.Bytes});
    return out;
  }
  // The id is dropped, so an observer added this way stays for the manager's life.
  void AddObserver(std::function<void()> onChange) override { (void)NewObserver(std::move(onChange)); }

  int64_t NewObserver(std::function<void()> cb) {
    int64_t id = ++gObserverID;
    downloads_->Observe(id, cb);
    uploads_->Observe(id, cb);
    return id;
  }
  void RemoveObserver(int64_t id) {
    downloads_->RemoveObserver(id);
    uploads_->RemoveObserver(id);
  }

  Result<std::string> PrepareDownload(const DownloadBatchRequest& req, const ProgressFunc& progress) override {
    if (!started_) return errors::Fail(errors::New("cannot start a new download when stopped"));
    TransferInformation info;
    info.SourcePath.Remote = req.RemotePath;
    info.IncludeOnlyThese = req.IncludeOnlyThese;
    info.ExcludeOnlyThese = req.ExcludeOnlyThese;
    info.MaxRetries = req.MaxRetries;
    info.MergeWithMetadata = req.MergeWithMetadata;
    // Optional: when given, files already under it are marked done during the preparation. The
    // destination itself is set by BeginDownload.
    info.LocalPath = req.LocalPath;
    return downloads_->Prepare(progress, std::move(info));
  }
  Error BeginDownload(const std::string& id, const LPath& dest) override {
    if (!started_) return errors::New("cannot start a new download when stopped");
    return downloads_->Begin(id, dest, RPath());
  }
  Error RetryDownload(const std::string& id, const ProgressFunc& progress) override {
    if (!started_) return errors::New("cannot retry a download when stopped");
    return downloads_->Retry(id, progress);
  }
  Error CancelDownload(const std::string& id) override { return downloads_->Cancel(id); }
  Error CancelAllDownloads() override { return downloads_->CancelAll(); }
  Error ClearDownloadHistory(const std::string& id) override { return downloads_->Clear(id); }
  Error ClearAllDownloadHistory() override { return downloads_->ClearAll(); }
  Transfers ListDownloadStates() override { return downloads_->CurrentTransfers(); }
  std::vector<std::string> CurrentDownloadIDs() override { return downloads_->CurrentTransferIDs(); }
  Error WaitForDownload(const std::string& id) override { return downloads_->WaitForTransfer(id); }

  Result<std::string> PrepareUpload(const UploadBatchRequest& req, const ProgressFunc& progress) override {
    if (!started_) return errors::Fail(errors::New("cannot start a new upload when stopped"));
    return uploads_->Prepare(progress, uploadInfo(req));
  }
  Error BeginPreparedUpload(const std::string& id, const RPath& dest) override {
    if (!started_) return errors::New("cannot start a new upload when stopped");
    log::Printf("Starting upload {} to {}", id, dest.String());
    return uploads_->Begin(id, LPath(), dest);
  }
  std::pair<std::string, Error> BeginUpload(const UploadBatchRequest& req, const ProgressFunc& progress) override {
    if (!started_) return {"", errors::New("cannot start a new upload when stopped")};
    auto id = uploads_->Prepare(progress, uploadInfo(req));
    if (!id) return {"", id.error()};
    // The id is returned even if beginning fails, as the transfer is then still pending and can be
    // begun again or cancelled under it.
    return {*id, uploads_->Begin(*id, LPath(), req.RemotePath)};
  }
  Error RetryUpload(const std::string& id, const ProgressFunc& progress) override {
    if (!started_) return errors::New("cannot retry a upload when stopped");
    return uploads_->Retry(id, progress);
  }
  Error CancelUpload(const std::string& id) override { return uploads_->Cancel(id); }
  Error CancelAllUploads() override { return uploads_->CancelAll(); }
  Error ClearUploadHistory(const std::string& id) override { return uploads_->Clear(id); }
  Error ClearAllUploadHistory() override { return uploads_->ClearAll(); }
  Transfers ListUploadStates() override { return uploads_->CurrentTransfers(); }
  std::vector<std::string> CurrentUploadIDs() override { return uploads_->CurrentTransferIDs(); }
  Error WaitForUpload(const std::string& id) override { return uploads_->WaitForTransfer(id); }

  bool IsWorking() override { return downloads_->IsWorking() || uploads_->IsWorking(); }
  std::optional<TransferState> Preparing() override {
    // When both directions are preparing, the upload is the one shown.
    if (auto u = uploads_->PreparingState()) return u;
    return downloads_->PreparingState();
  }
  std::vector<std::string> FailedTransferIds() override {
    auto ids = uploads_->FailedTransferIds();
    auto d = downloads_->FailedTransferIds();
    ids.insert(ids.end(), d.begin(), d.end());
    return ids;
  }

  api::ListDownloadsResponse ListDownloads() override {
    auto t = downloads_->CurrentTransfers();
    api::ListDownloadsResponse r;
    *r.mutable_currentdownload() = StateToTransfer(t.Current, *cfg_.Paths);
    for (const auto& s : t.Queue) *r.add_queueddownloads() = StateToTransfer(s, *cfg_.Paths);
    for (const auto& s : t.Completed) *r.add_completeddownloads() = StateToTransfer(s, *cfg_.Paths);
    return r;
  }
  api::ListUploadsResponse ListUploads() override {
    auto t = uploads_->CurrentTransfers();
    api::ListUploadsResponse r;
    *r.mutable_currentupload() = StateToTransfer(t.Current, *cfg_.Paths);
    for (const auto& s : t.Queue) *r.add_queueduploads() = StateToTransfer(s, *cfg_.Paths);
    for (const auto& s : t.Completed) *r.add_completeduploads() = StateToTransfer(s, *cfg_.Paths);
    return r;
  }

  Error StreamTransfersState(const concurrent::Context& ctx,
                             const std::function<Error(const api::StreamTransfersStateResponse&)>& send) override {
    // Shared with the observer, because a poke already under way may still use it after the call
    // has returned.
    struct Stream {
      std::mutex sendMu;  // one message at a time to the client
      std::mutex mu;
      concurrent::Chan<concurrent::Unit> failed = concurrent::Chan<concurrent::Unit>::Make();
      bool done = false;
      Error err;
    };
    auto st = std::make_shared<Stream>();
    int64_t id = NewObserver([this, st, send] {
      {
        std::lock_guard lock(st->mu);
        // Spares building a message nobody will get.
        if (st->done) return;
      }
      api::StreamTransfersStateResponse msg;
      fill(msg.mutable_downloadlist(), downloads_->CurrentTransfers(), downloads_->PreparingState());
      fill(msg.mutable_uploadlist(), uploads_->CurrentTransfers(), uploads_->PreparingState());
      for (const auto& i : FailedTransferIds()) msg.add_failedtransferids(i);
      std::lock_guard sendLock(st->sendMu);
      {
        std::lock_guard lock(st->mu);
        // Asked again, since the stream may have ended while the message was built or waited for
        // its turn.
        if (st->done) return;
      }
      if (Error err = send(msg)) {
        log::Printf("StreamTransfersState.poke.err: {}", err);
        std::lock_guard lock(st->mu);
        // Only the first failure is kept, and failed is closed just once.
        if (!st->done) {
          st->done = true;
          st->err = err;
          st->failed.Close();
        }
      }
    });
    // A client that leaves while nothing changes is noticed through ctx, not a failed send.
    concurrent::Select().Recv(st->failed).Recv(ctx.Done()).Wait();
    Error err;
    {
      std::lock_guard lock(st->mu);
      if (!st->done) {
        // Makes pokes that are still to come return without sending.
        st->done = true;
        st->err = ctx.Err();
      }
      err = st->err;
    }
    RemoveObserver(id);
    return err;
  }

 private:
  TransferInformation uploadInfo(const UploadBatchRequest& req) {
    TransferInformation info;
    info.SourcePath.Local = req.LocalPath;
    info.IncludeOnlyThese = req.IncludeOnlyThese;
    info.MaxRetries = req.MaxRetries;
    info.OverrideUploadHost = req.OverrideUploadHost;
    return info;
  }

  void fill(api::StreamTransfersStateResponse::Transfers* out, const Transfers& t,
            const std::optional<TransferState>& preparing) {
    *out->mutable_current() = StateToTransfer(t.Current, *cfg_.Paths);
    for (const auto& s : t.Queue) *out->add_queue() = StateToTransfer(s, *cfg_.Paths);
    for (const auto& s : t.Completed) *out->add_completed() = StateToTransfer(s, *cfg_.Paths);
    if (preparing) *out->mutable_preparing() = StateToTransfer(*preparing, *cfg_.Paths);
  }

  Config cfg_;
  std::atomic<bool> started_{false};
  std::shared_ptr<Direction> downloads_;
  std::shared_ptr<Direction> uploads_;
};

}  // namespace

Result<std::shared_ptr<TransferBatchManager>> New(Config cfg) {
  if (!cfg.Fs || !cfg.Clock) return errors::Fail(errors::New("transfers: no file system or clock given"));
  for (auto [missing, name] : {std::pair{!cfg.LocalFileDB, "local-file index"},
                               std::pair{!cfg.Observer, "transfer observer"}, std::pair{!cfg.WorkWatcher, "work watcher"},
                               std::pair{!cfg.Notify, "notification sink"}, std::pair{!cfg.Paths, "public paths"},
                               std::pair{!cfg.DownloadFileApi, "download source"},
                               std::pair{!cfg.DownloadPerformer, "download performer"},
                               std::pair{!cfg.UploadFileApi, "upload source"},
                               std::pair{!cfg.UploadPerformer, "upload performer"}}) {
    if (missing) return errors::Fail(errors::Errorf("transfers: no {} given", name));
  }
  fsenv::Env& fs = *cfg.Fs;
  concurrent::Clock& clock = *cfg.Clock;
  auto down = transferqueue::Root::New(cfg.Appdata.Join("downloads"), fs, clock);
  if (!down) return errors::Fail(down.error());
  auto up = transferqueue::Root::New(cfg.Appdata.Join("uploads"), fs, clock);
  if (!up) return errors::Fail(up.error());
  return std::shared_ptr<TransferBatchManager>(std::make_shared<BatchManager>(std::move(cfg), *down, *up));
}

}  // namespace qorsa::transfer

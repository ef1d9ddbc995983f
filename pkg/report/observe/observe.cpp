/*
 * Tracks file transfers by group and turns their changes into reports for registered watchers.
 * Producers record changes under their group's lock and bump a shared counter; a single loop
 * thread looks at that counter on each tick, collects what changed, builds the batch totals and
 * calls the watchers. New watchers, cancellations and polls reach the loop through channels, so
 * the watcher map needs no lock. Where both are held, groupsMu_ is taken before a group's mu_.
 * With no transfer running the ticker stops, and a slower timer keeps the periodic reports going.
 */
#include "pkg/report/observe/observe.h"

#include <algorithm>

#include "pkg/log/log.h"

namespace qorsa::observe {

namespace {

using namespace std::chrono_literals;

std::atomic<uint64_t> transferCounter{0};
std::atomic<int64_t> groupCounter{0};
std::atomic<uint64_t> watcherCounter{0};

// Increases of this size or more are jumps (a resumed transfer), not throughput.
constexpr int64_t kMaxRateStep = 8 * 1024 * 1024;
// Changes that fall between two ticks are gathered into one report.
constexpr auto kTick = 50ms;
// With watchers present, a report goes out after this long even if nothing changed.
constexpr auto kQuietReport = 5s;
constexpr int64_t kRateLimitedFor = 2;

}  // namespace

namespace detail {

// The change counter producers bump, and the loop's 50 ms ticker, which the loop stops while
// nothing goes on and the first change after that starts again.
struct Changes {
  std::atomic<int64_t> count{1};
  // Set by the loop under mu once it stopped the ticker. The loop sets it before its last look
  // at count and a producer bumps count before it looks here, so one of them sees the other.
  std::atomic<bool> idle{false};
  // Guards starting and stopping the ticker. AddGroup and RemoveGroup bump while holding
  // groupsMu_, so code that holds this lock must not take groupsMu_.
  std::mutex mu;
  concurrent::Ticker ticker;

  // Costs no lock while the ticker runs. The exchange under the lock lets one of several producers
  // restart the ticker; one that waited while the loop changed its mind finds idle false and
  // leaves the running ticker alone.
  void Bump() {
    ++count;
    if (!idle.load()) return;
    std::lock_guard lock(mu);
    if (idle.exchange(false)) ticker.Reset(kTick);
  }
};

}  // namespace detail

bool MatchAll(const RPath&) { return true; }
bool MatchNone(const RPath&) { return false; }

// Counts up before returning, so the first id is 1 and 0 stays free to mean that a group has no id
// yet.
int64_t NextGroupID() { return ++groupCounter; }

TransferGroup::TransferGroup(TransferGroupInfo info, concurrent::Clock& clock)
    : clock_(clock),
      info_([&] {
        // Zero asks for a fresh id. A caller's own id is kept, and AddGroup then refuses a second
        // group that has the same one.
        if (info.Id == 0) info.Id = NextGroupID();
        return std::move(info);
      }()),
      upDownRate_(clock),
      checksumRate_(clock) {}

std::shared_ptr<TransferGroup> NewGroup(TransferGroupInfo info, concurrent::Clock& clock) {
  return std::make_shared<TransferGroup>(std::move(info), clock);
}

// Copies the pointer under the lock and bumps after releasing it, so the group's lock is not held
// while the ticker is restarted. The pointer is null until AddGroup sets it; changes made before
// that wait in the group's sets.
void TransferGroup::tick() {
  std::shared_ptr<detail::Changes> t;
  {
    std::lock_guard lock(mu_);
    t = tick_;
  }
  if (t) t->Bump();
}

TransferID TransferGroup::start(ActionType action, const LPath& local, const RPath& remote, int64_t size) {
  const TransferID id = ++transferCounter;
  Transfer t{static_cast<uint32_t>(id), remote, local, action, std::make_shared<rator::Rator>(clock_), 0, size,
             clock_.Now()};
  {
    std::lock_guard lock(mu_);
    transfers_.emplace(id, std::move(t));
    // Marks the new transfer as changed, so that it appears in the next report even before any
    // progress.
    updated_.insert(id);
  }
  tick();
  return id;
}

TransferID TransferGroup::Start(ActionType action, const LPath& local, const RPath& remote) {
  // A size of 0 stands until the first Progress call supplies the total.
  return start(action, local, remote, 0);
}

TransferID TransferGroup::StartWithSize(ActionType action, const LPath& local, const RPath& remote, int64_t size) {
  return start(action, local, remote, size);
}

Error TransferGroup::UpdateAction(TransferID id, ActionType action) {
  std::lock_guard lock(mu_);
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return {};
  it->second.action = action;
  // A new action counts from zero with a fresh rate. If a checksum pass ended at 100 bytes and the
  // upload then reports 10, the step is 10; without the reset it would be -90 and missing from the
  // rate.
  it->second.rator = std::make_shared<rator::Rator>(clock_);
  it->second.completed = 0;
  updated_.insert(id);
  return {};
}

// Takes the absolute position, not an increment. Going from 4096 to 10240 feeds a step of 6144 to
// the rates. Ids that are unknown or already stopped are ignored.
void TransferGroup::Progress(TransferID id, int64_t completed, int64_t total) {
  {
    std::lock_guard lock(mu_);
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    Transfer& t = it->second;
    const int64_t d = completed - t.completed;
    // Steps back, repeats and jumps of 8 MiB or more stay out of the rates, but the position below
    // still follows them. Resuming at 50 MiB moves completed there at once and leaves the rate
    // alone.
    if (d >= 1 && d < kMaxRateStep) {
      t.rator->Write(d);
      (t.action == ActionType::Checksum ? checksumRate_ : upDownRate_).Write(d);
    }
    t.completed = completed;
    t.total = total;
    updated_.insert(id);
  }
  tick();
}

// Moves the transfer from the running map to removed_, where it waits for the next report or for
// RemoveGroup. A second Stop for the same id finds nothing and only logs.
void TransferGroup::Stop(TransferID id, bool success) {
  {
    std::lock_guard lock(mu_);
    auto it = transfers_.find(id);
    if (it == transfers_.end()) {
      log::Printf("invalid observer.stop... panic in 0... {}", id);
      return;
    }
    if (success) {
      // Adds the last known total, not the bytes seen so far. The transfer leaves transfers_ under
      // the same lock, so createBatch, which adds the bytes of running transfers, cannot count it
      // twice.
      completed_.Bytes += it->second.total;
      completed_.Files += 1;
    }
    it->second.rator->Done();
    removed_.insert_or_assign(id, std::move(it->second));
    transfers_.erase(it);
    // From here on only the finished record is reported, not a running one as well.
    updated_.erase(id);
  }
  tick();
}

void TransferGroup::Add(const measure::Count& c) {
  std::lock_guard lock(mu_);
  total_.Files += c.Files;
  total_.Bytes += c.Bytes;
  total_.Folders += c.Folders;
}

void TransferGroup::AddFile(int64_t size) {
  std::lock_guard lock(mu_);
  total_.Bytes += size;
  total_.Files += 1;
}

// Adds to the same counts as a successful Stop, so a file must go through one of the two, not
// both.
void TransferGroup::Complete(const measure::Count& c) {
  std::lock_guard lock(mu_);
  completed_.Files += c.Files;
  completed_.Bytes += c.Bytes;
  completed_.Folders += c.Folders;
}

// The caller holds mu_. That lets createBatch read the flag in the same lock hold as the counts.
bool TransferGroup::rateLimitedLocked() const {
  return std::any_of(transfers_.begin(), transfers_.end(),
                     [](const auto& kv) { return kv.second.action == ActionType::RateLimited; });
}

bool TransferGroup::GetRateLimited() {
  std::lock_guard lock(mu_);
  return rateLimitedLocked();
}

measure::Count TransferGroup::Completed() {
  std::lock_guard lock(mu_);
  return completed_;
}

measure::Count TransferGroup::Total() {
  std::lock_guard lock(mu_);
  return total_;
}

// --- View ----------------------------------------------------------------------------------

void View::Cancel() { o_.Cancel(id_); }

// Blocks until one of this view's callbacks has returned an error, and returns at once if that has
// already happened.
void View::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return hasexit_.load() != 0; });
}

void View::exited() {
  uint32_t expected = 0;
  if (hasexit_.compare_exchange_strong(expected, 1)) {
    // A waiter holds this lock from testing the flag until it sleeps. Taking it here keeps the
    // notification from falling between the two, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
}

// --- Observer ------------------------------------------------------------------------------

Observer::Observer(concurrent::Clock& clock, iostats::IOStats& stats)
    : clock_(clock), stats_(stats), tick_(std::make_shared<detail::Changes>()) {
  tick_->ticker = clock_.NewTicker(kTick);
  // The collector keeps its callbacks for ever, so the callback holds the counter, not us.
  std::weak_ptr<detail::Changes> weak = tick_;
  stats_.Observe([weak] {
    if (auto t = weak.lock()) t->Bump();
  });
  // Starts last, because the loop uses the ticker as soon as it runs.
  loop_ = std::jthread([this](std::stop_token st) { loop(st); });
}

Observer::~Observer() {
  // Closing the channel wakes the loop's Select. The join then lets a report in progress finish
  // before the members it uses are destroyed.
  stop_.Close();
  loop_.join();
}

std::unique_ptr<Observer> New(concurrent::Clock& clock, iostats::IOStats& stats) {
  return std::make_unique<Observer>(clock, stats);
}

void Observer::AddGroup(const std::shared_ptr<TransferGroup>& group) {
  std::lock_guard lock(groupsMu_);
  for (const auto& g : all_) {
    if (g->Info().Id == group->Info().Id) {
      log::Printf("WARNING: AddGroup called with existing group: {}", group->Info().Name);
      return;
    }
  }
  all_.push_back(group);
  {
    std::lock_guard glock(group->mu_);
    group->tick_ = tick_;
  }
  tick_->Bump();
}

void Observer::RemoveGroup(const std::shared_ptr<TransferGroup>& group) {
  std::lock_guard lock(groupsMu_);
  auto it = std::find_if(all_.begin(), all_.end(), [&](const auto& g) { return g->Info().Id == group->Info().Id; });
  if (it == all_.end()) return;
  // Keeps the group alive and reachable after the erase, which drops the list's reference and
  // invalidates the iterator.
  std::shared_ptr<TransferGroup> g = *it;
  g->upDownRate_.Done();
  g->checksumRate_.Done();
  all_.erase(it);
  {
    std::lock_guard glock(g->mu_);
    // Finished transfers that wait for a report are handed to the observer, so that removing the
    // group does not lose their last message.
    for (auto& [id, t] : g->removed_) unfinished_.push_back(t);
  }
  tick_->Bump();
}

std::shared_ptr<View> Observer::View(Matcher match, FileReporter file, BatchReporter batch, StatsReporter stats) {
  const WatcherID id = ++watcherCounter;
  std::shared_ptr<observe::View> v(new observe::View(*this, id));
  std::weak_ptr<observe::View> weak = v;
  // The watcher lives in the loop's map, so it refers to its view weakly and does not keep it
  // alive. An error from a callback wakes Wait, but the watcher stays registered until its id
  // arrives through rem_.
  auto wrap = [weak](auto cb) {
    return [weak, cb = std::move(cb)](const auto& record) -> Error {
      Error err = cb(record);
      if (err) {
        if (auto view = weak.lock()) view->exited();
      }
      return err;
    };
  };
  add_.Send(Watcher{id, wrap(std::move(file)), wrap(std::move(batch)), wrap(std::move(stats)), std::move(match)});
  return v;
}

void Observer::Cancel(WatcherID id) { rem_.Send(id); }

// The loop answers between reports. A watcher's callback must not call this: it runs on the loop,
// which would then wait for its own answer.
Result<observation::Group> Observer::PollGroup(const std::string& name) {
  // Room for one answer lets the loop deliver it without waiting for the caller.
  auto response = concurrent::Chan<PollResponse>::Make(1);
  poll_.Send(PollRequest{name, response});
  PollResponse r = response.Recv().value();
  if (r.error) return errors::Fail(r.error);
  return r.data;
}

bool Observer::GetRateLimited() {
  std::lock_guard lock(groupsMu_);
  for (const auto& g : all_)
    if (g->GetRateLimited()) return true;
  // Finished records of removed groups keep their last action, so they still count here until a
  // report takes them.
  return std::any_of(unfinished_.begin(), unfinished_.end(),
                     [](const auto& t) { return t.action == ActionType::RateLimited; });
}

bool Observer::running() {
  std::lock_guard lock(groupsMu_);
  for (const auto& g : all_) {
    std::lock_guard glock(g->mu_);
    if (!g->transfers_.empty()) return true;
  }
  return false;
}

// Alternates between two states: the ticker runs and each tick checks the counter, or the ticker
// stands and the quiet timer alone triggers reports. The state in the locals belongs to this
// thread. Stopping goes through the stop_ channel, not the token.
void Observer::loop(std::stop_token) {
  std::map<WatcherID, Watcher> watchers;
  detail::Changes& changes = *tick_;
  const concurrent::Ticker ticker = changes.ticker;  // only started and stopped under changes.mu
  // While the ticker stands, the 5 s report comes from this timer, armed only for watchers.
  concurrent::Timer quiet = clock_.NewTimer(kQuietReport);
  // Created only so that Select has a channel to listen on; it must not fire before armQuiet sets
  // it.
  quiet.Stop();
  bool quietArmed = false;
  int64_t lastTick = changes.count.load();
  // One full interval back, so the first tick is due and also covers changes made before lastTick
  // was read.
  concurrent::Time lastReport = clock_.Now() - kQuietReport;
  auto disarmQuiet = [&] {
    // A fired timer's value waits in its channel, and no late report may come of it.
    if (quietArmed && !quiet.Stop()) (void)quiet.C().TryRecv();
    quietArmed = false;
  };
  // At the next instant of the 5 s reports, as if they had gone on while no one watched.
  auto armQuiet = [&] {
    disarmQuiet();
    if (watchers.empty()) return;
    const concurrent::Time now = clock_.Now();
    concurrent::Time next = lastReport + kQuietReport;
    // Rounds up to the next whole interval. With the last report at 0 s and now at 12 s, next is 5
    // s, the gap of 7 s rounds up to 10 s, and the timer is set for 15 s, 3 s from now.
    if (next < now) next += (now - next + kQuietReport - 1ns) / kQuietReport * kQuietReport;
    quiet.Reset(next - now);
    quietArmed = true;
  };
  // Stops the ticker unless a change came after the one seen; a later change starts it again.
  auto stopTicker = [&](int64_t seen) {
    std::lock_guard lock(changes.mu);
    changes.idle.store(true);
    // A producer that bumped before idle was set saw a running ticker and will not restart it, so
    // its change has to be noticed here.
    if (changes.count.load() != seen) {
      changes.idle.store(false);
      return false;
    }
    ticker.Stop();
    return true;
  };
  // Timers are armed before the watchers hear of the report, so that the 5 s schedule starts
  // at the report's instant even when a watcher moves a fake clock on at once.
  auto reportNow = [&](int64_t seen, concurrent::Time at) {
    lastReport = at;
    lastTick = seen;
    armQuiet();
    report(watchers);
  };
  bool stopping = false;
  while (!stopping) {
    // Each turn handles one event, so a report never overlaps with adding or cancelling a watcher
    // or with a poll.
    concurrent::Select()
        .Recv(poll_, [&](PollRequest r) { r.response.Send(pollGroup(r.groupName)); })
        .Recv(rem_,
              [&](WatcherID id) {
                watchers.erase(id);
                if (watchers.empty()) disarmQuiet();
              })
        .Recv(add_,
              [&](Watcher w) {
                watchers.emplace(w.id, std::move(w));
                // With the ticker stopped, only the quiet timer would bring this watcher a report
                // while nothing changes.
                if (changes.idle.load() && !quietArmed) armQuiet();
              })
        .Recv(ticker.C(),
              [&] {
                // A tick left in the channel when the ticker stopped: no change came since.
                if (changes.idle.load()) return;
                disarmQuiet();
                // Read before the report is built: a change that arrives meanwhile raises the
                // count above this value and makes the next tick due.
                const int64_t seen = changes.count.load();
                const bool due = seen != lastTick || clock_.Now() - lastReport >= kQuietReport;
                // What a report carries besides running transfers, it takes along and clears.
                const bool idle = !running() && stopTicker(seen);
                if (due) {
                  if (idle) {
                    reportNow(seen, clock_.Now());
                  } else {
                    lastReport = clock_.Now();
                    lastTick = seen;
                    report(watchers);
                  }
                } else if (idle) {
                  // Nothing new to tell and nothing running, so the quiet timer takes over the
                  // periodic report from the ticker just stopped.
                  armQuiet();
                }
              })
        .Recv(quiet.C(),
              [&](concurrent::Time at) {
                quietArmed = false;
                // A change started the ticker again, and the ticker's 5 s check takes over.
                if (!changes.idle.load()) return;
                // Uses the instant the timer fired, not the current time, so that the schedule
                // does not drift when the loop is late.
                reportNow(changes.count.load(), at);
              })
        .Recv(stop_, [&] { stopping = true; })
        .Wait();
  }
  std::lock_guard lock(changes.mu);
  changes.idle.store(false);  // no producer starts the ticker again
  ticker.Stop();
  quiet.Stop();
}

void Observer::report(std::map<WatcherID, Watcher>& watchers) {
  std::vector<std::shared_ptr<TransferGroup>> groups;
  std::vector<TransferGroup::Transfer> finished;
  {
    std::lock_guard lock(groupsMu_);
    // Copies the list so that the watchers are called without groupsMu_ held, which leaves them
    // free to add or remove groups.
    groups = all_;
    finished.swap(unfinished_);
  }
  // Each entry points at a watcher in the map. That holds because only the loop changes the map,
  // and it is busy here until the callbacks are done.
  std::vector<Report> reports;
  // A finished transfer shows completed as the total and the total as completed, so that it
  // reads at least as far along as its size: the client's live view takes that as "over".
  auto addFinished = [&](const TransferGroup::Transfer& t) {
    for (const auto& [id, w] : watchers) {
      if (!w.match(t.path)) continue;
      // For a transfer of 100 bytes stopped at 40, this reports completed 100 and total 40.
      reports.push_back(Report{t.id, &w, t.path, t.localPath, ActionType::Finished, t.rator->Rate(), t.total,
                               t.completed});
    }
  };
  for (const auto& t : finished) addFinished(t);
  for (const auto& g : groups) {
    std::lock_guard lock(g->mu_);
    for (TransferID id : g->updated_) {
      auto it = g->transfers_.find(id);
      if (it == g->transfers_.end()) continue;
      const auto& t = it->second;
      for (const auto& [wid, w] : watchers) {
        if (!w.match(t.path)) continue;
        reports.push_back(Report{t.id, &w, t.path, t.localPath, t.action, t.rator->Rate(), t.completed, t.total});
      }
    }
    for (const auto& [id, t] : g->removed_) addFinished(t);
    // Cleared whether or not a watcher matched, so a watcher added later does not hear of these
    // changes.
    g->updated_.clear();
    g->removed_.clear();
  }
  // Takes each group's lock itself, so it has to come after the loop above has released them.
  observation::Batch batch = createBatch(groups);
  // Orders the messages by transfer id; stability keeps the collected order among entries for the
  // same transfer.
  std::stable_sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) { return a.id < b.id; });
  for (const auto& r : reports) {
    // Numbers each message, not each file: a file sent to two watchers uses two numbers, so a
    // single watcher sees rising numbers with gaps.
    ++reportCounter_;
    observation::File f;
    f.set_observationid(r.id);
    f.set_path(r.path.String());
    f.set_localpath(r.localPath.String());
    f.set_action(r.action);
    f.set_rate(r.rate);
    f.set_completedbytes(r.completed);
    f.set_totalbytes(r.total);
    f.set_queued(false);
    f.set_idx(reportCounter_);
    (void)r.watcher->reportFile(f);
  }
  observation::IOStats snapshot = stats_.GetIOStats();
  for (const auto& [id, w] : watchers) {
    (void)w.reportBatch(batch);
    (void)w.reportStats(snapshot);
  }
}

namespace {

// Leaves the checksum rate out; createBatch adds that to the upload totals itself.
void AddCounts(observation::Group* total, const observation::Group& g) {
  total->set_totalfiles(total->totalfiles() + g.totalfiles());
  total->set_totalbytes(total->totalbytes() + g.totalbytes());
  total->set_completedfiles(total->completedfiles() + g.completedfiles());
  total->set_completedbytes(total->completedbytes() + g.completedbytes());
  total->set_rate(total->rate() + g.rate());
}

void FillHeader(observation::Group* out, const TransferGroup& g) {
  const auto& info = g.Info();
  out->set_groupid(info.Id);
  out->set_name(info.Name);
  out->set_localroot(info.LocalRoot.String());
  out->set_remoteroot(info.RemoteRoot.String());
  out->set_isupload(info.IsUpload);
}

}  // namespace

observation::Batch Observer::createBatch(const std::vector<std::shared_ptr<TransferGroup>>& groups) {
  observation::Batch batch;
  batch.mutable_alluploads()->set_name("upload-totals");
  batch.mutable_alldownloads()->set_name("download-totals");
  for (const auto& g : groups) {
    measure::Count completed, total;
    bool limited;
    {
      // Finished counts and running transfers are read in one lock hold. Otherwise a transfer
      // stopping in between could be counted twice or not at all.
      std::lock_guard lock(g->mu_);
      completed = g->completed_;
      total = g->total_;
      for (const auto& [id, t] : g->transfers_) {
        // Adds running bytes to the local copy only. With 100 bytes finished, an upload at 30 and
        // a checksum at 50, the group shows 130, or 180 if it is kept out of the batch totals.
        if (t.action != ActionType::Checksum || g->info_.DontAddToBatchTotals) completed.Bytes += t.completed;
      }
      limited = g->rateLimitedLocked();
    }
    observation::Group rec;
    FillHeader(&rec, *g);
    rec.set_totalfiles(total.Files);
    rec.set_totalbytes(total.Bytes);
    rec.set_completedfiles(completed.Files);
    rec.set_completedbytes(completed.Bytes);
    rec.set_rate(g->upDownRate_.Rate());
    rec.set_checksumrate(g->checksumRate_.Rate());
    rec.set_ratelimitedfor(limited ? kRateLimitedFor : 0);

    // The repeated fields collect each group of their type, while the sync fields hold one record,
    // so the last such group in the list is the one shown.
    switch (g->Info().Type) {
      case GroupType::BackupUpload: *batch.add_backupuploads() = rec; break;
      case GroupType::SyncChecksum: *batch.mutable_syncchecksums() = rec; break;
      case GroupType::SyncUpload: *batch.mutable_syncuploads() = rec; break;
      case GroupType::SyncDownload: *batch.mutable_syncdownloads() = rec; break;
      case GroupType::Restore: *batch.add_downloadrestores() = rec; break;
      case GroupType::Archive: *batch.add_uploadarchives() = rec; break;
      default:
        // A producer's mistake; one bad group must not end the daemon.
        log::Printf("unknown group type {} of group {}", static_cast<int>(g->Info().Type), g->Info().Name);
        continue;
    }
    if (g->Info().DontAddToBatchTotals) continue;
    if (g->Info().IsUpload) {
      auto* up = batch.mutable_alluploads();
      AddCounts(up, rec);
      up->set_checksumrate(up->checksumrate() + rec.checksumrate());
    } else {
      AddCounts(batch.mutable_alldownloads(), rec);
    }
    if (limited) batch.mutable_alluploads()->set_ratelimitedfor(kRateLimitedFor);
  }
  return batch;
}

// Answers with the first group of that name, since AddGroup checks ids and not names. The bytes
// are the finished counts alone; createBatch also adds those of running transfers.
Observer::PollResponse Observer::pollGroup(const std::string& name) {
  std::lock_guard lock(groupsMu_);
  for (const auto& g : all_) {
    if (g->Info().Name != name) continue;
    PollResponse r;
    FillHeader(&r.data, *g);
    std::lock_guard glock(g->mu_);
    r.data.set_totalfiles(g->total_.Files);
    r.data.set_totalbytes(g->total_.Bytes);
    r.data.set_completedfiles(g->completed_.Files);
    r.data.set_completedbytes(g->completed_.Bytes);
    r.data.set_rate(g->upDownRate_.Rate());
    r.data.set_checksumrate(g->checksumRate_.Rate());
    return r;
  }
  return PollResponse{{}, errors::Errorf("cannot find group {}", name)};
}

}  // namespace qorsa::observe

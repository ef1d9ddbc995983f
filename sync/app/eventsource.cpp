#include "sync/app/eventsource.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/executors.h"
#include "pkg/events/qnote/event.h"
#include "pkg/log/log.h"
#include "sync/errors/errors.h"
#include "sync/shared/shared.h"

namespace qorsa::sync::app {

using namespace std::chrono_literals;

namespace {

// The folder to re-examine for a changed path: its parent, "/" for a top-level entry and for
// the root itself.
Path folderOf(const Path& p) {
  if (p.IsEmpty() || p.String() == "/") return relativepath::Root();
  return p.DirOrRoot();
}

std::int64_t unixNanos(concurrent::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// --- EventStore ----------------------------------------------------------------------------

void EventStore::append(std::vector<Path> paths) {
  concurrent::Time now = clock_.Now();
  for (Path& p : paths) {
    if (stored_.insert(p.String()).second) folders_.push_back(std::move(p));
  }
  newest_ = newest_ ? std::max(*newest_, now) : now;
  time_ = unixNanos(now);
}

Arrival Arrival::OfLocal(const events::LocalEvent& e) {
  switch (e.Type()) {
    case events::EventType::RootMissing: return {.kind = Kind::RootMissing};
    case events::EventType::EventsMissing: return {.kind = Kind::EventsMissing};
    default: return {.kind = Kind::Folders, .folders = {folderOf(e.Path())}};
  }
}

Arrival Arrival::OfRemote(const events::RemoteEvent& e) {
  if (e.Type() == events::EventType::EventsMissing) return {.kind = Kind::EventsMissing};
  std::vector<Path> folders;
  for (const auto& p : e.Paths()) {
    if (auto rel = p.TryConvertToRelativeTo(remotepath::Sync)) folders.push_back(folderOf(*rel));
  }
  if (folders.empty()) {
    log::Printf("no paths generated from => {}", e.String());
    return {};
  }
  return {.kind = Kind::Folders, .folders = std::move(folders)};
}

void EventStore::Add(Arrival a) {
  switch (a.kind) {
    case Arrival::Kind::RootMissing:
      err_ = syncerrors::NewBlockingError(::qerror::RootDeleted, "the sync root has been deleted");
      return;
    case Arrival::Kind::EventsMissing: err_ = sync::ErrMissingEvents(); return;
    case Arrival::Kind::Folders: append(std::move(a.folders)); return;
    case Arrival::Kind::Nothing: return;
  }
}

qorsa::Error EventStore::Error() { return err_; }

std::pair<std::vector<Path>, EventIndex> EventStore::GetEvents(std::chrono::nanoseconds settle) {
  concurrent::Time now = clock_.Now();
  if (newest_ && now - *newest_ < settle) return {{}, time_};
  std::vector<Path> out = std::exchange(folders_, {});
  std::unordered_set<std::string>().swap(stored_);
  newest_.reset();
  return {std::move(out), time_};
}

EventIndex EventStore::Index() { return time_; }

std::optional<concurrent::Time> EventStore::SettlesAt(std::chrono::nanoseconds settle) const {
  if (!newest_) return std::nullopt;
  return *newest_ + std::chrono::duration_cast<concurrent::Time::duration>(settle);
}

void EventStore::Clear() {
  folders_.clear();
  std::unordered_set<std::string>().swap(stored_);
  newest_.reset();
  time_ = 0;
  err_ = {};
}

// --- EventSources --------------------------------------------------------------------------

// A store as the engine's realtime pass reads it from the executor: the drains and the index
// run on the store's loop and hand back a copy. An event goes into the store on the task that
// delivers it, under the store's lock: a first sync's own uploads bring a push event a file, and
// a hop to the loop for each cost more than storing it. The error is read under the lock too.
class LoopedStore final : public sync::EventSource {
 public:
  LoopedStore(std::shared_ptr<loop::Loop> loop, std::shared_ptr<EventStore> store)
      : loop_(std::move(loop)), store_(std::move(store)) {}

  qorsa::Error Error() override {
    std::lock_guard lock(mu_);
    return store_->Error();
  }
  std::pair<std::vector<Path>, EventIndex> GetEvents(std::chrono::nanoseconds settle) override {
    using Drained = std::pair<std::vector<Path>, EventIndex>;
    auto got = loop_->Run([&]() -> Result<Drained> {
      std::lock_guard lock(mu_);
      return store_->GetEvents(settle);
    });
    if (!got) return {};
    return std::move(*got);
  }
  EventIndex Index() override {
    auto got = loop_->Run([this]() -> Result<EventIndex> {
      std::lock_guard lock(mu_);
      return store_->Index();
    });
    return got ? *got : 0;
  }
  std::optional<concurrent::Time> SettlesAt(std::chrono::nanoseconds settle) {
    using At = std::optional<concurrent::Time>;
    auto got = loop_->Run([&]() -> Result<At> {
      std::lock_guard lock(mu_);
      return store_->SettlesAt(settle);
    });
    return got ? *got : std::nullopt;
  }

  void Add(Arrival a) {
    std::lock_guard lock(mu_);
    store_->Add(std::move(a));
  }
  void Clear() {
    (void)loop_->Run([this] {
      std::lock_guard lock(mu_);
      store_->Clear();
      return qorsa::Error();
    });
  }

 private:
  std::shared_ptr<loop::Loop> loop_;
  std::mutex mu_;  // held for a store operation only, never across a wait
  std::shared_ptr<EventStore> store_;
};

struct EventSources::Core {
  std::shared_ptr<LoopedStore> l, r;
  std::shared_ptr<shared::SharedFolders> sf;
  std::shared_ptr<trace::Tracer> log;
  std::atomic<bool> closed{false};
  std::atomic<bool> stopped{false};
  std::atomic<std::shared_ptr<pathfilter::Filter>> filter;

  std::shared_ptr<pathfilter::Filter> currentFilter() { return filter.load(); }

  void handleLocal(const events::LocalEvent& e) {
    if (stopped) {
      log->Println("Should i stop it????");
      return;
    }
    if (closed) return;
    events::EventType kind = e.Type();
    // A vanished root or lost events concern no path: no filter may drop them.
    if (kind != events::EventType::RootMissing && kind != events::EventType::EventsMissing) {
      if (auto f = currentFilter()) {
        pathfilter::Answer a = f->Check(e.Path(), {}, false);
        if (a.filtered && !a.keepEvent) return;
      }
    }
    l->Add(Arrival::OfLocal(e));
  }

  qorsa::Error handleRemote(const events::RemoteEvent& e) {
    if (stopped) return errors::New("Stopped");
    if (closed) return {};
    const auto* pe = dynamic_cast<const qnote::Event*>(&e);
    if (pe == nullptr) return {};
    auto from = pe->D.From.TryConvertToRelativeTo(remotepath::Sync);
    auto to = pe->D.To.empty() ? std::nullopt : pe->D.To.TryConvertToRelativeTo(remotepath::Sync);
    if (!from && !to) return {};
    if (auto f = currentFilter()) {
      const Path& first = from ? *from : *to;
      const Path second = from && to ? *to : Path();
      // Kept when either path is in scope: a move out of an excluded folder into the synced
      // area is a new file there, and a move out of the synced area is a delete there.
      bool filtered = f->Check(first, second, false).filtered;
      if (filtered && from && to) filtered = f->Check(*from, {}, false).filtered && f->Check(*to, {}, false).filtered;
      if (filtered) {
        log->Println("pf.event.remote => ignore:", e.String());
        return {};
      }
    }
    r->Add(Arrival::OfRemote(e));
    if (sf) sf->OnRemoteEvent(pe->Type_);
    return {};
  }
};

Result<std::shared_ptr<EventSources>> EventSources::Setup(EventSourceDependencies deps) {
  if (!deps.local || !deps.remote) return errors::Fail(errors::New("event sources: a provider is missing"));
  if (deps.rt.clock == nullptr || deps.rt.executor == nullptr || !deps.loop || !deps.log) {
    return errors::Fail(errors::New("event sources: the clock, the executor, the loop or the log is missing"));
  }
  auto core = std::make_shared<Core>();
  core->l = std::make_shared<LoopedStore>(deps.loop, std::make_shared<EventStore>(*deps.rt.clock));
  core->r = std::make_shared<LoopedStore>(deps.loop, std::make_shared<EventStore>(*deps.rt.clock));
  core->sf = deps.sharedFolders;
  core->log = deps.log;
  core->filter.store(deps.filter);
  std::shared_ptr<EventSources> es(new EventSources(std::move(deps), std::move(core)));

  EventSources* self = es.get();
  self->listening_.Add(2);
  bool local = self->deps_.rt.executor->Post([self](std::stop_token) {
    self->listenLocal();
    self->localStarted_.Close();
    self->listening_.Done();
  });
  if (!local) {
    self->localStarted_.Close();
    self->listening_.Done();
  }
  bool remote = self->waitRemote();
  if (!remote) self->listening_.Done();
  if (!local || !remote) {
    // The destructor shuts down and joins what did start.
    return errors::Fail(errors::New("event sources: the executor refused the listening tasks"));
  }
  return es;
}

EventSources::EventSources(EventSourceDependencies deps, std::shared_ptr<Core> core)
    : deps_(std::move(deps)), c_(std::move(core)) {}

EventSources::~EventSources() {
  Shutdown();
  Join();
}

void EventSources::Join() { listening_.Wait(); }

bool EventSources::WaitLocalStarted(const concurrent::Context& ctx) const {
  return concurrent::Select().Recv(localStarted_).Recv(ctx.Done()).Wait() == 0;
}

void EventSources::listenLocal() {
  deps_.local->SetCallback([core = c_](const events::LocalEvent& e) { core->handleLocal(e); });
  if (Error err = deps_.local->Start()) c_->log->Println("Could not start localEventProvider", err.Message());
}

bool EventSources::waitRemote() {
  return deps_.rt.executor->Post([this](std::stop_token executorStop) { remoteOnce(std::move(executorStop)); });
}

void EventSources::remoteOnce(std::stop_token executorStop) {
  auto core = c_;
  const uint64_t wait = ++waits_;
  if (!core->stopped && !stop_.stop_requested()) {
    Error err;
    {
      std::stop_callback onExecutorStop(executorStop, [this] { stop_.request_stop(); });
      err = deps_.remote->WaitOrStop([core](const events::RemoteEvent& e) { return core->handleRemote(e); },
                                     stop_.get_token());
    }
    if (err && !core->stopped && !stop_.stop_requested()) {
      core->log->Printf("fs.remote.wait.err => {}", err.Message());
      listening_.Add(1);  // the retry's, for the wait it posts
      auto retry = std::make_shared<concurrent::Timer>(deps_.rt.clock->AfterFunc(5s, [this] {
        if (!waitRemote()) listening_.Done();
      }));
      // Once armed, the retry can fire and the next wait keep its own before this task is
      // here: the newest is the one a shutdown must find, and an older one has fired already.
      auto armed = std::make_shared<ArmedRetry>(ArmedRetry{.timer = retry, .wait = wait});
      std::shared_ptr<ArmedRetry> seen = retry_.load();
      while (seen != retryClosed_ && (!seen || seen->wait < wait) && !retry_.compare_exchange_weak(seen, armed)) {
      }
      // Whoever unschedules the retry ends its count: this task, or a Shutdown that came first.
      if ((seen == retryClosed_ || stop_.stop_requested()) && retry->Stop()) listening_.Done();
    }
  }
  // Last: the retry can fire, and the wait it posts end the listening, before this task is
  // through with this record.
  listening_.Done();
}

void EventSources::Start() {
  c_->log->Println("(re)starting sync events");
  c_->l->Clear();
  c_->r->Clear();
  c_->closed = false;
}

void EventSources::Close() {
  c_->log->Println("stopping sync events");
  c_->closed = true;
}

void EventSources::Clear() {
  c_->l->Clear();
  c_->r->Clear();
}

void EventSources::Shutdown() {
  c_->stopped = true;
  stop_.request_stop();
  std::shared_ptr<ArmedRetry> armed = retry_.exchange(retryClosed_);
  if (armed && armed != retryClosed_ && armed->timer->Stop()) listening_.Done();
}

void EventSources::SetFilter(std::shared_ptr<pathfilter::Filter> filter) { c_->filter.store(std::move(filter)); }

namespace {

// The local event of a vanished root.
class rootMissingEvent final : public events::LocalEvent {
 public:
  Error Load(std::string_view) override { return {}; }
  relativepath::Path Path() const override { return relativepath::Root(); }
  std::string Save() const override { return {}; }
  std::string String() const override { return "RootMissing /"; }
  events::EventType Type() const override { return events::EventType::RootMissing; }
};

}  // namespace

void EventSources::TriggerRootMissing() { c_->l->Add(Arrival::OfLocal(rootMissingEvent())); }

std::shared_ptr<sync::EventSource> EventSources::Local() { return c_->l; }
std::shared_ptr<sync::EventSource> EventSources::Remote() { return c_->r; }

std::optional<concurrent::Time> EventSources::SettlesAt(std::chrono::nanoseconds settle) {
  auto l = c_->l->SettlesAt(settle);
  auto r = c_->r->SettlesAt(settle);
  if (l && r) return std::min(*l, *r);
  return l ? l : r;
}

bool EventSources::Closed() { return c_->closed; }
bool EventSources::Stopped() { return c_->stopped; }

void EventSources::HandleLocal(const events::LocalEvent& e) { c_->handleLocal(e); }
qorsa::Error EventSources::HandleRemote(const events::RemoteEvent& e) { return c_->handleRemote(e); }

void Clear(EventSources* es) {
  if (es) es->Clear();
}

void SetFilter(EventSources* es, std::shared_ptr<pathfilter::Filter> filter) {
  if (es) es->SetFilter(std::move(filter));
}

void TriggerRootMissing(EventSources* es, trace::Tracer* log) {
  if (es) {
    es->TriggerRootMissing();
    return;
  }
  if (log) {
    log->Println("sync.RootMissing but eventListener is inactive...");
  } else {
    trace::NewStdlogTracer()->Println("sync.RootMissing but eventListener is inactive...");
  }
}

}  // namespace qorsa::sync::app

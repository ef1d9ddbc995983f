#include <chrono>

#include "exe/qorsad/daemon/syncapp/internal.h"
#include "exe/qorsad/daemon/syncapp/service.h"
#include "pkg/cache/cache.h"
#include "pkg/concurrent/chan.h"
#include "pkg/pacer/pacer.h"
#include "pkg/report/observe/observe.h"
#include "pkg/report/workingtree/workingtree.h"
#include "pkg/strings/strings.h"

namespace qorsa::syncapp {

using localpath::LPath;

namespace {

api::StreamSyncStateResponse Message(status::Sync state) {
  api::StreamSyncStateResponse m;
  *m.mutable_state() = std::move(state);
  return m;
}

constexpr std::string_view kCacheKey = "sync.status";

// Adapter that lets the cache store a sync::Status through its own Save and Load.
class CachedStatus final : public cache::Cacheable {
 public:
  sync::Status status;
  std::string Save() const override { return status.Save(); }
  Error Load(std::string_view bytes) override { return status.Load(bytes); }
};

// Folders are not copied here; Status sets the local folder count separately.
void SetCount(::common::Count* out, const measure::Count& c) {
  out->set_files(c.Files);
  out->set_bytes(c.Bytes);
}

// Without an observer or a group of that name the counts stay at zero. The messages still exist in
// the result, since the caller's mutable_ calls have already created them.
void SetGroup(observe::Observer* obs, const std::string& name, ::common::Count* completed, ::common::Count* total) {
  if (!obs) return;
  auto g = obs->PollGroup(name);
  if (!g) return;
  completed->set_files(g->completedfiles());
  completed->set_bytes(g->completedbytes());
  total->set_files(g->totalfiles());
  total->set_bytes(g->totalbytes());
}

int64_t UnixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Matches on the exact message text, so rewording that error would send Status down another
// branch.
bool NotStarted(const Error& why) { return why && why.Message() == "Sync not started"; }

}  // namespace

// Prefers the live application, then the last round, then the cache. The cache is read only while
// sync is enabled, and having nothing there gives an empty status.
sync::Status Service::syncAppStatus(const std::shared_ptr<sync::app::App>& a) {
  if (a) {
    sync::Status st = a->Status();
    if (cfg_.Cache) {
      cache::Cache* c = cfg_.Cache;
      // The job captures the cache pointer and a copy of the status rather than the service, so
      // the cache must outlive jobs still waiting in the pacer.
      saveCachePacer_->Do([c, st] {
        CachedStatus record;
        record.status = st;
        (void)c->Save(kCacheKey, record);
      });
    }
    return st;
  }
  if (auto last = lastRound()) return last->status;
  CachedStatus record;
  if (cfg_.Cache && Enabled()) {
    // A failed Load may have filled part of the record, so it is reset.
    if (Error e = cfg_.Cache->Load(kCacheKey, record)) record.status = sync::Status{};
  }
  return record.status;
}

status::Sync Service::Status() {
  status::Sync rec;
  rec.mutable_count();
  rec.mutable_remotecount();
  rec.set_enabled(Enabled());
  if (!rec.enabled()) return rec;

  auto [root, why] = syncRoot();
  auto a = currentApp();
  const Error recorded = CriticalError();
  // The blocking error of a triggered round whose application went with it.
  if (!why && !a) {
    if (auto last = lastRound(); last && last->blocking) why = last->blocking;
  }
  if (NotStarted(why)) {
    rec.set_rootpath(root.String());
    sync::Status st = syncAppStatus(a);
    SetCount(rec.mutable_count(), st.LocalCount);
    SetCount(rec.mutable_remotecount(), st.TotalCount);
    rec.set_syncstate(st.SyncState);
  } else if (why && (syncerrors::IsBlockingError(why) || syncerrors::IsBlockingError(recorded))) {
    const auto* b = syncerrors::IsBlockingError(why) ? syncerrors::IsBlockingError(why) : syncerrors::IsBlockingError(recorded);
    rec.set_rootpath(root.String());
    sync::Status st = syncAppStatus(a);
    SetCount(rec.mutable_count(), st.LocalCount);
    SetCount(rec.mutable_remotecount(), st.TotalCount);
    rec.set_syncstate(st.SyncState);
    rec.set_lastupdatems(UnixMs(st.LastUpdated));
    auto* out = rec.mutable_blockingerror();
    out->set_code(b->Code());
    out->set_path(b->Path().String());
    out->set_message(b->Error());
    out->add_info(b->Path().String());
    out->add_info(b->Path2().String());
  } else if (!why) {
    rec.set_automatic(!Triggered());
    rec.set_rootpath(root.String());
    sync::Status st = syncAppStatus(a);
    rec.set_paused(Paused() || st.Paused);
    // Every failure of the last round shows, not only the planner's: a status that read as
    // healthy while rounds fail would report a failure as success.
    const std::optional<LastRound> last = a ? std::nullopt : lastRound();
    Error unhandled = a ? a->UnhandledError() : last ? last->unhandled : Error();
    // Without an application, one that could not be built runs no round: its cause shows, not
    // the cached state of an older run.
    if (!unhandled && !a) unhandled = recorded;
    if (unhandled) rec.mutable_unhandlederror()->set_message(strings::EscapeInvalidUTF8(unhandled.Message()));
    rec.set_syncstate(st.SyncState);
    SetCount(rec.mutable_count(), st.LocalCount);
    SetCount(rec.mutable_remotecount(), st.TotalCount);
    rec.set_foldercount(st.LocalCount.Folders);
    auto* progress = rec.mutable_workingprogress();
    if (st.SyncState == ::status::Evaluating) {
      SetGroup(cfg_.Obs, "sync-checksums", progress->mutable_completedchecksum(), progress->mutable_totalchecksum());
    } else if (st.SyncState == ::status::Working) {
      SetGroup(cfg_.Obs, "sync-uploads", progress->mutable_completedupload(), progress->mutable_totalupload());
      SetGroup(cfg_.Obs, "sync-downloads", progress->mutable_completeddownload(), progress->mutable_totaldownload());
    } else {
      rec.clear_workingprogress();
    }
    rec.set_lastupdatems(UnixMs(st.LastUpdated));
    for (auto& e : a ? a->GetSyncErrors() : last ? last->errors : std::vector<qerror::SyncNonBlockingError>{})
      *rec.add_nonblockingerrors() = std::move(e);
  }
  if (rec.rootpath().empty()) {
    if (auto stored = loadSyncRoot()) rec.set_rootpath(stored->String());
  }
  if (rec.syncstate() == ::status::Stuck && !rec.automatic()) rec.set_syncstate(::status::Idle);
  return rec;
}

// One state stream: its pacer, its busy-path subscription and the one error that ends it.
struct Service::Stream {
  // Guards pacer, subscription and active; ended is atomic because the send step reads it without
  // the lock.
  std::mutex mu;
  std::shared_ptr<pacer::Pacer> pacer;
  workingtree::WatcherID subscription = 0;
  bool active = true;
  // Room for one error lets End leave its reason without a receiver waiting.
  concurrent::Chan<Error> done = concurrent::Chan<Error>::Make(1);
  std::atomic<bool> ended{false};

  // Only the first caller while the subscription is active ends the stream.
  void End(workingtree::WorkWatcherImpl& ww, Error why) {
    workingtree::WatcherID id;
    {
      std::lock_guard lock(mu);
      if (!active) return;
      active = false;
      id = subscription;
    }
    // Called after mu is released, so the lock is not held while calling into the watcher.
    if (id) (void)ww.Unsubscribe(id);
    ended = true;
    (void)done.TrySend(std::move(why));
  }
  // The check and the hand-over share the lock with Close, so no job is submitted once Close has
  // taken the pacer.
  void Submit(pacer::Job job) {
    std::lock_guard lock(mu);
    if (pacer && !ended) pacer->Do(std::move(job));
  }
  // Once closed, no send of this stream runs any more.
  void Close() {
    std::shared_ptr<pacer::Pacer> p;
    {
      std::lock_guard lock(mu);
      ended = true;
      p = std::move(pacer);
    }
    // Drops the pacer outside the lock, so an End that needs mu is not held up while it shuts
    // down.
    p.reset();
  }
};

// Blocks until the stream fails, is replaced or its context is done. An older stream notices its
// replacement at its next busy-path event, not at once.
Error Service::StreamSyncState(const concurrent::Context& ctx, int64_t streamID, const SyncStateSender& send) {
  latestStream_ = streamID;
  (void)send(Message(Status()));
  auto stream = std::make_shared<Stream>();
  stream->pacer = pacer::Pace(std::chrono::milliseconds(100), *cfg_.rt.clock);
  std::weak_ptr<Service> weak = weak_from_this();
  std::weak_ptr<Stream> weakStream = stream;
  auto ww = cfg_.WorkWatcher;
  concurrent::Executor* tasks = cfg_.rt.executor;
  // Held weakly by the service's lists, so an ended stream's step does nothing.
  auto sendStep = [weak, weakStream, send, ww, tasks] {
    auto s = weak.lock();
    auto st = weakStream.lock();
    if (!s || !st || st->ended) return;
    status::Sync now = s->Status();
    st->Submit([weakStream, send, ww, tasks, now] {
      Error err = send(Message(now));
      if (!err) return;
      (void)tasks->Post([weakStream, ww, err] {
        if (auto st = weakStream.lock()) st->End(*ww, err);
      });
    });
  };
  addOnError(sendStep);
  if (cfg_.External) {
    cfg_.External->WatchForChange(
        [](AppState from, AppState to) {
          return from == api::StreamAppStateResponse::Error || to == api::StreamAppStateResponse::Error;
        },
        [weak, streamID, sendStep](AppState, AppState) -> Error {
          auto s = weak.lock();
          if (!s || s->latestStream_ != streamID) return errors::New("close me please");
          sendStep();
          return {};
        });
  }
  log_->Printf("stream.sync.state start {}", streamID);
  {
    // Held across Subscribe so that an End running meanwhile waits for the id to be stored.
    // Otherwise it would find 0 and leave the subscription in place.
    std::lock_guard lock(stream->mu);
    stream->subscription = ww->Subscribe([weak, weakStream, streamID, sendStep, ww, tasks](const LPath& root, bool) {
      auto s = weak.lock();
      if (!s) return;
      if (s->latestStream_ != streamID) {
        (void)tasks->Post([weakStream, ww] {
          if (auto st = weakStream.lock()) st->End(*ww, errors::New("replaced"));
        });
        return;
      }
      auto mine = s->SyncRoot();
      if (mine && SameRoot(*mine, root)) sendStep();
    });
  }
  Error result;
  concurrent::Select()
      .Recv(stream->done, [&](Error e) { result = std::move(e); })
      .Recv(ctx.Done(), [&] {
        // Does nothing if another caller has already ended the stream; otherwise it removes the
        // subscription, which the other arm's sender has done before sending.
        stream->End(*ww, ctx.Err());
        result = ctx.Err();
      })
      .Wait();
  stream->Close();
  log_->Printf("stream.sync.state {} err: {}", streamID, result.Message());
  return result;
}

// A path outside the root is an ordinary answer with no status, while a missing application is an
// error. The working tree is asked before the database, so a known file that is being worked on
// shows as working rather than updated.
Result<api::NodeStatus> Service::QueryPathSyncStatus(const LPath& path, bool isFolder) {
  auto lock = lockBetweenRounds();
  auto a = currentApp();
  if (!a) return errors::Fail(ErrNotSetup());
  const LPath root = workingTree_ ? workingTree_->Root() : a->Config().first.LocalRoot;
  if (!InsideRoot(root, path)) return api::NoNodeStatus;
  if (workingTree_ && workingTree_->Contains(path)) return api::NodeWorking;
  if (a->IsPathInDB(path, isFolder)) return api::NodeUpdated;
  return api::NoNodeStatus;
}

// Hands out shared ownership, so the caller's tree stays alive even if the service replaces its
// own.
Result<std::shared_ptr<workingtree::WorkingTree>> Service::WorkingTree() {
  std::lock_guard lock(mu_);
  if (!workingTree_) return errors::Fail(ErrNotSetup());
  return workingTree_;
}

}  // namespace qorsa::syncapp

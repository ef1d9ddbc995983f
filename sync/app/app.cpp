#include "sync/app/app.h"

#include <future>

#include "pkg/concurrent/loop/loop.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/log.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/report/workingtree/workingtree.h"
#include "pkg/changelist/changelist.h"
#include "sync/app/assemble.h"
#include "sync/app/eventsource.h"
#include "sync/app/filter.h"

namespace qorsa::sync::app {

namespace {

const Error& errAlreadyRunning() {
  static const Error e = errors::NewSentinel("sync already running");
  return e;
}

bool isCancel(const Error& err) { return errors::Is(sync::UnwrapCancelError(err), sync::ErrActionCancelled()); }

}  // namespace

std::string SanitiseRealName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case ':': case '?': case '*': case '<': case '"': case '>': case '|': case '\\': case '/': c = '_'; break;
      default: break;
    }
  }
  return out;
}

// One started run of the automatic mode on the root's loop, and its context, which Stop cancels.
struct App::Run {
  explicit Run(const concurrent::Context& life) : ctx(concurrent::WithCancel(life)) {}
  std::pair<concurrent::Context, concurrent::CancelFunc> ctx;
  // Done once the run has finished.
  concurrent::WaitGroup ended;
  // Owned by the loop.
  bool quit = false;
  bool busy = false;  // a round or a pass runs on the executor
  bool stopping = false;
  bool realtime = false;
  bool tickDue = false;  // a tick came while a pass ran
  // When the last pass began: what had settled by then was that pass's to take.
  concurrent::Time passStarted{};
  // Fires when the first side with events will have settled, between the ticks.
  concurrent::Timer tick, settle, restart;
};

App::App(Dependencies deps)
    : d_(std::move(deps)),
      loop_(std::make_shared<loop::Loop>()),
      life_(concurrent::WithCancel(concurrent::Background())) {
  log_ = d_.log;
  loop_->Serve(*d_.rt.executor, [log = log_](std::string_view what) { log->Println("sync.loop.fault:", what); });
  paused_ = false;
  reports_ = d_.reports;
  // Made again for the user of this application on its first post.
  reports_->ForgetClient();
  reports_->SetFlags(d_.debugMetadataUpload);
}

Result<std::unique_ptr<App>> App::New(Dependencies deps) {
  if (!deps.rt.env || !deps.rt.clock || !deps.rt.executor) {
    return errors::Fail(errors::New("sync.app.new: the runtime lacks its disk, clock or executor"));
  }
  if (!deps.database || !deps.sources || !deps.performer || !deps.errorStore || !deps.filter || !deps.localEvents ||
      !deps.remoteEvents || !deps.newEngine || !deps.username || !deps.reports || !deps.crash ||
      !deps.log || !deps.engineLog) {
    return errors::Fail(errors::New("sync.app.new: a dependency is missing"));
  }
  auto& env = *deps.rt.env;
  if (Error e = EnsureDataFolder(env, deps.appdata)) return errors::Fail(e);
  deps.userFullName = SanitiseRealName(deps.userFullName);
  if (Error e = fsenv::ReplaceFile(env, deps.appdata.Join("root"), deps.localRoot.ToBytes(), 0600)) {
    return errors::Fail(e);
  }
  std::unique_ptr<App> a(new App(std::move(deps)));
  App* self = a.get();
  a->d_.errorStore->AddMissingFileCallback([self](const std::string& checksum, const std::string& path) {
    self->reports_->MissingFile(path, self->username(), checksum);
  });
  return a;
}

App::~App() {
  (void)Stop();
  life_.second();
  if (eventSource_) {
    eventSource_->Shutdown();
    eventSource_->Join();
  }
  // No task of the loop runs once it has ended; the event callbacks may keep it, ended.
  loop_->End();
  // Reports that no one else shares end here, their posts cancelled.
  reports_.reset();
  d_.reports.reset();
  // Users before what they use: the engine and event sources, then the performer, the sources
  // and the shares, then the parts below them, and the databases last.
  engine_.reset();
  eventSource_.reset();
  context_.reset();
  d_.rootMoved = nullptr;
  d_.performer.reset();
  d_.sources.reset();
  d_.sharedFolders.reset();
  while (!d_.owned.empty()) d_.owned.pop_back();
  d_.filter.reset();
  if (d_.database && d_.database->IsOpen()) (void)d_.database->Close();
  d_.database.reset();
  if (d_.changeLog) (void)d_.changeLog->Close();
  d_.changeLog.reset();
}

Error App::openChangeLog() {
  if (!d_.changeLog) return errors::New("sync.app: no change log");
  if (d_.changeLog->Closed()) return d_.changeLog->Open();
  return {};
}

std::string App::username() { return d_.username(); }

db::Root App::rootKey() { return db::Root(std::string(d_.localRoot.ToBytes())); }

Error App::criticalError() { return held()->critical; }

void App::hold(const std::function<void(Held&)>& change) {
  std::shared_ptr<const Held> now = held_.load();
  for (;;) {
    auto next = std::make_shared<const Held>([&] {
      Held h = *now;
      change(h);
      return h;
    }());
    if (held_.compare_exchange_weak(now, next)) return;
  }
}

void App::clearStores() { sync::app::Clear(eventSource_.get()); }

sync::Config App::makeSyncConfig() {
  context_ = NewContext(ContextDeps{.observer = d_.observer, .checksummer = d_.checksummer, .clock = *d_.rt.clock,
                                    .log = *log_},
                        d_.localRoot);
  sync::Config c;
  c.ErrorStore = d_.errorStore;
  c.Remote = remotepath::RPath(remotepath::Sync, "");
  c.Local = d_.localRoot;
  c.Database = d_.database;
  c.Performer = d_.performer;
  c.Sources = d_.sources;
  c.Context = context_;
  c.Username = username();
  c.Realname = d_.userFullName;
  c.DumpTreeLocation = d_.appdata;
  // The root as it is when asked: a moved root is the one that must exist. The engine is the
  // application's, and moves happen only while it is stopped.
  c.RootDeletedFunc = [this] {
    auto there = fsenv::Exists(*d_.rt.env, d_.localRoot);
    return there && !*there;
  };
  c.Observer = d_.observer;
  c.WorkingTree = d_.workingTree;
  c.EventSourceFactory = eventSource_;
  c.rt = d_.rt;
  c.CanWriteFolder = [env = d_.rt.env](const LPath& folder) { return fsutil::PathIsWritable(*env, folder); };
  c.Log = d_.engineLog;
  return c;
}

Error App::prepareSyncStart() {
  if (engine_) return {};
  log_->Println("sync.preparing");
  if (!eventSource_) {
    auto es = sync::app::EventSources::Setup(sync::app::EventSourceDependencies{
        .local = d_.localEvents, .remote = d_.remoteEvents, .sharedFolders = d_.sharedFolders,
        .rt = d_.rt, .loop = loop_, .filter = d_.filter->ToPathFilter(), .log = log_});
    if (!es) return es.error();
    eventSource_ = *es;
  }
  auto made = d_.newEngine(makeSyncConfig());
  if (!made) return made.error();
  engine_ = std::move(*made);
  return {};
}

Error App::restartLocalEventProvider(std::string_view reason) {
  if (!d_.localEvents) return {};
  if (Error e = d_.localEvents->Start()) {
    log_->Printf("sync.local.events.restart.err ({}): {}", reason, e.Message());
    return e;
  }
  log_->Printf("sync.local.events.restarted ({})", reason);
  return {};
}

Error App::Start(ErrorCallback onCritical, bool force) {
  if (context_) context_->SetCancelled(false);
  Error critical = criticalError();
  if (critical && (!force || !syncerrors::IsBlockingError(critical))) return critical;
  bool existed = engine_ != nullptr;
  const bool running = running_;
  bool forced = false;
  hold([&](Held& h) {
    h.onCritical = onCritical;
    forced = h.critical && !running;
    if (forced) h.critical = {};
  });
  if (forced) {
    log_->Println("Forced restart of sync after error");
  } else if (running) {
    return errAlreadyRunning();
  }
  if (Error e = prepareSyncStart()) return e;
  if (!d_.database->IsOpen()) {
    if (Error e = d_.database->Open()) return e;
  }
  // Stop closed it; a closed log drops what the rounds record.
  if (d_.changeLog) {
    if (Error e = openChangeLog()) return e;
  }
  d_.performer->Reset();
  if (existed) {
    if (Error e = restartLocalEventProvider("app start")) return e;
  }
  eventSource_->Start();
  auto r = std::make_shared<Run>(life_.first);
  // Counted here rather than on the task, so that a Stop right after Start waits for it.
  r->ended.Add(1);
  running_ = true;
  run_ = r;
  if (!loop_->Post([this, r] { startRound(r); })) {
    running_ = false;
    r->ended.Done();
    run_.reset();
    return errors::New("sync.app.start: the loop has ended");
  }
  return {};
}

void App::offLoop(const std::shared_ptr<Run>& r, std::function<Error()> work, std::function<void(const Error&)> then) {
  r->busy = true;
  auto task = [this, r, work = std::move(work), then] {
    Error err;
    bool faulted = false;
    // A fault ends the run for good: it is reported and held, and only a new Start runs again.
    try {
      err = work();
    } catch (const std::exception& e) {
      err = ReportFault(d_.crash.get(), e.what(), *log_);
      faulted = true;
    } catch (...) {
      err = ReportFault(d_.crash.get(), "unknown exception", *log_);
      faulted = true;
    }
    // The run waits for this outcome, so the loop has not ended yet.
    (void)loop_->Post([this, r, then, err, faulted] {
      r->busy = false;
      if (faulted) {
        (void)reportErrorAndAbort(err);
        finish(*r, false);
        return;
      }
      then(err);
    });
  };
  if (!d_.rt.executor->Post(std::move(task))) {
    // Only an executor that is shutting down refuses: the run ends.
    r->busy = false;
    (void)reportErrorAndAbort(errors::New("sync.app: the executor refused a round or pass"));
    finish(*r, false);
  }
}

void App::startRound(const std::shared_ptr<Run>& r) {
  if (r->stopping) {
    log_->Println("sync.wrapper.loop.stopped");
    finish(*r, false);
    return;
  }
  const bool confirmed = confirmDeletions_.exchange(false);
  offLoop(
      r,
      [this, confirmed, ctx = r->ctx.first] {
        if (confirmed) engine_->ConfirmMassDeletion();
        // The watch first: a change between the scan and a later watch would wait for the next
        // full check. A stop that ends the wait finds the round cancelled at its first step.
        if (eventSource_) (void)eventSource_->WaitLocalStarted(ctx);
        Error err = engine_->Start(ctx);
        if (!err) engine_->BeginRealtime(ctx);
        return err;
      },
      [this, r](const Error& err) {
        if (err) {
          auto [delay, e] = afterFailure(err, "sync.full.error");
          next(r, delay, e);
          return;
        }
        // Held through the wait and the next round, so that the status shows the failure until a
        // round gets past it.
        clearUnhandled();
        r->realtime = true;
        armTick(r);
        // What came during the round is looked at without waiting for a tick, and no tick ran
        // meanwhile to time what is still settling.
        armSettle(r);
        startPass(r);
      });
}

void App::armTick(const std::shared_ptr<Run>& r) {
  std::weak_ptr<Run> weak = r;
  // A timer that fires as the application goes reaches only the ended loop, which drops it.
  r->tick = d_.rt.clock->AfterFunc(sync::kRealtimeTick, [this, weak, loop = loop_] {
    if (auto run = weak.lock()) (void)loop->Post([this, run] { onTick(run); });
  });
}

void App::onTick(const std::shared_ptr<Run>& r) {
  if (r->quit || !r->realtime) return;
  armTick(r);
  // An event settles later than a tick after it came: a tick always sees it pending first and
  // times the pass that takes it.
  armSettle(r);
  passWhenFree(r);
}

void App::passWhenFree(const std::shared_ptr<Run>& r) {
  if (r->busy) {
    r->tickDue = true;
    return;
  }
  startPass(r);
}

// A settled side waits for nothing but a free engine: the tick alone would add up to its period.
void App::armSettle(const std::shared_ptr<Run>& r) {
  r->settle.Stop();
  if (r->quit || !r->realtime || !eventSource_) return;
  auto at = eventSource_->SettlesAt(sync::kSettle);
  // Settled when the last pass began: that pass took it, or the next tick tries again.
  if (!at || *at <= r->passStarted) return;
  const auto wait = std::max<concurrent::Duration>(*at - d_.rt.clock->Now(), concurrent::Duration::zero());
  std::weak_ptr<Run> weak = r;
  r->settle = d_.rt.clock->AfterFunc(wait, [this, weak, loop = loop_] {
    if (auto run = weak.lock()) (void)loop->Post([this, run] { onSettled(run); });
  });
}

void App::onSettled(const std::shared_ptr<Run>& r) {
  if (r->quit || !r->realtime || !eventSource_) return;
  auto at = eventSource_->SettlesAt(sync::kSettle);
  if (!at || *at <= r->passStarted) return;
  // Newer events came since the timer was set: the side waits until it is quiet.
  if (*at > d_.rt.clock->Now()) {
    armSettle(r);
    return;
  }
  passWhenFree(r);
}

void App::startPass(const std::shared_ptr<Run>& r) {
  r->passStarted = d_.rt.clock->Now();
  auto end = std::make_shared<std::optional<Error>>();
  offLoop(
      r,
      [this, end] {
        *end = engine_->Tick();
        return Error();
      },
      [this, r, end](const Error&) {
        if (!*end && r->stopping) *end = sync::ErrActionCancelled();
        if (!*end) {
          // A side that settled meanwhile has queued a pass. The pending settle timer stays as
          // it was set: set again from a later reading of the clock it would fire late.
          if (std::exchange(r->tickDue, false)) startPass(r);
          return;
        }
        r->realtime = false;
        r->tickDue = false;
        r->tick.Stop();
        r->settle.Stop();
        auto [delay, e] = afterRealtime(**end);
        next(r, delay, e);
      });
}

void App::next(const std::shared_ptr<Run>& r, std::chrono::seconds delay, const Error& err) {
  if (!err) {
    finish(*r, true);
    return;
  }
  // A run that is stopping waits for nothing: startRound ends it.
  if (delay.count() == 0 || r->stopping) {
    startRound(r);
    return;
  }
  std::weak_ptr<Run> weak = r;
  r->restart = d_.rt.clock->AfterFunc(delay, [this, weak, delay, loop = loop_] {
    auto run = weak.lock();
    if (!run) return;
    (void)loop->Post([this, run, delay] {
      if (run->quit) return;
      if (!run->stopping) log_->Printf("sync.loop.restart after {}s", delay.count());
      startRound(run);
    });
  });
}

void App::stopRun(const std::shared_ptr<Run>& r) {
  if (r->quit) return;
  r->stopping = true;
  if (r->busy) return;  // the round or pass ends, cancelled, and its outcome ends the run
  r->restart.Stop();
  log_->Println("sync.wrapper.loop.stopped");
  finish(*r, false);
}

void App::finish(Run& r, bool told) {
  if (r.quit) return;
  r.quit = true;
  r.realtime = false;
  r.tick.Stop();
  r.settle.Stop();
  r.restart.Stop();
  r.ctx.second();
  if (eventSource_) eventSource_->Close();
  if (d_.localEvents) d_.localEvents->Stop();
  // Not running before anyone hears why: a start that follows the error starts a new run
  // instead of finding this one and doing nothing.
  running_ = false;
  if (told) {
    ErrorCallback cb;
    Error critical;
    {
      const auto h = held();
      cb = h->onCritical;
      critical = h->critical;
    }
    if (critical && cb) cb(critical);
  }
  r.ended.Done();
}

std::pair<std::chrono::seconds, Error> App::afterFailure(const Error& err, std::string_view label) {
  if (isCancel(err)) {
    log_->Println("sync stopped");
    return {std::chrono::seconds(0), Error()};
  }
  log_->Println(label, err.Message());
  if (reportErrorAndAbort(err)) {
    log_->Println("sync.criticalerror.stopping.loop");
    return {std::chrono::seconds(0), Error()};
  }
  log_->Println("sleeping 30s before restarting");
  return {kRestartAfterError, err};
}

std::pair<std::chrono::seconds, Error> App::afterRealtime(const Error& err) {
  if (!err) return {std::chrono::seconds(0), Error()};
  if (errors::Is(err, sync::ErrFullCheckDue())) {
    log_->Println("sync.full-check due: restarting");
    return {std::chrono::seconds(0), err};
  }
  if (perform::IsKept(err)) {
    // Events planned from a state that changed meanwhile: a full check lists it afresh.
    log_->Println("sync.realtime: a full check lists again:", err.Message());
    return {std::chrono::seconds(0), err};
  }
  if (errors::Is(err, sync::ErrMinimalDiffRound2())) {
    log_->Println("Uncertain realtime diff. Restarting in 10s...");
    clearStores();
    return {kRestartAfterUncertainDiff, err};
  }
  if (errors::Is(err, sync::ErrMissingEvents())) {
    log_->Println("sync.restart in 20s due to missing remote or local events");
    (void)restartLocalEventProvider("missing events");
    clearStores();
    return {kRestartAfterMissingEvents, err};
  }
  return afterFailure(err, "sync.realtime.error");
}

bool App::reportErrorAndAbort(const Error& err) {
  if (!err) {
    log_->Printf("reportErrorAndAbort called with nil or typed-nil error ({})", "nil");
    return false;
  }
  struct NotifyAtEnd {
    std::shared_ptr<workingtree::WorkingTree> wt;
    ~NotifyAtEnd() {
      if (wt) wt->ForceNotify();
    }
  } notify{d_.workingTree};
  if (auto* b = syncerrors::IsBlockingError(err)) {
    log_->Println("IsBlockingError => ", b->Path().String(), b->Message());
    hold([&](Held& h) { h.critical = err; });
    return true;
  }
  log_->Println("Set unhandled error", err.Message());
  {
    hold([&](Held& h) { h.unhandled = err; });
  }
  auto dataDir = d_.appdata.Dir();
  if (!dataDir) {
    log_->Println("Unable to get appdir");
    return false;
  }
  reports_->Consider(err, *dataDir, username());
  return false;
}

Error App::Stop() {
  if (context_) context_->SetCancelled(true);
  if (eventSource_) eventSource_->Close();
  if (d_.localEvents) d_.localEvents->Stop();
  {
    hold([](Held& h) { h.onCritical = nullptr; });
  }
  if (engine_) {
    if (auto r = run_) {
      r->ctx.second();
      (void)loop_->Post([this, r] { stopRun(r); });
    }
    engine_->Stop();
    if (run_) run_->ended.Wait();
  }
  if (d_.changeLog) (void)d_.changeLog->Close();
  if (d_.database->IsOpen()) (void)d_.database->Close();
  return {};
}

bool App::TakeBackConfirmation() {
  const bool held = confirmDeletions_.exchange(false);
  const bool unused = engine_ && engine_->TakeBackConfirmation();
  return held || unused;
}

Error App::Pause() {
  paused_ = true;
  if (Error e = Stop()) return e;
  log_->Println("paused sync");
  return {};
}

Error App::Resume() {
  paused_ = false;
  ErrorCallback cb;
  {
    cb = held()->onCritical;
  }
  if (Error e = Start(cb, true)) return e;
  log_->Println("resumed sync");
  return {};
}

Error App::TriggerSync(const concurrent::Context& ctx, const LineCallback& line) {
  auto done = std::make_shared<std::promise<Error>>();
  auto result = done->get_future();
  std::shared_ptr<Follow> follow;
  Error asIs;  // the held blocking error or a round already running, returned unwrapped
  bool begun = false;
  // Set up on the loop; the round runs on the executor and its outcome comes back to the loop.
  Error refused = loop_->Run([&]() -> Error {
    if (Error c = criticalError()) return asIs = c;
    if (running_.exchange(true)) return asIs = errAlreadyRunning();
    Error err = beginTriggered(ctx, line, follow);
    begun = !err;
    if (!err) err = postTriggered(ctx, done);
    if (err) running_ = false;
    return err;
  });
  if (asIs) return asIs;
  Error err = refused ? refused : result.get();
  // Every change of the round reaches the caller before it is told the round is over.
  endFollow(follow);
  if (begun) log_->Println("----- triggered sync complete -----");
  return errors::Wrap(err, "Could not perform triggered sync");
}

Error App::beginTriggered(const concurrent::Context& ctx, const LineCallback& line, std::shared_ptr<Follow>& follow) {
  // The last Stop cancelled the checksums; a triggered round that kept that would checksum nothing.
  if (context_) context_->SetCancelled(false);
  d_.errorStore->ClearAll();
  if (!d_.database->IsOpen()) {
    if (Error e = d_.database->Open()) return e;
  }
  if (d_.changeLog) {
    if (Error e = openChangeLog()) return e;
    if (line) follow = followLines(ctx, line);
  }
  log_->Println("----- triggering sync -------------");
  d_.performer->Reset();
  clearStores();
  return {};
}

Error App::postTriggered(const concurrent::Context& ctx, const std::shared_ptr<std::promise<Error>>& done) {
  auto answer = [this, done](Error err) {
    running_ = false;
    if (auto host = qftp::ErrorIsHostNotFound(err)) err = errors::Errorf("Could not contact the remote server @ {}", *host);
    done->set_value(err);
  };
  bool posted = d_.rt.executor->Post([this, ctx, answer, loop = loop_] {
    Error err;
    bool faulted = false;
    try {
      err = prepareSyncStart();
      if (!err && confirmDeletions_.exchange(false)) engine_->ConfirmMassDeletion();
      if (!err) err = engine_->Start(ctx);
    } catch (const std::exception& e) {
      err = ReportFault(d_.crash.get(), e.what(), *log_);
      faulted = true;
    } catch (...) {
      err = ReportFault(d_.crash.get(), "unknown exception", *log_);
      faulted = true;
    }
    auto then = [this, answer, err, faulted] {
      if (faulted) {
        (void)reportErrorAndAbort(err);
        clearStores();
      } else if (!err) {
        clearUnhandled();
      } else if (err.SameAs(sync::ErrActionCancelled())) {
        log_->Println("sync stopped");
      } else if (isCancel(err)) {
        log_->Println("sync cancelled!");
      } else {
        log_->Println("sync.full.error", err.Message());
        if (reportErrorAndAbort(err)) log_->Println("sync.criticalerror.stopping");
      }
      answer(err);
    };
    // Only an ended loop refuses; its caller still hears how the round ended.
    if (!loop->Post(then)) answer(err);
  });
  if (!posted) return errors::New("the executor refused the triggered round");
  return {};
}

Error App::Reset(bool keepConfig) {
  log_->Println("attempting sync reset");
  if (running_) return errors::New("stop sync before resetting");
  if (d_.workingTree) d_.workingTree->ForceNotify();
  if (keepConfig) {
    log_->Println("preserving sync config");
  } else {
    if (auto entries = d_.rt.env->ReadDir(d_.appdata)) {
      for (const auto& e : *entries) log_->Printf("found {}", e.name);
    }
    if (d_.database->IsOpen()) (void)d_.database->Close();
    // Its file goes with the folder; an open log would go on writing to a deleted file.
    if (d_.changeLog) (void)d_.changeLog->Close();
    if (Error e = fsenv::RemoveAll(*d_.rt.env, d_.appdata)) return e;
  }
  if (d_.workWatcher && d_.workingTree) d_.workWatcher->Remove(d_.workingTree);
  log_->Println("completed sync reset");
  if (eventSource_) {
    eventSource_->Shutdown();
    eventSource_->Join();
    eventSource_.reset();
    engine_.reset();
    if (d_.localEvents) d_.localEvents->Stop();
  }
  return {};
}

sync::Status App::Status() {
  sync::Status st;
  st.Paused = paused_;
  if (engine_) {
    sync::Status e = engine_->Status();
    e.Paused = paused_;
    return e;
  }
  bool closeAgain = false;
  if (!d_.database->IsOpen()) {
    if (d_.database->Open()) return st;
    closeAgain = true;
  }
  auto [tree, err] = d_.database->LoadTree(rootKey());
  if (closeAgain) (void)d_.database->Close();
  if (err) return st;
  st.LocalCount = tree.ReloadStats().Count();
  st.SyncState = paused_ ? ::status::Idle : ::status::Stuck;
  return st;
}

std::pair<AppConfig, Error> App::Config() {
  AppConfig c{.LocalRoot = d_.localRoot, .Appdata = d_.appdata, .UserFullName = d_.userFullName,
              .DebugMetadataUpload = reports_->Flags()};
  if (Error critical = criticalError()) return {c, critical};
  if (engine_ || paused_) return {c, Error()};
  return {c, errors::New("Sync not started")};
}

void App::clearUnhandled() {
  hold([](Held& h) { h.unhandled = {}; });
}

bool App::IsRestarting() {
  return bool(held()->unhandled);
}

Error App::UnhandledError() {
  return held()->unhandled;
}

bool App::HasErrors() { return bool(criticalError()) || d_.errorStore->HasErrors(); }

bool App::HasBlockingError(syncerrors::SyncFileErrorCode code) {
  auto* b = syncerrors::IsBlockingError(criticalError());
  return b && b->Code() == code;
}

void App::SetRealName(std::string_view name) { d_.userFullName = SanitiseRealName(name); }

Error App::SyncDumpTrees(const LPath& folder) {
  auto info = d_.rt.env->Stat(folder);
  if (!info) return info.error();
  if (!info->IsDir()) return errors::Errorf("provided path [{}] is not a folder", folder.String());
  auto remote = d_.sources->Remote().Tree(concurrent::Background());
  if (!remote) return remote.error();
  auto local = d_.sources->Local().Tree(concurrent::Background());
  if (!local) return local.error();
  auto stored = d_.sources->Database().Tree(concurrent::Background());
  if (!stored) return stored.error();
  log_->Printf("got all trees. dumping into: {}", folder.String());
  auto& env = *d_.rt.env;
  if (Error e = remote->tree.Save(env, folder.Join("remote.tree"))) return e;
  if (Error e = local->tree.Save(env, folder.Join("local.tree"))) return e;
  return stored->tree.Save(env, folder.Join("database.tree"));
}

Error App::ForgetSyncedState() {
  if (running_) return errors::New("sync is running");
  bool closeAgain = false;
  if (!d_.database->IsOpen()) {
    if (Error e = d_.database->Open()) return e;
    closeAgain = true;
  }
  Error e = d_.database->DropRoot(rootKey());
  if (closeAgain) (void)d_.database->Close();
  return e;
}

bool App::IsPathInDB(const LPath& path, bool isFolder) {
  auto rel = path.RelativeTo(d_.localRoot);
  if (!rel) {
    log_->Printf("isPathInDB err: {}", rel.error().Message());
    return false;
  }
  if (isFolder) {
    auto f = d_.database->Get(rootKey(), *rel);
    return f && *f;
  }
  auto parent = rel->Dir();
  if (!parent) return false;
  auto f = d_.database->Get(rootKey(), *parent);
  return f && *f && (*f)->ContainsFile(rel->Base());
}

Error App::FindChecksums(std::set<std::string> checksums, const ChecksumCallback& callback) {
  const LPath root = d_.localRoot;
  return d_.database->FindChecksums(rootKey(), checksums, [&](const std::string& sum, const Path& p) {
    callback(sum, root.JoinRel(p), root);
  });
}

Error App::SetSelective(const std::vector<std::string>& paths) {
  return loop_->Run([&]() -> Error {
    if (Error e = d_.filter->SetSelectiveSyncPaths(paths)) return e;
    d_.sources->SetPathfilter(d_.filter->ToPathFilter());
    sync::app::SetFilter(eventSource_.get(), d_.filter->ToPathFilter());
    return {};
  });
}

std::vector<Path> App::GetSelective() { return d_.filter->GetSelectiveSyncPaths(); }

void App::SetDebugMetadataUploadFlags(DebugUploadFlags flag) { reports_->SetFlags(flag); }

std::vector<syncerrors::Record> App::GetSyncErrors() {
  if (!engine_) return {};
  return d_.errorStore->Get();
}

}  // namespace qorsa::sync::app

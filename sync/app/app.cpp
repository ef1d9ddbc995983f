#include "sync/app/app.h"

#include <future>

#include "pkg/file/fsenv/fsenv.h"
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

// The wake-up of one loop task's restart wait: fired by Stop or by the wait's end.
struct App::StopSignal {
  std::pair<concurrent::Context, concurrent::CancelFunc> stop = concurrent::WithCancel(concurrent::Background());

  void Stop() { stop.second(); }
  // True when the delay passed, false on a stop.
  bool Wait(concurrent::Clock& clock, std::chrono::seconds delay) { return !clock.Sleep(stop.first, delay); }
};

App::App(Dependencies deps) : d_(std::move(deps)) {
  log_ = d_.log ? d_.log : trace::NewStdlogTracer();
  paused_ = false;
  if (d_.reports) {
    reports_ = d_.reports;
    // Made again for the user of this application on its first post.
    reports_->ForgetClient();
  } else {
    reports_ = std::make_shared<Reports>(ReportsDeps{.rt = d_.rt, .newClient = d_.newReportClient,
                                                     .log = log_, .uploadLimit = d_.reportLimit});
  }
  reports_->SetFlags(d_.debugMetadataUpload);
}

Result<std::unique_ptr<App>> App::New(Dependencies deps) {
  if (!deps.rt.env || !deps.rt.clock || !deps.rt.executor) {
    return errors::Fail(errors::New("sync.app.new: the runtime lacks its disk, clock or executor"));
  }
  if (!deps.database || !deps.sources || !deps.performer || !deps.errorStore || !deps.filter || !deps.localEvents ||
      !deps.remoteEvents || !deps.newEngine) {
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
  if (eventSource_) {
    eventSource_->Shutdown();
    eventSource_->Join();
  }
  reports_.reset();
  // Users before what they use: the engine and event sources, then the performer, the sources
  // and the shares, then the parts below them, and the databases last.
  engine_.reset();
  eventSource_.reset();
  context_.reset();
  d_.rootMoved = nullptr;
  d_.performer.reset();
  d_.sources.reset();
  d_.sharedFolders.reset();
  d_.actionTracer.reset();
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

std::string App::username() { return d_.username ? d_.username() : std::string(); }

db::Root App::rootKey() { return db::Root(std::string(d_.localRoot.ToBytes())); }

Error App::criticalError() {
  std::lock_guard lock(errMu_);
  return critical_;
}

void App::clearStores() { sync::app::Clear(eventSource_.get()); }

sync::Config App::makeSyncConfig() {
  context_ = NewContext(ContextDeps{.observer = d_.observer, .checksummer = d_.checksummer, .clock = *d_.rt.clock,
                                    .log = log_},
                        d_.localRoot);
  sync::Config c;
  c.ErrorStore = d_.errorStore;
  c.Trace = d_.actionTracer;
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
  c.CanWriteFolder = d_.canWriteFolder ? d_.canWriteFolder : [](const LPath&) { return true; };
  c.Log = d_.engineLog;
  return c;
}

Error App::prepareSyncStart() {
  if (engine_) return {};
  log_->Println("sync.preparing");
  if (!eventSource_) {
    auto es = sync::app::EventSources::Setup(sync::app::EventSourceDependencies{
        .local = d_.localEvents, .remote = d_.remoteEvents, .sharedFolders = d_.sharedFolders,
        .rt = d_.rt, .filter = d_.filter->ToPathFilter(), .log = log_});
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
  {
    std::lock_guard lock(errMu_);
    onCritical_ = std::move(onCritical);
    if (critical_ && !running_) {
      log_->Println("Forced restart of sync after error");
      critical_ = {};
    } else if (running_) {
      return errAlreadyRunning();
    }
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
  stopSignal_ = std::make_shared<StopSignal>();
  // Counted here rather than on the task, so that a Stop right after Start waits for it.
  loopWG_.Add(1);
  running_ = true;
  auto signal = stopSignal_;
  if (!d_.rt.executor->Post([this, signal] { loop(signal); })) {
    running_ = false;
    loopWG_.Done();
    return errors::New("sync.app.start: the executor refused the loop task");
  }
  return {};
}

void App::loop(std::shared_ptr<StopSignal> signal) {
  struct AtEnd {
    App* a;
    ~AtEnd() {
      a->running_ = false;
      if (a->eventSource_) a->eventSource_->Close();
      if (a->d_.localEvents) a->d_.localEvents->Stop();
      a->loopWG_.Done();
    }
  } atEnd{this};
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  {
    std::lock_guard lock(errMu_);
    loopCancel_ = cancel;
  }
  while (running_ && !stopping_) {
    std::chrono::seconds delay{};
    Error err;
    // A fault ends the loop for good: it is reported and held, and only a new Start runs again.
    try {
      std::tie(delay, err) = loopBody(ctx);
    } catch (const std::exception& e) {
      (void)reportErrorAndAbort(ReportFault(d_.crash.get(), e.what(), *log_));
      cancel();
      return;
    } catch (...) {
      (void)reportErrorAndAbort(ReportFault(d_.crash.get(), "unknown exception", *log_));
      cancel();
      return;
    }
    if (!err) {
      ErrorCallback cb;
      Error critical;
      {
        std::lock_guard lock(errMu_);
        cb = onCritical_;
        critical = critical_;
      }
      if (critical && cb) cb(critical);
      cancel();
      return;
    }
    if (delay.count() == 0) continue;
    if (signal->Wait(*d_.rt.clock, delay)) log_->Printf("sync.loop.restart after {}s", delay.count());
  }
  log_->Println("sync.wrapper.loop.stopped");
  cancel();
}

std::pair<std::chrono::seconds, Error> App::loopBody(const concurrent::Context& ctx) {
  auto afterFailure = [&](const Error& err, std::string_view label) -> std::pair<std::chrono::seconds, Error> {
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
  };
  if (confirmDeletions_.exchange(false)) engine_->ConfirmMassDeletion();
  if (Error err = engine_->Start(ctx)) return afterFailure(err, "sync.full.error");
  // Held through the wait and the next round, so that the status shows the failure until a round
  // gets past it.
  clearUnhandled();
  Error err = engine_->Loop(ctx);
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
    std::lock_guard lock(errMu_);
    critical_ = err;
    return true;
  }
  log_->Println("Set unhandled error", err.Message());
  {
    std::lock_guard lock(errMu_);
    unhandled_ = err;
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
  stopping_ = true;
  struct ClearAtEnd {
    std::atomic<bool>& f;
    ~ClearAtEnd() { f = false; }
  } clearAtEnd{stopping_};
  if (context_) context_->SetCancelled(true);
  if (eventSource_) eventSource_->Close();
  if (d_.localEvents) d_.localEvents->Stop();
  {
    std::lock_guard lock(errMu_);
    onCritical_ = nullptr;
  }
  if (engine_) {
    {
      std::lock_guard lock(errMu_);
      if (loopCancel_) loopCancel_();
    }
    engine_->Stop();
    if (stopSignal_) stopSignal_->Stop();
    loopWG_.Wait();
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
    std::lock_guard lock(errMu_);
    cb = onCritical_;
  }
  if (Error e = Start(cb, true)) return e;
  log_->Println("resumed sync");
  return {};
}

Error App::TriggerSync(const concurrent::Context& ctx, const LineCallback& line) {
  if (Error c = criticalError()) return c;
  if (running_.exchange(true)) return errAlreadyRunning();
  struct ClearAtEnd {
    std::atomic<bool>& f;
    ~ClearAtEnd() { f = false; }
  } clearAtEnd{running_};
  // The last Stop cancelled the checksums; a triggered round that kept that would checksum nothing.
  if (context_) context_->SetCancelled(false);
  d_.errorStore->ClearAll();
  if (!d_.database->IsOpen()) {
    if (Error e = d_.database->Open()) return errors::Wrap(e, "Could not perform triggered sync");
  }
  std::shared_ptr<Follow> follow;
  if (d_.changeLog) {
    if (Error e = openChangeLog()) return errors::Wrap(e, "Could not perform triggered sync");
    if (line) follow = followLines(ctx, line);
  }
  log_->Println("----- triggering sync -------------");
  d_.performer->Reset();
  clearStores();
  auto done = std::make_shared<std::promise<Error>>();
  auto result = done->get_future();
  bool posted = d_.rt.executor->Post([this, done, ctx] {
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
    if (faulted) {
      (void)reportErrorAndAbort(err);
      clearStores();
    } else if (!err) {
      clearUnhandled();
    } else {
      if (err.SameAs(sync::ErrActionCancelled())) {
        log_->Println("sync stopped");
      } else if (isCancel(err)) {
        log_->Println("sync cancelled!");
      } else {
        log_->Println("sync.full.error", err.Message());
        if (reportErrorAndAbort(err)) log_->Println("sync.criticalerror.stopping");
      }
    }
    if (auto host = qftp::ErrorIsHostNotFound(err)) err = errors::Errorf("Could not contact the remote server @ {}", *host);
    done->set_value(err);
  });
  Error err = posted ? result.get() : errors::New("the executor refused the triggered round");
  // Every change of the round reaches the caller before it is told the round is over.
  endFollow(follow);
  log_->Println("----- triggered sync complete -----");
  return errors::Wrap(err, "Could not perform triggered sync");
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
  if (d_.releaseWorkingTree && d_.workingTree) d_.releaseWorkingTree(d_.workingTree);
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
  std::lock_guard lock(errMu_);
  unhandled_ = {};
}

bool App::IsRestarting() {
  std::lock_guard lock(errMu_);
  return bool(unhandled_);
}

Error App::UnhandledError() {
  std::lock_guard lock(errMu_);
  return unhandled_;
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
  if (Error e = d_.filter->SetSelectiveSyncPaths(paths)) return e;
  d_.sources->SetPathfilter(d_.filter->ToPathFilter());
  sync::app::SetFilter(eventSource_.get(), d_.filter->ToPathFilter());
  return {};
}

std::vector<Path> App::GetSelective() { return d_.filter->GetSelectiveSyncPaths(); }

void App::SetDebugMetadataUploadFlags(DebugUploadFlags flag) { reports_->SetFlags(flag); }

std::vector<syncerrors::Record> App::GetSyncErrors() {
  if (!engine_) return {};
  return d_.errorStore->Get();
}

}  // namespace qorsa::sync::app

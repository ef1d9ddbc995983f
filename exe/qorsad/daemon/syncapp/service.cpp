#include "exe/qorsad/daemon/syncapp/service.h"

#include <algorithm>
#include <chrono>

#include "exe/qorsad/daemon/syncapp/internal.h"
#include "pkg/localfiles/localfiles.h"
#include "pkg/pacer/pacer.h"
#include "pkg/report/workingtree/workingtree.h"
#include "sync/errors/errors.h"
#include "sync/pathfilter/pathfilter.h"

namespace qorsa::syncapp {

using localpath::LPath;

Result<std::shared_ptr<Service>> Service::New(Config cfg) {
  if (!cfg.rt.env || !cfg.rt.clock || !cfg.rt.executor)
    return errors::Fail(errors::New("syncapp: the runtime is incomplete"));
  if (cfg.Appdata.IsEmpty()) return errors::Fail(errors::New("syncapp: no sync data folder"));
  if (!cfg.WorkWatcher) return errors::Fail(errors::New("syncapp: no busy-path registry"));
  if (!cfg.NewApp) return errors::Fail(errors::New("syncapp: no application factory"));
  if (!cfg.Settings) return errors::Fail(errors::New("syncapp: no settings feed"));
  if (!cfg.Auth) return errors::Fail(errors::New("syncapp: no authentication"));
  if (!cfg.Account) return errors::Fail(errors::New("syncapp: no account feed"));
  if (!cfg.Events) return errors::Fail(errors::New("syncapp: no event sources"));
  if (!cfg.Log) return errors::Fail(errors::New("syncapp: no log"));
  return std::shared_ptr<Service>(new Service(std::move(cfg)));
}

Service::Service(Config cfg)
    : cfg_(std::move(cfg)),
      log_(cfg_.Log),
      saveCachePacer_(pacer::Pace(std::chrono::seconds(5), *cfg_.rt.clock)) {}

Service::~Service() {
  // The pacer's task may still save the cache through this service's fields.
  saveCachePacer_.reset();
  std::shared_ptr<sync::app::App> a;
  {
    std::lock_guard lock(appMu_);
    a = std::move(app_);
  }
  if (a) (void)a->Stop();
}

bool Service::Enabled() { return cfg_.Settings->Get()->sync().enabled(); }
bool Service::Triggered() {
  auto s = cfg_.Settings->Get();
  return s->sync().enabled() && s->sync().triggered();
}
bool Service::Paused() {
  auto s = cfg_.Settings->Get();
  return s->user().paused() || s->user().syncpaused();
}
bool Service::LoggedOut() { return cfg_.Auth->HasBeenLoggedout(); }

Error Service::CriticalError() {
  std::lock_guard lock(errMu_);
  return syncError_;
}

bool Service::Running() {
  auto a = currentApp();
  return a && a->IsRunning();
}

bool Service::rootDeleted() { return IsBlockingCode(CriticalError(), ::qerror::RootDeleted); }
bool Service::invalidFileSystem() {
  return IsBlockingCode(CriticalError(), ::qerror::SyncRootIsOnInvalidFilesystem);
}

std::shared_ptr<sync::app::App> Service::currentApp() {
  std::lock_guard lock(appMu_);
  return app_;
}

void Service::setApp(std::shared_ptr<sync::app::App> a) {
  {
    std::lock_guard lock(appMu_);
    app_ = std::move(a);
  }
  setLastRound(std::nullopt);
}

void Service::setLastRound(std::optional<LastRound> round) {
  std::lock_guard lock(errMu_);
  lastRound_ = std::move(round);
}

std::optional<Service::LastRound> Service::lastRound() {
  std::lock_guard lock(errMu_);
  return lastRound_;
}

// --- life cycle ----------------------------------------------------------------------------

Error Service::StartIfNotDisabled() {
  if (!Enabled() || Triggered() || LoggedOut()) return {};
  return Start();
}

Error Service::Start() {
  auto lock = lockBetweenRounds();
  return startLocked();
}

Error Service::startLocked() {
  if (!Enabled()) return {};
  if (Paused()) return {};
  if (Triggered()) {
    log_->Println("sync: triggered. not starting");
    return {};
  }
  log_->Println("sync: start");
  auto a = currentApp();
  if (!a) {
    auto root = loadSyncRoot();
    if (!root) return errors::Wrap(root.error(), "could not load sync root");
    if (!workingTree_) workingTree_ = cfg_.WorkWatcher->New(*root);
    auto made = createSyncApp();
    if (!made) {
      setCriticalError(made.error());
      return made.error();
    }
    a = *made;
    setApp(a);
  }
  // Also for an application built by set-up: busy paths and the deleted-root watch need it.
  if (!workingTree_) workingTree_ = cfg_.WorkWatcher->New(a->Config().first.LocalRoot);
  return startSyncApp(*a);
}

Error Service::startSyncApp(sync::app::App& a) {
  if (a.IsRunning()) return {};
  handConfirmation(a);
  std::weak_ptr<Service> weak = weak_from_this();
  return a.Start(
      [weak, tasks = cfg_.rt.executor](const Error& err) {
        auto s = weak.lock();
        if (!s) return;
        s->onCritical(err);
        // Told on the application's loop, which must not end the service: its end stops the
        // application and waits for the very run that is telling it. The last reference goes on
        // a task of its own.
        if (s.use_count() == 1) (void)tasks->Post([s = std::move(s)] {});
      },
      true);
}

void Service::onCritical(const Error& err) {
  log_->Printf("warning: sync critical error => {}", err.Message());
  setCriticalError(err);
}

void Service::runOnError() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(errMu_);
    callbacks = onError_;
  }
  for (auto& cb : callbacks) cb();
}

void Service::addOnError(std::function<void()> fn) {
  std::lock_guard lock(errMu_);
  onError_.push_back(std::move(fn));
}

void Service::noteMassDeletion(const Error& err) {
  const auto* b = syncerrors::IsBlockingError(err);
  std::lock_guard lock(errMu_);
  // A round that ended otherwise no longer waits for a confirmation.
  massDeletionPending_ = b && b->Code() == syncerrors::kMassDeletionNeedsConfirmation;
}

void Service::ConfirmMassDeletion() {
  std::lock_guard lock(errMu_);
  if (!massDeletionPending_) return;
  log_->Println("sync: the held-back deletions are confirmed for the next round");
  massDeletionPending_ = false;
  massDeletionConfirmed_ = true;
}

void Service::handConfirmation(sync::app::App& a) {
  std::lock_guard lock(errMu_);
  if (std::exchange(massDeletionConfirmed_, false)) a.ConfirmMassDeletion();
}

void Service::takeBackConfirmation(sync::app::App& a) {
  if (!a.TakeBackConfirmation()) return;
  std::lock_guard lock(errMu_);
  massDeletionConfirmed_ = true;
}

void Service::setCriticalError(const Error& err) {
  noteMassDeletion(err);
  {
    std::lock_guard lock(errMu_);
    syncError_ = err;
  }
  runOnError();
  if (IsBlockingCode(err, ::qerror::RootDeleted)) {
    auto root = loadSyncRoot();
    const LPath deleted = root ? *root : LPath();
    log_->Printf("warning: sync root does not exist: {}", deleted.String());
    if (!deleted.IsEmpty()) {
      watchDeletedRoot(deleted);
      pokeRootCheck();
    }
  } else if (IsBlockingCode(err, ::qerror::Locked)) {
    log_->Println("warning: sync app could not start due to account lock error");
  } else if (IsBlockingCode(err, ::qerror::SyncRootIsOnInvalidFilesystem)) {
    log_->Println("warning: sync app could not start due to invalid file system error");
  }
}

void Service::watchDeletedRoot(const LPath& root) {
  {
    // One watch per root: each further 205 would only add a callback doing the same work.
    std::lock_guard lock(errMu_);
    for (const auto& r : watchedRoots_)
      if (SameRoot(r, root)) return;
    watchedRoots_.push_back(root);
  }
  std::weak_ptr<Service> weak = weak_from_this();
  cfg_.WorkWatcher->OnExistsChange([weak, root](const LPath& path, bool exists) {
    auto s = weak.lock();
    if (!s) return false;
    if (SameRoot(path, root)) s->rootExistsChanged(path, exists);
    return true;
  });
}

void Service::pokeRootCheck() {
  // The registry tells only of changes it saw itself: a root that sync found gone and that was
  // made again before the registry's next look would leave sync blocked for good. A check now
  // has the registry see it gone, or back already.
  std::weak_ptr<Service> weak = weak_from_this();
  (void)cfg_.rt.executor->Post([weak] {
    auto s = weak.lock();
    if (!s) return;
    if (auto tree = s->WorkingTree(); tree && *tree) (*tree)->Poke();
  });
}

void Service::rootExistsChanged(const LPath& root, bool exists) {
  Error bad;
  {
    // A watch outlives its root: once a move or a reset has taken sync elsewhere, the old path
    // is not sync's any more. The look at the root is under the lock too, so that a move can
    // neither be under way nor start before it is taken for a fault of the current root.
    std::lock_guard lock(mu_);
    auto stored = fsenv::ReadFile(env(), rootFile());
    if (!stored || TrimSlash(*stored) != TrimSlash(root.String())) return;
    if (!exists) {
      // The registry's check may be older than a set-up that made the root again.
      if (auto there = fsenv::Exists(env(), root); there && *there) return;
      bad = ErrRootDeleted();
    } else {
      bad = syncLocationIsSane(root);
    }
    // Recorded under the same lock as the look: a set-up that comes after it clears what it found.
    if (bad) {
      std::lock_guard elock(errMu_);
      syncError_ = bad;
    }
  }
  if (bad) {
    if (!exists) log_->Println("warning: sync root disappeared");
    runOnError();
    return;
  }
  // What came back may be an empty folder: the old last-synced state would make the first
  // round delete the whole remote area, so sync starts over as a merge.
  {
    auto lock = lockBetweenRounds();
    if (rootDeleted()) restartAsMerge();
  }
  if (Error e = StartIfNotDisabled()) log_->Printf("warning: could not start sync app after reemerge: {} ", e.Message());
  if (rootDeleted()) setCriticalError({});
}

void Service::restartAsMerge() {
  dropApp();
  mergeNext_ = true;
}

void Service::dropApp() {
  std::shared_ptr<sync::app::App> a;
  {
    std::lock_guard lock(appMu_);
    a = std::move(app_);
  }
  if (a) {
    if (Error e = a->Stop()) log_->Printf("failed to stop app: {}", e.Message());
    // A stop that came before the round reached its deletions leaves the user's confirmation
    // for the next application.
    takeBackConfirmation(*a);
  }
}

Error Service::Stop() {
  log_->Println("sync: stop");
  std::unique_lock lock(mu_);
  if (workingTree_) {
    cfg_.WorkWatcher->Remove(workingTree_);
    workingTree_.reset();
  }
  {
    std::lock_guard elock(errMu_);
    syncError_ = Error();
    lastRound_.reset();
  }
  if (!roundUnderWay_) {
    dropApp();
    return {};
  }
  // A triggered round ends cancelled within a second and its end stops the application; the
  // stop answers without waiting for it.
  round_.stopped = true;
  if (round_.cancel) round_.cancel();
  std::lock_guard alock(appMu_);
  app_.reset();
  return {};
}

Error Service::Deactivate() { return deactivate(false); }

Error Service::Suspend() { return deactivate(true); }

Error Service::deactivate(bool keepSetup) {
  if (Error e = Stop()) log_->Printf("failed to stop sync app: {}", e.Message());
  auto lock = lockBetweenRounds();
  auto [root, why] = syncRoot();
  if (!why && cfg_.LocalFiles) {
    if (Error e = cfg_.LocalFiles->RemoveRoot(root)) log_->Printf("failed to remove sync root from local files: {}", e.Message());
  }
  auto there = fsenv::Exists(env(), cfg_.Appdata);
  if (there && *there && keepSetup) {
    auto entries = env().ReadDir(cfg_.Appdata);
    if (!entries) {
      log_->Printf("failed to remove app data for sync reset: {}", entries.error().Message());
    } else {
      for (const auto& e : *entries) {
        if (e.name == rootFile().Base() || e.name == selectiveFile().Base()) continue;
        if (Error err = fsenv::RemoveAll(env(), cfg_.Appdata.Join(e.name)))
          log_->Printf("failed to remove app data for sync reset: {}", err.Message());
      }
    }
  } else if (there && *there) {
    if (Error e = fsenv::RemoveAll(env(), cfg_.Appdata))
      log_->Printf("failed to remove app data for sync reset: {}", e.Message());
  }
  log_->Println("sync reset successfully");
  return {};
}

std::unique_lock<std::mutex> Service::lockBetweenRounds() {
  std::unique_lock lock(mu_);
  roundEnded_.wait(lock, [this] { return !roundUnderWay_; });
  return lock;
}

Error Service::Trigger(const concurrent::Context& ctx, const LineCallback& line) {
  std::shared_ptr<sync::app::App> a;
  bool forThisRound = false;
  auto [roundCtx, cancel] = concurrent::WithCancel(ctx);
  struct CancelAtEnd {
    concurrent::CancelFunc& f;
    ~CancelAtEnd() { f(); }
  } cancelAtEnd{cancel};
  {
    auto lock = lockBetweenRounds();
    if (!Triggered()) return errors::New("sync is not setup as triggered. run 'qorsa-cli sync stop' and then retry");
    a = currentApp();
    forThisRound = !a;
    if (forThisRound) {
      auto made = createSyncApp();
      if (!made) return made.error();
      a = *made;
    }
    handConfirmation(*a);
    roundUnderWay_ = true;
    round_ = {.cancel = cancel};
  }
  struct EndRound {
    Service* s;
    std::shared_ptr<sync::app::App>& a;
    ~EndRound() {
      std::lock_guard lock(s->mu_);
      // An application of this round alone closes its stores before the next one opens them.
      a.reset();
      s->round_ = {};
      s->roundUnderWay_ = false;
      s->roundEnded_.notify_all();
    }
  } endRound{this, a};
  // The round runs without the lock, so that the error predicates and a stop answer meanwhile.
  Error err = a->TriggerSync(roundCtx, line);
  std::lock_guard lock(mu_);
  if (round_.stopped) {
    // Stopped while the round ran: the application goes as a stop drops it.
    if (Error e = a->Stop()) log_->Printf("failed to stop app: {}", e.Message());
    takeBackConfirmation(*a);
    return err;
  }
  return finishRound(a, forThisRound, err);
}

Error Service::finishRound(const std::shared_ptr<sync::app::App>& a, bool forThisRound, const Error& err) {
  // The application goes with this call; what its round met stays for the status.
  if (forThisRound) {
    takeBackConfirmation(*a);
    Error held = a->Config().second;
    setLastRound(LastRound{.blocking = syncerrors::IsBlockingError(held) ? held : Error(),
                           .unhandled = a->UnhandledError(),
                           .errors = a->GetSyncErrors(),
                           .status = syncAppStatus(a)});
  }
  noteMassDeletion(err);
  if (err) return err;
  return a->Stop();
}

// --- small operations ----------------------------------------------------------------------

Result<std::vector<std::string>> Service::GetLog(int count) {
  if (!currentApp()) return errors::Fail(ErrNotSetup());
  auto lock = lockBetweenRounds();
  auto a = currentApp();
  if (!a) return errors::Fail(ErrNotSetup());
  return a->GetSyncLog(count);
}

Error Service::WatchLog(const concurrent::Context& ctx, const LineCallback& line) {
  if (!currentApp()) return ErrNotSetup();
  std::shared_ptr<sync::app::App> a;
  {
    // The follow keeps the application alive; holding the lock through it would stall Stop.
    std::lock_guard lock(mu_);
    a = currentApp();
  }
  if (!a) return ErrNotSetup();
  return a->WatchSyncLog(ctx, line);
}

Error Service::GetChangeListSync(int count, int64_t startUnixMs, const ChangeItemCallback& item) {
  auto a = currentApp();
  if (!a) return ErrNotSetup();
  return a->GetChangeListSync(count, startUnixMs, item);
}

Error Service::StreamSyncChangeList(const concurrent::Context& ctx, const ChangeItemCallback& item) {
  auto a = currentApp();
  if (!a) return ErrNotSetup();
  return a->StreamSyncChangeList(ctx, item);
}

Error Service::FindChecksums(const std::set<std::string>& wanted, const ChecksumVisitor& visit) {
  if (!currentApp()) return ErrNotSetup();
  auto lock = lockBetweenRounds();
  auto a = currentApp();
  if (!a) return ErrNotSetup();
  return a->FindChecksums(wanted, visit);
}

Error Service::SyncDumpTrees(const LPath& folder) {
  auto lock = lockBetweenRounds();
  auto a = currentApp();
  if (!a) return ErrNotSetup();
  return a->SyncDumpTrees(folder);
}

std::vector<qerror::SyncNonBlockingError> Service::GetSyncError() {
  auto lock = lockBetweenRounds();
  auto a = currentApp();
  if (!a) return {};
  return a->GetSyncErrors();
}

bool Service::HasErrors() {
  std::lock_guard lock(mu_);
  auto a = currentApp();
  return a && a->HasErrors();
}

bool Service::IsRestarting() {
  std::lock_guard lock(mu_);
  auto a = currentApp();
  return a && a->IsRestarting();
}

Error Service::SetSyncDebugUploadFlags(settings::DebugUploadFlags flags) {
  // The level is read as a whole where it is used: a triggered round does not hold it up.
  auto a = currentApp();
  if (!a) return ErrNotSetup();
  a->SetDebugMetadataUploadFlags(static_cast<sync::app::DebugUploadFlags>(flags));
  return {};
}

// --- selective sync ------------------------------------------------------------------------

Error Service::SetSyncSelective(const std::vector<std::string>& excluded) {
  auto lock = lockBetweenRounds();
  auto a = currentApp();
  if (!a) return ErrNotSetup();
  if (a->IsRunning()) {
    if (Error e = a->Stop()) return e;
  }
  if (Error e = a->SetSelective(excluded)) return e;
  if (Enabled() && !Triggered() && !Paused()) return startSyncApp(*a);
  return {};
}

Result<std::vector<std::string>> Service::GetSyncSelective() {
  auto lock = lockBetweenRounds();
  std::vector<std::string> out;
  if (auto a = currentApp()) {
    for (const auto& p : a->GetSelective()) out.push_back(p.String());
    return out;
  }
  auto there = fsenv::Exists(env(), cfg_.Appdata);
  if (!there || !*there) return errors::Fail(ErrNotSetup());
  for (const auto& e : pathfilter::LoadSelectiveData(env(), selectiveFile())) {
    if (!e.PathValue.IsEmpty()) out.push_back(e.PathValue.String());
  }
  return out;
}

Error Service::SyncLocalSelectiveMetadata(bool includeSizes, const SelectiveEntryCallback& entry) {
  auto root = SyncRoot();
  if (!root) return root.error();
  auto chain = pathfilter::New(trace::NewDiscardTracer(), relativepath::FromText("/.qorsaclouddownload"),
                               [](const Error&, bool) {}, {});
  auto filtered = [&](const relativepath::Path& rel) { return chain->Check(rel, relativepath::Path(), false).filtered; };
  auto listing = fsenv::ListInfo(env(), *root);
  if (!listing) return {};
  for (const auto& item : *listing) {
    const relativepath::Path rel = relativepath::Root().Join(item.name);
    if (item.name == ".qorsacloud" || filtered(rel)) continue;
    const bool folder = item.info.IsDir();
    int64_t total = 0;
    if (includeSizes) {
      auto size = TreeSize(env(), *root, root->Join(item.name), filtered, *log_);
      if (!size) return size.error();
      total = *size;
    }
    if (Error e = entry(item.name, folder, total)) return e;
  }
  return {};
}

}  // namespace qorsa::syncapp

// The daemon's sync service: at most one sync application for the one local sync root, the
// root's working tree in the busy-path registry and the last critical sync error, behind the
// service lock. Status, the state stream, error resolution and the change-list reads run
// without that lock. A triggered round runs without it too; a stop or a change of the
// diagnostic level answers at once (a stop cancels the round, whose end stops the application),
// and what else touches the application waits for the round to end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "exe/qorsad/daemon/account/port.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "exe/qorsad/daemon/syncapp/port.h"
#include "pkg/auth/port.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/proto/qorsad/qorsad.pb.h"
#include "pkg/report/trace/trace.h"
#include "pkg/runtime/runtime.h"
#include "sync/app/app.h"
#include "sync/app/cloud.h"
#include "sync/app/events.h"

namespace qorsa::cache {
class Cache;
}
namespace qorsa::pacer {
class Pacer;
}

namespace qorsa::syncapp {

using AppState = api::StreamAppStateResponse::State;
// (old, new): whether the watcher wants to hear of the change.
using AppStateFilter = std::function<bool(AppState, AppState)>;
// An error drops the watcher.
using AppStateCallback = std::function<Error(AppState, AppState)>;

// The daemon's application-state change feed.
class External {
 public:
  virtual ~External() = default;
  virtual void WatchForChange(AppStateFilter filter, AppStateCallback callback) = 0;
};

// Fresh event providers for each application the service builds.
class EventSources {
 public:
  virtual ~EventSources() = default;
  // The file events of root, not yet watching; none leaves the application its own.
  virtual std::shared_ptr<sync::app::LocalEventProvider> Local(const localpath::LPath& root) = 0;
  // The account's push events.
  virtual std::shared_ptr<sync::app::RemoteEventProvider> Remote() = 0;
};

using AppFactory = std::function<Result<std::unique_ptr<sync::app::App>>(sync::app::Config)>;

struct Config {
  // The sync data folder: "root", "database", "selective.dat", the change log, "cursor".
  localpath::LPath Appdata;
  observe::Observer* Obs = nullptr;
  sync::app::CloudClients Api;
  download::ILoop* Downloader = nullptr;
  std::shared_ptr<qftp::Uploader> Uploader;
  localfiles::LocalFileDB* LocalFiles = nullptr;
  std::shared_ptr<workingtree::WorkWatcherImpl> WorkWatcher;
  // The settings record as it stands: sync's own part (absent: neither enabled nor triggered),
  // the pauses and the diagnostics level of each new application.
  std::shared_ptr<config::SettingsFeed> Settings;
  // Whether the session was logged out.
  std::shared_ptr<auth::Auth> Auth;
  // The account as it stands: the user's full name for each new application.
  std::shared_ptr<loop::Feed<account::Account>> Account;
  // Marks shared folders and the sync folder; empty leaves them unmarked.
  localpath::LPath SharedFolderIconPath;
  localpath::LPath SyncFolderIconPath;
  std::shared_ptr<EventSources> Events;
  // Keeps the last runner status for when no application exists; may be absent.
  cache::Cache* Cache = nullptr;
  std::shared_ptr<syncapp::External> External;

  runtime::Runtime rt;
  // App::New(config, process) in the daemon.
  AppFactory NewApp;
  // The service's lines.
  std::shared_ptr<trace::Tracer> Log;
};

class Service final : public Sync, public std::enable_shared_from_this<Service> {
 public:
  // Refuses a configuration without its runtime, data folder, busy-path registry, settings feed,
  // authentication, account feed, event sources, application factory or log.
  static Result<std::shared_ptr<Service>> New(Config cfg);
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Error Start() override;
  Error Stop() override;
  Error StartIfNotDisabled() override;
  Error Deactivate() override;
  Error Suspend() override;
  Error Trigger(const concurrent::Context& ctx, const LineCallback& line) override;
  void ConfirmMassDeletion() override;

  Error Setup(const localpath::LPath& root, const std::vector<std::string>& selective) override;
  Error SetupWithNonExistingRoot(const localpath::LPath& root) override;
  Result<localpath::LPath> SyncRoot() override;
  Error Move(const localpath::LPath& newRoot) override;

  status::Sync Status() override;
  Error StreamSyncState(const concurrent::Context& ctx, int64_t streamID, const SyncStateSender& send) override;
  Result<api::NodeStatus> QueryPathSyncStatus(const localpath::LPath& path, bool isFolder) override;
  Result<std::shared_ptr<workingtree::WorkingTree>> WorkingTree() override;
  bool HasErrors() override;
  bool IsRestarting() override;
  std::vector<qerror::SyncNonBlockingError> GetSyncError() override;
  Result<api::ResolveSyncErrorResponse> ResolveSyncError(const concurrent::Context& ctx,
                                                         const api::ResolveSyncErrorRequest& r) override;

  Result<std::vector<std::string>> GetLog(int count) override;
  Error WatchLog(const concurrent::Context& ctx, const LineCallback& line) override;
  Error GetChangeListSync(int count, int64_t startUnixMs, const ChangeItemCallback& item) override;
  Error StreamSyncChangeList(const concurrent::Context& ctx, const ChangeItemCallback& item) override;

  Error FindChecksums(const std::set<std::string>& wanted, const ChecksumVisitor& visit) override;
  Error SyncDumpTrees(const localpath::LPath& folder) override;

  Error SetSyncSelective(const std::vector<std::string>& excluded) override;
  Result<std::vector<std::string>> GetSyncSelective() override;
  Error SyncLocalSelectiveMetadata(bool includeSizes, const SelectiveEntryCallback& entry) override;

  Error SetSyncDebugUploadFlags(settings::DebugUploadFlags flags) override;

  bool Enabled() override;
  bool Triggered() override;
  bool Paused() override;
  bool LoggedOut() override;

  // The recorded critical error (none when sync is healthy).
  Error CriticalError();
  // An application runs its loop.
  bool Running();

 private:
  struct Stream;
  // What the last triggered round of an application built for that round alone left: the status
  // shows it while no application is kept. Gone with the next application or a stop.
  struct LastRound {
    Error blocking;
    Error unhandled;
    std::vector<qerror::SyncNonBlockingError> errors;
    sync::Status status;
  };
  explicit Service(Config cfg);

  // Life cycle (service.cpp).
  // The service lock, once no triggered round is under way: what touches the application waits
  // for the round; only the error predicates and the working tree do not.
  std::unique_lock<std::mutex> lockBetweenRounds();
  Error startLocked();
  Error startSyncApp(sync::app::App& a);
  // What a triggered round leaves behind, under the lock.
  Error finishRound(const std::shared_ptr<sync::app::App>& a, bool forThisRound, const Error& err);
  void setCriticalError(const Error& err);
  // Notes whether the round that ended with err (none: it succeeded) waits for a confirmation.
  void noteMassDeletion(const Error& err);
  // Hands a confirmation to the application that runs the next round.
  void handConfirmation(sync::app::App& a);
  // Keeps the confirmation that a stopped or finished application did not use.
  void takeBackConfirmation(sync::app::App& a);
  void onCritical(const Error& err);
  void pokeRootCheck();
  void watchDeletedRoot(const localpath::LPath& root);
  void rootExistsChanged(const localpath::LPath& root, bool exists);
  void addOnError(std::function<void()> fn);
  void runOnError();
  // Stops and drops the application; the next one built forgets the root's synced state.
  void restartAsMerge();
  void setApp(std::shared_ptr<sync::app::App> a);
  void dropApp();
  void setLastRound(std::optional<LastRound> round);
  std::optional<LastRound> lastRound();
  bool rootDeleted();
  bool invalidFileSystem();
  std::shared_ptr<sync::app::App> currentApp();

  // Set-up (setup.cpp).
  Result<localpath::LPath> loadSyncRoot();
  localpath::LPath ensureCaseForSyncRoot(const localpath::LPath& root, bool rewrite);
  std::pair<localpath::LPath, Error> syncIsSetup();
  Result<localpath::LPath> isSetup();
  std::pair<localpath::LPath, Error> syncRoot();
  Error syncLocationIsSane(const localpath::LPath& path);
  // Refuses a root that is the daemon's data folder, lies inside it or holds it: sync would scan
  // and upload its own database while writing it.
  Error refuseDataFolder(const localpath::LPath& root);
  Result<std::shared_ptr<sync::app::App>> setupSyncApp(const localpath::LPath& root, const std::vector<std::string>& excluded);
  Result<std::shared_ptr<sync::app::App>> createSyncApp();
  Error writeRootFile(const localpath::LPath& root);

  // Status (status.cpp).
  sync::Status syncAppStatus(const std::shared_ptr<sync::app::App>& a);

  // Move (move.cpp).
  Error syncMoveSanity(const localpath::LPath& target);
  Error considerSyncDestinationEmpty(const localpath::LPath& target);
  sync::app::CopyFunction copier();
  void replaceWorkingTree(const localpath::LPath& root);

  fsenv::Env& env() { return *cfg_.rt.env; }
  localpath::LPath rootFile() const { return cfg_.Appdata.Join("root"); }
  localpath::LPath selectiveFile() const { return cfg_.Appdata.Join("selective.dat"); }
  Error deactivate(bool keepSetup);

  std::mutex mu_;
  // A triggered round holds the application without the lock (under mu_).
  bool roundUnderWay_ = false;
  // The round under way: how to cancel it, and whether a stop came meanwhile (under mu_).
  struct Round {
    concurrent::CancelFunc cancel;
    bool stopped = false;
  };
  Round round_;
  std::condition_variable roundEnded_;
  const Config cfg_;
  std::shared_ptr<trace::Tracer> log_;
  // Read without the lock by Status and the predicates.
  std::shared_ptr<sync::app::App> app_;
  std::mutex errMu_;
  Error syncError_;
  // A mass-deletion stop waits for the user; confirmed, the next round goes ahead (under errMu_).
  bool massDeletionPending_ = false;
  bool massDeletionConfirmed_ = false;
  std::vector<std::function<void()>> onError_;
  std::vector<localpath::LPath> watchedRoots_;
  std::optional<LastRound> lastRound_;  // under errMu_
  std::shared_ptr<workingtree::WorkingTree> workingTree_;
  // The next application built drops the root's last-synced records first (under mu_).
  bool mergeNext_ = false;
  std::shared_ptr<pacer::Pacer> saveCachePacer_;
  std::atomic<int64_t> latestStream_{0};
  std::mutex appMu_;  // guards the app_ pointer for readers without the service lock
};

}  // namespace qorsa::syncapp

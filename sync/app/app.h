// The sync application of one sync root: it builds the engine on first use and, once started,
// drives it from one loop of tasks (a full-check round, then the realtime loop's passes on the
// runtime's clock, then the restart waits). Each round and each pass runs on the runtime's
// executor and hands its outcome back to the loop as a task; after a failure the loop decides
// whether sync stops for good (a blocking error) or restarts after a wait of 10, 20 or 30
// seconds. The application also runs triggered rounds, answers the sync service's status and
// configuration questions, and owns the root's diagnostic reports.
//
// The loop owns the runs, the event stores, the set-up of a triggered round and selective
// changes. The sync service calls the other operations under its own lock, and during a
// triggered round only the error predicates; the loop and the callers share only the atomic
// flags and the held errors, a snapshot replaced whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/concurrent/context.h"
#include "pkg/concurrent/go.h"
#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/report/trace/trace.h"
#include "pkg/runtime/runtime.h"
#include "sync/app/cloud.h"
#include "sync/app/context.h"
#include "sync/app/events.h"
#include "sync/app/report.h"
#include "sync/errors/errors.h"
#include "sync/sync.h"

namespace changelist {
class Item;
}
namespace qorsa::shared {
class SharedFolders;
}
namespace qorsa::changelist {
class CLDB;
}
namespace qorsa::download {
class ILoop;
}
namespace qorsa::localfiles {
class LocalFileDB;
}
namespace qorsa::qftp {
class Uploader;
}  // namespace qorsa::qftp
namespace qorsa::workingtree {
class WorkWatcherImpl;
}
namespace qorsa::loop {
class Loop;
}
namespace qorsa::sync::app {
class EventSources;
class Filter;
}  // namespace qorsa::sync::app

namespace qorsa::sync::app {

using localpath::LPath;
using relativepath::Path;

// The calls the application makes of its engine; sync::Sync is the real one (EngineOf).
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Error Start(const concurrent::Context& ctx) = 0;
  // The realtime loop, one pass per Tick; see sync::Sync.
  virtual void BeginRealtime(const concurrent::Context& ctx) = 0;
  virtual std::optional<Error> Tick() = 0;
  virtual void Stop() = 0;
  virtual sync::Status Status() = 0;
  virtual void MoveLocalRoot(const LPath& root, std::shared_ptr<workingtree::WorkingTree> tree) = 0;
  // The next round carries out a plan that the mass-deletion stop holds back.
  virtual void ConfirmMassDeletion() = 0;
  // Takes away a confirmation that no round has used; whether there was one.
  virtual bool TakeBackConfirmation() = 0;
};
using EngineFactory = std::function<Result<std::unique_ptr<Engine>>(sync::Config)>;
// The engine of the sync package.
Result<std::unique_ptr<Engine>> EngineOf(sync::Config config);

// The nine characters a conflicted copy's name may not take from the account holder's name
// become "_".
std::string SanitiseRealName(std::string_view name);

struct Dependencies {
  // The disk, the clock of every wait and the executor of the loop and triggered-round tasks.
  runtime::Runtime rt;
  LPath localRoot;
  // The sync data folder ("root", "database", "selective.dat", the dumps).
  LPath appdata;
  std::string userFullName;
  DebugUploadFlags debugMetadataUpload = DebugUploadFlags::Off;

  std::shared_ptr<db::DB> database;
  std::shared_ptr<source::Root> sources;
  std::shared_ptr<perform::Performer> performer;
  std::shared_ptr<syncerrors::ErrorStore> errorStore;
  std::shared_ptr<workingtree::WorkingTree> workingTree;
  // The busy-path registry: the moved root's working tree comes from it, and the old one, or the
  // reset one, leaves it. May be absent: the working tree then stays as it is.
  std::shared_ptr<workingtree::WorkWatcherImpl> workWatcher;
  std::shared_ptr<sync::app::Filter> filter;
  std::shared_ptr<sync::app::LocalEventProvider> localEvents;
  std::shared_ptr<sync::app::RemoteEventProvider> remoteEvents;
  // Told of accepted remote events; may be absent.
  std::shared_ptr<shared::SharedFolders> sharedFolders;
  std::shared_ptr<Checksummer> checksummer;
  observe::Observer* observer = nullptr;
  // The account's user name as the cloud client knows it now.
  std::function<std::string()> username;
  // The process's reports, shared by its applications.
  std::shared_ptr<Reports> reports;
  // Where the faults of the loop and triggered-round tasks go.
  std::shared_ptr<crash::CrashReporter> crash;
  // EngineOf in the daemon.
  EngineFactory newEngine;
  // The application's lines, and the engine's.
  std::shared_ptr<trace::Tracer> log;
  std::shared_ptr<trace::Tracer> engineLog;

  // The change-log database of the data folder, for the log reads and a triggered round's
  // lines; without it the reads fail and the round streams nothing.
  std::shared_ptr<changelist::CLDB> changeLog;
  // Told when the root has moved, for the parts that follow it (the download staging folder,
  // the local-file index); may be absent.
  std::function<Error(const LPath& oldRoot, const LPath& newRoot)> rootMoved;
  // Parts built for the application that nothing above holds; released after everything
  // above, last first.
  std::vector<std::shared_ptr<void>> owned;
};

// The construction record the sync service fills for one root; New(Config, Process) assembles
// the database, sources, filter, performer and the rest from it.
struct Config {
  // Installed as the selective-sync list; empty keeps what "selective.dat" holds.
  std::vector<std::string> SelectivelyIgnoredPaths;
  LPath LocalRoot;
  LPath Appdata;
  DebugUploadFlags DebugMetadataUpload = DebugUploadFlags::Off;
  std::shared_ptr<trace::Tracer> EventTracer;
  std::shared_ptr<trace::Tracer> SourceTracer;
  std::shared_ptr<sync::app::RemoteEventProvider> RemoteEventProvider;
  std::shared_ptr<sync::app::LocalEventProvider> LocalEventProvider;
  observe::Observer* Observer = nullptr;
  CloudClients Api;
  localfiles::LocalFileDB* LocalFileDB = nullptr;
  download::ILoop* Downloader = nullptr;
  std::shared_ptr<qftp::Uploader> Uploader;
  std::string UserFullName;
  std::shared_ptr<workingtree::WorkWatcherImpl> WorkWatcher;
  LPath SharedFolderIconPath;
  LPath SyncFolderIconPath;
};

// What an application takes from the process besides its record.
struct Process {
  runtime::Runtime rt;
  // The process's reports, shared by its applications in turn, so that a failure is sent once
  // however many applications meet it.
  std::shared_ptr<Reports> reports;
  // The process's crash-report hub; each application reports through a clone of its own tagged
  // "component" = "sync".
  std::shared_ptr<crash::Hub> crashHub;
  // The application's lines.
  std::shared_ptr<trace::Tracer> log;
  // EngineOf in the daemon.
  EngineFactory newEngine;
};

// What Config answers: the application's settings now.
struct AppConfig {
  LPath LocalRoot;
  LPath Appdata;
  std::string UserFullName;
  DebugUploadFlags DebugMetadataUpload = DebugUploadFlags::Off;
};

using ErrorCallback = std::function<void(const Error&)>;
// One line of the sync log or of a triggered round; an error ends the follow.
using LineCallback = std::function<Error(const std::string& line)>;
using ItemCallback = std::function<Error(const ::changelist::Item& item)>;

// What a tree copy gives back: its error, and how to remove what it made (given the error that
// calls for it).
struct Copied {
  Error err;
  std::function<Error(const Error& cause)> rollback;
  // What the copy leaves out on purpose (by its path below the root); it goes with the old root.
  std::function<bool(const Path& path)> skipped;
};
// Copies the whole tree of the old root to the new one.
using CopyFunction = std::function<Copied(const LPath& from, const LPath& to)>;
using ChecksumCallback = std::function<void(const std::string& checksum, const LPath& path, const LPath& root)>;

// The waits before a restart.
inline constexpr std::chrono::seconds kRestartAfterError{30};
inline constexpr std::chrono::seconds kRestartAfterMissingEvents{20};
inline constexpr std::chrono::seconds kRestartAfterUncertainDiff{10};

// A move by copy that is done, while the old root still holds what the copy does not hold (written
// or changed there while it ran): each such path is named, so nothing is lost unseen.
class KeptInOldRootError final : public errors::Node {
 public:
  KeptInOldRootError(LPath newRoot, LPath oldRoot, std::vector<LPath> kept)
      : NewRoot(std::move(newRoot)), OldRoot(std::move(oldRoot)), Kept(std::move(kept)) {}
  LPath NewRoot, OldRoot;
  std::vector<LPath> Kept;
  std::string Message() const override;
};
const KeptInOldRootError* IsKeptInOldRoot(const Error& err);

class App {
 public:
  // Refuses dependencies without their runtime, database, sources, performer, error store,
  // filter, event providers, user name, reports, crash reporter, engine factory or logs. Writes
  // the root file into the data folder.
  static Result<std::unique_ptr<App>> New(Dependencies deps);
  // Assembles every part of the application for the record's root; the first failure is
  // returned. A part missing from the record or the process is named.
  static Result<std::unique_ptr<App>> New(app::Config config, Process process);
  // Stops the loop and waits for every task of the application.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the loop task. A held blocking error is returned unless force is set; onCritical is
  // told of a blocking error that ends the loop.
  Error Start(ErrorCallback onCritical, bool force);
  // Cancels the round or realtime loop and returns once the loop task has ended.
  Error Stop();
  Error Pause();
  Error Resume();
  void SetPaused(bool paused) { paused_ = paused; }
  // One full-check round on request, without the realtime loop or restarts; each change the
  // round records goes to line as it happens (line may be empty). The round ends, cancelled, once
  // ctx is done. It is set up on the loop and runs on the executor; only the caller waits.
  Error TriggerSync(const concurrent::Context& ctx, const LineCallback& line = {});
  // The next round, triggered or the first of a started loop, carries out the deletions the
  // mass-deletion stop holds back.
  void ConfirmMassDeletion() { confirmDeletions_ = true; }
  // After Stop or a triggered round: a confirmation that no round used, taken away so that it
  // outlives this application; whether there was one.
  bool TakeBackConfirmation();
  // Drops the engine and event sources; without keepConfig also the sync data folder.
  Error Reset(bool keepConfig);

  sync::Status Status();
  // The settings, with the held blocking error, or "Sync not started" when neither started nor
  // paused.
  std::pair<AppConfig, Error> Config();
  bool IsRunning() const { return running_; }
  bool IsRestarting();
  // The error of the last failed round, held until a round completes.
  Error UnhandledError();
  bool HasErrors();
  bool HasBlockingError(syncerrors::SyncFileErrorCode code);
  void SetRealName(std::string_view name);

  Error SyncDumpTrees(const LPath& folder);

  // The change log of the root.
  std::vector<std::string> GetSyncLog(int count);
  // Follows the log until line fails or ctx is done.
  Error WatchSyncLog(const concurrent::Context& ctx, const LineCallback& line);
  // At most count items from startUnixMs back (0: now), repeats folded.
  Error GetChangeListSync(int count, int64_t startUnixMs, const ItemCallback& item);
  // Follows new transfers, renames and deletions until item fails or ctx is done.
  Error StreamSyncChangeList(const concurrent::Context& ctx, const ItemCallback& item);
  bool IsPathInDB(const LPath& path, bool isFolder);
  // Drops the root's last-synced records while stopped: the next round merges both sides and
  // deletes nothing.
  Error ForgetSyncedState();
  // The root's non-blocking errors.
  const std::shared_ptr<syncerrors::ErrorStore>& Errors() const { return d_.errorStore; }
  Error FindChecksums(std::set<std::string> checksums, const ChecksumCallback& callback);

  // Replaces the selective-sync list, on the loop; the next full-check round applies it.
  Error SetSelective(const std::vector<std::string>& paths);
  std::vector<Path> GetSelective();

  // Moves the root of a stopped application to newRoot: by rename, else by copy; the moved tree
  // must equal the old one. On success the application is configured for the new root and its
  // local events are watched there; on failure files and configuration stay together. A copy
  // that left entries in the old root is a success that ends with a KeptInOldRootError.
  Error MoveLocalRoot(const LPath& newRoot, const CopyFunction& copy);
  // The same for an application that has never started; the new root is watched from its first
  // start.
  Error MoveNotStarted(const LPath& newRoot, const CopyFunction& copy);

  void SetDebugMetadataUploadFlags(DebugUploadFlags flag);
  std::vector<syncerrors::Record> GetSyncErrors();

  // Decides after a failed round: true when err blocks sync (held as the critical error), false
  // when the application restarts (err held as the unhandled error, and maybe reported).
  bool reportErrorAndAbort(const Error& err);

 private:
  struct Run;
  struct Moved;
  explicit App(Dependencies deps);
  Error move(const LPath& newRoot, const CopyFunction& copy, bool started);
  // stayedMoved: the check failed and the files could not go back.
  Result<Moved> moveFiles(const LPath& oldRoot, const LPath& newRoot, const CopyFunction& copy, bool* stayedMoved);
  // Puts moved files back where the configuration says they are; false when that failed.
  bool undoFiles(Moved& moved, const LPath& oldRoot, const LPath& newRoot, const Error& cause);
  Error moveDatabase(const LPath& oldRoot, const LPath& newRoot);
  // Removes from the old root what the copy holds and what it left out on purpose; what is left,
  // every file (and empty folder) by its path.
  std::vector<LPath> removeCopiedOriginals(const Moved& moved, const LPath& oldRoot, const LPath& newRoot);
  Error prepareSyncStart();
  // A triggered round's steps on the loop: what comes before the round, then the round posted
  // to the executor; done hears how it ended, once its outcome is back on the loop.
  struct Follow;
  Error beginTriggered(const concurrent::Context& ctx, const LineCallback& line, std::shared_ptr<Follow>& follow);
  Error postTriggered(const concurrent::Context& ctx, const std::shared_ptr<std::promise<Error>>& done);
  sync::Config makeSyncConfig();
  Error restartLocalEventProvider(std::string_view reason);
  // The tasks of a started run, each on the root's loop.
  void startRound(const std::shared_ptr<Run>& r);
  void startPass(const std::shared_ptr<Run>& r);
  void armTick(const std::shared_ptr<Run>& r);
  void onTick(const std::shared_ptr<Run>& r);
  // A pass at the time the first side holding events will have settled, unless one runs then.
  void armSettle(const std::shared_ptr<Run>& r);
  void onSettled(const std::shared_ptr<Run>& r);
  // A pass now, or, while one runs, right after it.
  void passWhenFree(const std::shared_ptr<Run>& r);
  void stopRun(const std::shared_ptr<Run>& r);
  // Runs work on the executor and then, on r's loop, what follows from its error; a work that
  // throws ends the run, reported and held.
  void offLoop(const std::shared_ptr<Run>& r, std::function<Error()> work, std::function<void(const Error&)> then);
  // What follows a round or the realtime loop that ended with err: a wait before the next
  // round, the next round at once (no wait) or, without an error, the end of the run.
  std::pair<std::chrono::seconds, Error> afterFailure(const Error& err, std::string_view label);
  std::pair<std::chrono::seconds, Error> afterRealtime(const Error& err);
  void next(const std::shared_ptr<Run>& r, std::chrono::seconds delay, const Error& err);
  // Ends the run; told: the holder of onCritical hears of a held blocking error.
  void finish(Run& r, bool told);
  void clearStores();
  void clearUnhandled();
  db::Root rootKey();
  Error criticalError();
  std::string username();
  // Opens the change log when it was closed; an error without one.
  Error openChangeLog();
  // Hands each change the log records to line, from a task of its own, until endFollow or the end
  // of round; returns once the follow is watching.
  std::shared_ptr<Follow> followLines(const concurrent::Context& round, const LineCallback& line);
  // Waits until what was recorded so far has reached the follow, then ends it.
  void endFollow(const std::shared_ptr<Follow>& follow);

  Dependencies d_;
  std::shared_ptr<trace::Tracer> log_;
  // The root's loop, served on the runtime's executor: the runs and the event stores live on it.
  std::shared_ptr<loop::Loop> loop_;
  std::atomic<bool> paused_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> confirmDeletions_{false};
  // Cancelled when the application goes; every run's context derives from it.
  std::pair<concurrent::Context, concurrent::CancelFunc> life_;
  // The run that Start began; Start and Stop are the service's calls, one at a time.
  std::shared_ptr<Run> run_;
  std::shared_ptr<Reports> reports_;
  std::shared_ptr<app::Context> context_;
  std::shared_ptr<sync::app::EventSources> eventSource_;
  std::unique_ptr<Engine> engine_;

  // The blocking error that stopped sync, the error of the last failed round, and who hears of
  // a blocking error.
  struct Held {
    Error critical;
    Error unhandled;
    ErrorCallback onCritical;
  };
  std::atomic<std::shared_ptr<const Held>> held_{std::make_shared<const Held>()};
  std::shared_ptr<const Held> held() const { return held_.load(); }
  // Applies change to the held errors; changes from several tasks never overwrite each other.
  void hold(const std::function<void(Held&)>& change);
};

}  // namespace qorsa::sync::app

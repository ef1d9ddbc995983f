// The sync engine of one sync root: the full-check round (load the last-synced, remote and local
// trees, diff both sides against the last-synced one, plan, perform) and the performing of a plan
// in batches, which keeps the sync database in step with every action carried out.
//
// The engine owns no long-lived task. A round runs on the caller's task; the batches of
// transfers and folder creations run one short task per action on the runtime's executor, under
// a slot limit per kind; every result, error classification and database write stays on the
// caller's task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/concurrent/context.h"
#include "pkg/concurrent/go.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/measure/measure.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/proto/status/status.pb.h"
#include "pkg/report/trace/trace.h"
#include "pkg/runtime/runtime.h"
#include "sync/db/db.h"
#include "sync/errors/errors.h"
#include "sync/model/action.h"
#include "sync/model/diff.h"
#include "sync/perform/performer.h"
#include "sync/source/source.h"

namespace qorsa::observe {
class Observer;
class TransferGroup;
}  // namespace qorsa::observe
namespace qorsa::workingtree {
class WorkingTree;
}

namespace qorsa::sync {

using localpath::LPath;
using relativepath::Path;
using SyncState = ::status::SyncState;

// Compared by identity of the root cause.
const Error& ErrBeingHandled();       // "Error is being handled elsewhere"
const Error& ErrNoEvents();           // "NoEvents"
const Error& ErrMinimalDiffRound2();  // "MinimalDiff round 2 required more metadata... do full restart"
const Error& ErrMissingEvents();      // "Missing events. Restart sync please"
// A plan that stopped before its end without a failure of its own (remote folders the account
// may not create now): the round is not complete and must not read as up to date.
const Error& ErrPlanIncomplete();
// The realtime loop has run for an hour: a full check is due, to catch what events missed.
const Error& ErrFullCheckDue();  // "full check due"

inline const Error& ErrActionCancelled() { return perform::ErrActionCancelled(); }

// A local file's checksum as the context computes it.
struct Checksummed {
  std::string Checksum;
  std::int64_t Size = 0;
};

// What the sync application gives the engine: local checksums and the reported state.
class Context {
 public:
  virtual ~Context() = default;
  virtual Result<Checksummed> Checksum(const LPath& path) = 0;
  virtual SyncState State() = 0;
  virtual void UpdateState(SyncState state) = 0;
};

// The time of a side's newest event in Unix nanoseconds; it changes whenever an event arrives.
using EventIndex = std::int64_t;

// One side's changed paths, filled by other tasks and drained by the realtime loop.
class EventSource {
 public:
  virtual ~EventSource() = default;
  // What makes the side unusable (root deleted, events lost), or none.
  virtual qorsa::Error Error() = 0;
  // The changed folders once no event has arrived for settle, each once, and the index at that
  // moment; nothing while the side is empty or not settled. What is handed out is removed.
  virtual std::pair<std::vector<Path>, EventIndex> GetEvents(std::chrono::nanoseconds settle) = 0;
  virtual EventIndex Index() = 0;
};

// The local and remote event sources of the realtime loop.
class EventSourceFactory {
 public:
  virtual ~EventSourceFactory() = default;
  virtual std::shared_ptr<EventSource> Local() = 0;
  virtual std::shared_ptr<EventSource> Remote() = 0;
};

// One side's trees of a realtime diff: Initial before it was widened by subtrees, Final as
// diffed.
struct TreePair {
  model::Tree Initial;
  model::Tree Final;
};

// Left is the stored state, Right the local or remote one.
struct RealtimeTreeDump {
  TreePair Left;
  TreePair Right;
  // Writes "left.initial.tree", "left.final.tree", "right.initial.tree" and "right.final.tree"
  // into folder; write errors are ignored, the dump only helps to explain a pass.
  void Dump(fsenv::Env& env, const LPath& folder) const;
};

// What GetDiffForEvents found: events tells whether the side had settled events at all.
struct EventsDiff {
  std::optional<model::TreeDiff> diff;
  RealtimeTreeDump dump;
  Error err;
  bool events = false;
  // The settled folders the diff was made of.
  std::vector<Path> paths;
};

// Folder records by path, as a subtree walk reads them.
using FolderMap = std::map<Path, model::FolderRef>;

// Whether every folder of the tree at dst equals the folder at the same place below src in
// srcTree. Folders only below src are not looked for. The error is always empty.
std::pair<bool, Error> CompareTrees(const model::Context& dctx, const Path& src, const Path& dst,
                                    const FolderMap& dstTree, const FolderMap& srcTree, trace::Tracer& log);

// The period of the realtime loop's passes; a side that settles between two ticks has a pass of
// its own then.
inline constexpr std::chrono::milliseconds kRealtimeTick{500};
// How long a side's events must have been quiet before a pass takes them.
inline constexpr std::chrono::seconds kSettle{2};

// The bytes to keep free on a disk beyond what a batch of downloads needs (200 MiB).
inline constexpr std::int64_t kFreeSpaceReserve = 209715200;

struct Config {
  std::shared_ptr<syncerrors::ErrorStore> ErrorStore;
  remotepath::RPath Remote{remotepath::Sync, ""};
  LPath Local;
  std::shared_ptr<db::DB> Database;
  std::shared_ptr<perform::Performer> Performer;
  std::shared_ptr<source::Root> Sources;
  std::shared_ptr<sync::Context> Context;
  std::string Username;
  std::string Realname;
  LPath DumpTreeLocation;
  std::function<bool()> RootDeletedFunc;
  observe::Observer* Observer = nullptr;
  std::shared_ptr<workingtree::WorkingTree> WorkingTree;
  std::shared_ptr<sync::EventSourceFactory> EventSourceFactory;
  // Disk (dump files), clock (times, conflict-copy dates) and the tasks of action batches.
  runtime::Runtime rt;
  // Whether this process may write into a local folder (access(2) in the daemon); required: a
  // download refused by a folder's permissions stops sync only when the folder says so.
  std::function<bool(const LPath&)> CanWriteFolder;
  // The engine's progress lines; the process log when absent.
  std::shared_ptr<trace::Tracer> Log;
};

// The engine's status record. Save gives its JSON text; Load reads such text back.
struct Status {
  bool Paused = false;
  measure::Count LocalCount;
  measure::Count TotalCount;
  std::chrono::system_clock::time_point LastUpdated;
  sync::SyncState SyncState = ::status::Idle;

  std::string Save() const;
  Error Load(std::string_view text);
};

class Sync {
 public:
  // Refuses a configuration without its database, sources, performer, context, error store,
  // working tree, clock, file system or executor. Reads the stored tree once for its count.
  static Result<std::unique_ptr<Sync>> New(Config config);
  ~Sync();
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  // One full-check round.
  Error Start(const concurrent::Context& ctx);
  // The realtime loop that follows a successful round, one pass per tick of kRealtimeTick and
  // one when a side has settled between two ticks; the caller owns the timing. BeginRealtime starts the loop under ctx; each Tick runs one pass and
  // answers nothing while the loop goes on, else how it ended: ErrActionCancelled once ctx is
  // cancelled or Stop was called, a failed pass's error (ErrFullCheckDue beneath it when the
  // other side changed under a planned action), or ErrFullCheckDue once an hour has passed.
  // The calls follow one another; none overlaps another.
  void BeginRealtime(const concurrent::Context& ctx);
  std::optional<Error> Tick();
  // One realtime pass over both sides' settled events.
  Error ProcessEvents(const concurrent::Context& ctx, std::chrono::nanoseconds settle);
  // One side's settled events as a diff of the stored (left) and current (right) state. Events
  // that arrive while the diff is built make it start again with the old and new paths.
  EventsDiff GetDiffForEvents(const concurrent::Context& ctx, std::shared_ptr<model::Context> dctx,
                              std::chrono::nanoseconds settle, EventSource& events, source::Source& left,
                              source::Source& right);
  // Completes and performs one side's actions batch by batch.
  Error ProcessLocalActions(const concurrent::Context& ctx, std::shared_ptr<model::Context> dctx,
                            const model::ActionSlice& actions);
  Error ProcessRemoteActions(const concurrent::Context& ctx, std::shared_ptr<model::Context> dctx,
                             const model::ActionSlice& actions);
  // The actions that replace one needing metadata, and whether they could be found.
  std::pair<model::ActionSlice, bool> GetMetatadataForAction(model::Context& dctx, const model::Action& action);
  Result<FolderMap> GetRemoteTree(const Path& path);
  Result<FolderMap> GetTree(const Path& path, source::Source& from);
  // A fresh diff context: the comparison, conflict-copy name and date of this engine, with a
  // checksum callback over the sync root that caches what it computed.
  std::shared_ptr<model::Context> NewDiffContext();
  // Cancels the running round, stops the performer and waits until no round runs.
  void Stop();
  sync::Status Status();
  std::pair<measure::Count, measure::Count> Counts();
  // From now on the root, and the database's root key, is path.
  void MoveLocalRoot(const LPath& path, std::shared_ptr<workingtree::WorkingTree> tree);
  // Carries out an ordered plan; see plan.cpp. Hand the plan over (std::move) where it is not
  // needed after: each part is given up once performed.
  Error PerformActions(const concurrent::Context& ctx, model::ActionSlice actions);
  // Lets the next round carry out a plan that the mass-deletion guard stops; only that round.
  // A round cut short before it reached the guard leaves the confirmation for the next one.
  void ConfirmMassDeletion();
  // The confirmation no round has used yet, taken away from this engine: whether there was one.
  bool TakeBackConfirmation();

  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    log_->Printf(f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Println(const Args&... args) {
    log_->Println(args...);
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    log_->Printf(f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Errorln(const Args&... args) {
    log_->Println(args...);
  }

 private:
  friend class Plan;
  explicit Sync(Config config);
  // The stored tree that New read, that an up-to-date round read and left as it was, or that a
  // round that acted read again at its end, kept for the next round while the database has not changed since (its stamp) and the source is
  // the same: the round then does not read it again.
  struct Preloaded {
    source::TreeResult stored;
    const source::Source* from = nullptr;
    std::uint64_t stamp = 0;
  };
  // deletionConfirmed: the user confirmed a mass deletion for this round. decided is set once
  // the round knows whether it deletes more than the guard lets through.
  Error roundBody(const concurrent::Context& ctx, std::optional<Preloaded> preloaded, bool deletionConfirmed,
                  bool& decided);
  // Ends the realtime loop with err.
  Error endRealtime(Error err);
  EventsDiff getDiffForPaths(std::shared_ptr<model::Context> dctx, const std::vector<Path>& paths,
                             source::Source& left, source::Source& right);
  Error processActions(const concurrent::Context& ctx, std::shared_ptr<model::Context> dctx,
                       const model::ActionSlice& actions, bool local);
  Error ensureMetadata(model::Context& dctx, model::ActionSlice& batch, bool local);
  Error guardEventDeletions(const model::ActionSlice& actions, const model::Tree& storedPart);
  Error confirmOtherSide(model::Context& dctx, const model::ActionSlice& batch, bool local);
  Error performCompletion(const concurrent::Context& ctx);
  // Each folder's name clashes as its error; whether there were any.
  bool ReportNameClashes(const model::Tree& local, const model::Tree& remote);
  void refreshLocalCount();
  // Reads the stored tree for its count and keeps it for the next round (see Preloaded).
  Error countStoredAndKeep();
  Result<int> recordFinishedTransfers(const model::Tree& stored, const model::Tree& remote, const model::Tree& local);
  db::Root rootKey();
  std::shared_ptr<workingtree::WorkingTree> workingTree();
  LPath localRoot();

  Config cfg_;
  std::shared_ptr<trace::Tracer> log_;
  concurrent::WaitGroup wait_;

  // What other tasks read or call while a round or pass runs: each is replaced whole, never
  // changed in place. Only the running round or pass writes the counts, one at a time.
  // Cancels the running round or realtime loop.
  std::atomic<std::shared_ptr<const concurrent::CancelFunc>> cancelContexts_;
  void setCancel(concurrent::CancelFunc cancel);
  // The root and its working tree, which MoveLocalRoot changes.
  struct RootAt {
    LPath local;
    std::shared_ptr<workingtree::WorkingTree> tree;
  };
  std::atomic<std::shared_ptr<const RootAt>> root_;
  struct Counted {
    measure::Count local;
    measure::Count remote;
    std::chrono::system_clock::time_point lastCompleted{};
  };
  std::atomic<std::shared_ptr<const Counted>> counted_{std::make_shared<const Counted>()};
  void setCounts(const std::function<void(Counted&)>& change);
  measure::Count localCount() const { return counted_.load()->local; }

  // The realtime loop's context and start; touched by BeginRealtime and Tick only.
  std::optional<std::pair<concurrent::Context, concurrent::CancelFunc>> realtime_;
  concurrent::Time realtimeStarted_{};

  // The transfer groups of the outermost plan that runs; touched on the plan's task only.
  std::shared_ptr<observe::TransferGroup> up_, down_;

  std::atomic<bool> massDeletionConfirmed_{false};

  // The stored tree kept for the next round (Preloaded above).
  std::optional<Preloaded> takePreloaded();
  void keepStored(Preloaded p);
  void dropStored();
  std::atomic<std::shared_ptr<Preloaded>> preloaded_;

  // The dumps of the round's trees, written only when their text changed.
  fsutil::ChangedContentWriter dumps_;
  // The stored tree's digest and the database state and source it was read at; touched by the
  // round only.
  std::pair<std::string, std::string> storedDigest_;
  std::string storedVersion(const model::Tree& tree, std::optional<std::uint64_t> at, const void* from);
};

// The one-action plan that ends every successful round.
model::ActionSlice SyncCompletePlan();

// An error that is, or wraps, a cancelled context or a call cancelled by the service becomes
// ErrActionCancelled; any other passes unchanged.
Error UnwrapCancelError(const Error& err);

}  // namespace qorsa::sync

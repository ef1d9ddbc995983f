// A sync root in memory for tests and benchmarks of the engine: the local disk and the account
// as two trees whose files carry their content as a checksum, the real sync database held in the
// memory disk, tree sources over the three, and a performer that applies each action to the
// two trees with the rules of the reference performer (refusing, as the real one does, an action
// that still needs metadata). Failures can be injected per path and
// action type; the performer counts the actions in flight per type and can hold them until a
// test lets them go.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/executors.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/report/observe/observe.h"
#include "pkg/report/trace/trace.h"
#include "sync/db/db.h"
#include "sync/errors/errors.h"
#include "sync/model/modeltest/perform.h"
#include "sync/perform/performer.h"
#include "sync/source/source.h"
#include "sync/sync.h"

namespace qorsa::workingtree {
class WorkingTree;
}

namespace qorsa::synctest {

using model::ActionType;
using model::Tree;
using relativepath::Path;

inline Path P(const std::string& s) { return relativepath::FromText(s); }
// An action on a file of the given size, modified at the second, its content set as the world's
// files carry it.
model::Action FileAction(ActionType t, const std::string& parent, const std::string& name, std::int64_t size = 1,
                         std::int64_t second = 100);
model::Action FolderAction(ActionType t, const std::string& parent, const std::string& name);
// Entries (as modeltest::MakeTree takes them) of `root` files "/r<i>" and `inFolder` files
// "/d/f<i>", all of one size and time; for tests that delete some by name.
std::vector<std::string> NumberedFiles(int root, int inFolder);
// Removes the root files "/r0" up to "/r<n-1>" from the side.
void DropNumberedRootFiles(model::Tree& side, int n);
// How many of the actions have the type.
int CountOf(const std::vector<model::Action>& actions, ActionType t);
model::Action RenameAction(ActionType t, const std::string& from, const std::string& to);

// The two sides and the performer's own record of what both share, under one lock.
struct World {
  std::mutex mu;
  modeltest::World w;
};

// One side of the world as a tree source. before, when set, runs at the start of every listing
// and may fail it.
class TreeSource final : public source::Source {
 public:
  TreeSource(World& world, bool remote) : world_(world), remote_(remote) {}
  Result<model::FolderRef> Folder(const Path& path) override;
  Result<model::Tree> MinimalTree(const std::vector<Path>& paths) override;
  Result<std::vector<model::FolderRef>> SubTree(const Path& path) override;
  Result<source::TreeResult> Tree(const concurrent::Context& ctx) override;
  std::function<Error(const concurrent::Context&)> before;
  // When set, a listing comes with a file holding its dump text, as the real remote source's
  // does: written there through textEnv unless textMissing, which hands over the path alone.
  // Set before a round.
  fsenv::Env* textEnv = nullptr;
  localpath::LPath textFile;
  bool textMissing = false;
  // The path lists MinimalTree was asked for, in order.
  std::vector<std::vector<Path>> MinimalCalls();

 private:
  model::Tree& side();
  World& world_;
  bool remote_;
  std::mutex callsMu_;
  std::vector<std::vector<Path>> minimalCalls_;
};

// The last-synced tree as the sync database holds it.
class DbSource final : public source::Source {
 public:
  DbSource(std::shared_ptr<db::DB> database, db::Root root) : db_(std::move(database)), root_(std::move(root)) {}
  Result<model::FolderRef> Folder(const Path& path) override;
  Result<model::Tree> MinimalTree(const std::vector<Path>& paths) override;
  Result<std::vector<model::FolderRef>> SubTree(const Path& path) override;
  Result<source::TreeResult> Tree(const concurrent::Context& ctx) override;
  // How often the whole tree was read.
  int Loads() const { return loads_.load(); }

 private:
  std::shared_ptr<db::DB> db_;
  db::Root root_;
  std::atomic<int> loads_{0};
};

class FakeRoot final : public source::Root {
 public:
  FakeRoot(World& world, std::shared_ptr<db::DB> database, db::Root root)
      : database_(std::move(database), std::move(root)), local_(world, false), remote_(world, true) {}
  source::Cursor Cursor() override { return {}; }
  source::Source& Database() override { return database_; }
  source::Source& Local() override { return local_; }
  source::Source& Remote() override { return remote_; }
  TreeSource& LocalSide() { return local_; }
  TreeSource& RemoteSide() { return remote_; }
  DbSource& DatabaseSide() { return database_; }
  void SetLocalRoot(const localpath::LPath&) override {}
  void SetPathfilter(std::shared_ptr<pathfilter::Filter>) override {}

 private:
  DbSource database_;
  TreeSource local_;
  TreeSource remote_;
};

class FakePerformer final : public perform::Performer {
 public:
  explicit FakePerformer(World& world) : world_(world) {}

  Error Perform(const std::shared_ptr<observe::TransferGroup>& uploads,
                const std::shared_ptr<observe::TransferGroup>& downloads, model::Action& action) override;
  Result<std::int64_t> GetFreeSpaceForPath(const localpath::LPath& path) override;
  std::optional<perform::SharedFolder> HasSharedFolderParent(const Path& path) override;
  std::optional<perform::SharedFolder> IsSharedFolder(const Path& path) override;
  void StopEverything() override;
  void Reset() override;
  void SetLocalRoot(const localpath::LPath&) override {}

  // Every action of the type at the path (or moving from it) fails with err, without any effect.
  void Fail(ActionType type, const Path& path, Error err);
  void SetFreeSpace(std::int64_t bytes);
  void AddShared(const Path& path, std::string owner);
  // While held, every action waits in Perform until Release (or StopEverything).
  void Hold();
  void Release();
  // Waits until n actions of the type are held in Perform at once; false after the limit.
  bool WaitHeld(ActionType type, int n, std::chrono::milliseconds limit);

  int MaxInFlight(ActionType type);
  // The actions performed successfully, in the order they ended.
  std::vector<model::Action> Done();
  // The attempts, failed ones included.
  int Attempts(ActionType type);
  std::vector<std::string> Refusals();

  // The last-synced tree the rules of replacing and deleting look at.
  std::function<model::Tree()> synced;

 private:
  World& world_;
  std::mutex mu_;
  std::condition_variable released_;  // the held actions wait on it
  std::condition_variable counted_;   // WaitHeld waits on it
  bool hold_ = false;
  bool stopped_ = false;
  std::map<ActionType, int> inFlight_, maxInFlight_, attempts_;
  std::vector<std::tuple<ActionType, Path, Error>> failures_;
  std::vector<model::Action> done_;
  std::vector<std::string> refusals_;
  std::int64_t freeSpace_ = std::int64_t(1) << 40;
  std::vector<perform::SharedFolder> shared_;
};

// One side's event source. Added paths are handed out once no unsettled path is waiting; the
// index moves with every addition.
class FakeEvents final : public sync::EventSource {
 public:
  void Add(const std::vector<std::string>& paths);
  // Paths whose events have not settled yet: they hold every path back until Settle.
  void AddUnsettled(const std::vector<std::string>& paths);
  void Settle();
  void SetError(qorsa::Error err);
  // Runs after each GetEvents has handed paths out, outside the source's lock.
  std::function<void()> afterGetEvents;
  // How often GetEvents was asked; WaitPolls waits until it was asked n times, false after limit.
  int Polls();
  bool WaitPolls(int n, std::chrono::milliseconds limit);

  qorsa::Error Error() override;
  std::pair<std::vector<Path>, sync::EventIndex> GetEvents(std::chrono::nanoseconds settle) override;
  sync::EventIndex Index() override;

 private:
  std::mutex mu_;
  std::condition_variable polled_;
  int polls_ = 0;
  std::vector<Path> pending_;
  bool unsettled_ = false;
  sync::EventIndex index_ = 0;
  qorsa::Error err_;
};

class FakeEventFactory final : public sync::EventSourceFactory {
 public:
  std::shared_ptr<sync::EventSource> Local() override { return local; }
  std::shared_ptr<sync::EventSource> Remote() override { return remote; }
  const std::shared_ptr<FakeEvents> local = std::make_shared<FakeEvents>();
  const std::shared_ptr<FakeEvents> remote = std::make_shared<FakeEvents>();
};

// The application's context: checksums of the local side's files, and the states in order.
class FakeContext final : public sync::Context {
 public:
  FakeContext(World& world, localpath::LPath root) : world_(world), root_(std::move(root)) {}
  Result<sync::Checksummed> Checksum(const localpath::LPath& path) override;
  sync::SyncState State() override;
  void UpdateState(sync::SyncState state) override;
  std::vector<sync::SyncState> States();

 private:
  World& world_;
  localpath::LPath root_;
  std::mutex mu_;
  sync::SyncState state_ = ::status::Idle;
  std::vector<sync::SyncState> states_;
};

// Keeps every line, for tests that read the engine's log.
class LineLog final : public trace::Tracer {
 public:
  void ErrorLine(std::string line) override { Line(std::move(line)); }
  void Line(std::string line) override;
  std::vector<std::string> Lines();
  bool Has(std::string_view part);

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Everything an engine needs, over the world: memory (the database's store included), a fake
// clock and a pool of threads.
class Harness {
 public:
  Harness();
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Builds the engine; a second call builds a new one over the same world and database.
  void NewEngine();
  Error Round();
  // Both sides hold the same content, the database holds it too, and another round plans nothing.
  bool Converged(std::string* why);
  model::Tree Stored();

  // The sides, under the world's lock.
  template <class F>
  void Edit(F f) {
    std::lock_guard lock(world.mu);
    f(world.w.local, world.w.remote);
    modeltest::SetContent(world.w.local);
    modeltest::SetContent(world.w.remote);
    world.w.local.ReloadStats();
    world.w.remote.ReloadStats();
  }

  const localpath::LPath root = localpath::NewFromAbsolute("/home/u/Qorsa");
  const localpath::LPath data = localpath::NewFromAbsolute("/home/u/.qorsa/sync");
  memenv::MemEnv env;
  concurrent::FakeClock clock;
  iostats::IOStats stats{clock};
  concurrent::ThreadExecutor executor;
  // Where the engine runs the tasks of its batches: executor unless set before NewEngine.
  concurrent::Executor* tasks = nullptr;
  World world;
  std::shared_ptr<db::Database> database;
  std::shared_ptr<FakeRoot> sources;
  std::shared_ptr<FakePerformer> performer;
  std::shared_ptr<FakeContext> context;
  std::shared_ptr<syncerrors::ErrorStore> store;
  std::shared_ptr<FakeEventFactory> events = std::make_shared<FakeEventFactory>();
  std::shared_ptr<workingtree::WorkingTree> workingTree;
  std::shared_ptr<LineLog> log;
  std::unique_ptr<observe::Observer> observer;
  std::atomic<bool> rootDeleted{false};
  std::map<std::string, bool> writable;  // local folders this process may not write to: false
  std::unique_ptr<sync::Sync> engine;
};

}  // namespace qorsa::synctest

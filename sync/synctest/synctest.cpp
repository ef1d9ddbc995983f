/*
 * Builds a sync engine over two in-memory trees and lets a test steer and observe its rounds. The
 * sources hand out copies of those trees, the event fakes hand out changed paths, and the
 * performer applies actions back to the same trees, so a later listing shows their effect. The
 * last-synced state is read from the database, both by its own source and by the performer before
 * it replaces or deletes. One mutex guards the trees; the fakes' own mutexes guard their counters
 * and records, and none is held together with the world's.
 */
#include "sync/synctest/synctest.h"

#include <stdlib.h>

#include "pkg/report/workingtree/workingtree.h"
#include "sync/model/modeltest/modeltest.h"

namespace qorsa::synctest {

namespace {

// The caller gets a copy because it goes on using the folder after the world's lock is released.
Result<model::FolderRef> CopyFolder(const model::Tree& t, const Path& path) {
  auto f = t.Get(path);
  if (!f) return errors::Fail(f.error());
  return model::Copy(**f);
}

// Climbs from each path to the root, so "/a/b" asks for "/a/b", "/a" and "/". A folder the tree
// lacks is left out without an error, and its ancestors are still tried.
Result<model::Tree> Minimal(const model::Tree& t, const std::vector<Path>& paths) {
  model::Tree out;
  for (const Path& p : paths) {
    for (Path q = p;; q = q.DirOrRoot()) {
      if (!out.Contains(q)) {
        if (auto f = CopyFolder(t, q)) out.Add(*f);
      }
      // The test comes after the root was handled, so the root is part of the result whenever the
      // tree has it.
      if (q.String() == "/") break;
    }
  }
  return out;
}

// Scans the whole tree and keeps the path itself with everything under it. An unknown path gives
// an empty list, not an error.
std::vector<model::FolderRef> Below(const model::Tree& t, const Path& path) {
  std::vector<model::FolderRef> out;
  for (const auto& [p, f] : t.Folders()) {
    if (p.Equal(path) || path.IsParentOf(p)) out.push_back(model::Copy(*f));
  }
  return out;
}

}  // namespace

model::Action FileAction(ActionType t, const std::string& parent, const std::string& name, std::int64_t size,
                         std::int64_t second) {
  model::Action a;
  a.ActionType = t;
  a.Parent = P(parent);
  a.File = model::NewFile(name, model::Time::FromUnix(second), size);
  // The checksum depends on size and second alone, so two files with the same pair count as equal
  // in content whatever their names.
  a.File->SetChecksum(modeltest::ContentOf(size, second));
  return a;
}

model::Action FolderAction(ActionType t, const std::string& parent, const std::string& name) {
  model::Action a;
  a.ActionType = t;
  a.Parent = P(parent);
  a.FolderName = name;
  return a;
}

std::vector<std::string> NumberedFiles(int root, int inFolder) {
  // The folder entry comes first and is there even when inFolder is 0. With root 2 and inFolder 1
  // the list is "/d/", "/r0:1:10", "/r1:1:10", "/d/f0:1:10".
  std::vector<std::string> out{"/d/"};
  for (int i = 0; i < root; ++i) out.push_back("/r" + std::to_string(i) + ":1:10");
  for (int i = 0; i < inFolder; ++i) out.push_back("/d/f" + std::to_string(i) + ":1:10");
  return out;
}

// Needs a side that has its root folder. The statistics are not reloaded here; Harness::Edit does
// that after its callback.
void DropNumberedRootFiles(model::Tree& side, int n) {
  for (int i = 0; i < n; ++i) side.TryGet(P("/"))->RemoveFile("r" + std::to_string(i));
}

int CountOf(const std::vector<model::Action>& actions, ActionType t) {
  return static_cast<int>(
      std::count_if(actions.begin(), actions.end(), [&](const model::Action& a) { return a.ActionType == t; }));
}

model::Action RenameAction(ActionType t, const std::string& from, const std::string& to) {
  model::Action a;
  a.ActionType = t;
  a.Rename = {P(from), P(to)};
  // The action belongs to the folder it moves from: "/a/x" to "/b/x" has the parent "/a".
  a.Parent = P(from).DirOrRoot();
  return a;
}

// --- sources --------------------------------------------------------------------------------

model::Tree& TreeSource::side() { return remote_ ? world_.w.remote : world_.w.local; }

Result<model::FolderRef> TreeSource::Folder(const Path& path) {
  std::lock_guard lock(world_.mu);
  return CopyFolder(side(), path);
}

Result<model::Tree> TreeSource::MinimalTree(const std::vector<Path>& paths) {
  {
    // Recorded under a lock of its own that is released before the world's is taken, so reading
    // the calls never waits for a tree copy.
    std::lock_guard calls(callsMu_);
    minimalCalls_.push_back(paths);
  }
  std::lock_guard lock(world_.mu);
  return Minimal(side(), paths);
}

Result<std::vector<model::FolderRef>> TreeSource::SubTree(const Path& path) {
  std::lock_guard lock(world_.mu);
  return Below(side(), path);
}

std::vector<std::vector<Path>> TreeSource::MinimalCalls() {
  std::lock_guard lock(callsMu_);
  return minimalCalls_;
}

Result<source::TreeResult> TreeSource::Tree(const concurrent::Context& ctx) {
  // The hook runs before the world's lock is taken, so it may itself edit the trees; the listing
  // then shows its edits.
  if (before) {
    if (Error e = before(ctx)) return errors::Fail(e);
  }
  std::lock_guard lock(world_.mu);
  model::Tree copy = side().Copy();
  // Counted before the tree is moved into the result below.
  measure::Count count = copy.ReloadStats().Count();
  source::TreeResult r{std::move(copy), count, std::nullopt};
  if (textEnv) {
    if (!textMissing) {
      if (Error e = r.tree.Save(*textEnv, textFile)) return errors::Fail(e);
    }
    // The path is handed over even when textMissing kept the file from being written, which gives
    // the caller a name with no file behind it.
    r.textFile = textFile;
  }
  return r;
}

Result<model::FolderRef> DbSource::Folder(const Path& path) { return db_->Get(root_, path); }

// Folder by folder, as the real database source reads it, so that a pass costs by its folders.
Result<model::Tree> DbSource::MinimalTree(const std::vector<Path>& paths) {
  model::Tree out;
  for (const Path& p : paths) {
    for (Path q = p;; q = q.DirOrRoot()) {
      if (!out.Contains(q)) {
        auto f = db_->Get(root_, q);
        if (f) {
          // Unlike the world's sources, only a folder that does not exist is skipped here; any
          // other database error ends the call.
          out.Add(std::move(*f));
        } else if (!db::IsNotExistError(f.error())) {
          return errors::Fail(f.error());
        }
      }
      if (q.String() == "/") break;
    }
  }
  return out;
}

Result<std::vector<model::FolderRef>> DbSource::SubTree(const Path& path) {
  std::vector<model::FolderRef> out;
  // Walks with an explicit stack, and a parent always comes out before its children. A folder that
  // its parent names but the database lacks is passed over, and so is a missing start path, which
  // gives an empty list.
  std::vector<Path> stack{path};
  while (!stack.empty()) {
    Path p = std::move(stack.back());
    stack.pop_back();
    auto f = db_->Get(root_, p);
    if (!f) {
      if (db::IsNotExistError(f.error())) continue;
      return errors::Fail(f.error());
    }
    // The child names are read before the folder is moved into the result.
    for (const std::string& name : (*f)->Folders()) stack.push_back(p.Join(name));
    out.push_back(std::move(*f));
  }
  return out;
}

Result<source::TreeResult> DbSource::Tree(const concurrent::Context&) {
  // Counted before the read, so a load that fails counts too.
  ++loads_;
  auto [tree, err] = db_->LoadTree(root_);
  if (err) return errors::Fail(err);
  measure::Count count = tree.ReloadStats().Count();
  return source::TreeResult{std::move(tree), count};
}

// --- performer ------------------------------------------------------------------------------

Error FakePerformer::Perform(const std::shared_ptr<observe::TransferGroup>&,
                             const std::shared_ptr<observe::TransferGroup>&, model::Action& action) {
  const ActionType type = action.ActionType;
  Error injected;
  {
    std::unique_lock lock(mu_);
    // An attempt counts even when the performer is already stopped. The in-flight count rises only
    // after that check, so the early return has nothing to take back.
    ++attempts_[type];
    if (stopped_) return perform::ErrActionCancelled();
    int n = ++inFlight_[type];
    maxInFlight_[type] = std::max(maxInFlight_[type], n);
    // Wakes WaitHeld, which must see the action before it starts waiting for its release.
    counted_.notify_all();
    released_.wait(lock, [&] { return !hold_ || stopped_; });
    if (stopped_) {
      --inFlight_[type];
      return perform::ErrActionCancelled();
    }
    // Looked up after the hold, so a failure added while an action is held still hits it. When
    // several entries match, the last one added wins.
    for (const auto& [t, p, e] : failures_) {
      if (t == type && (p == action.Path() || p == action.Rename->From)) injected = e;
    }
  }
  Error result = injected;
  // An injected failure takes precedence over the missing metadata.
  if (!result && action.NeedsMetadata) result = errors::New("action requires additional metadata");
  if (!result) {
    switch (type) {
      case ActionType::SyncComplete:
      case ActionType::PersistBothKnownFolder:
      case ActionType::PersistBothDeletedKnownFolder:
      case ActionType::BothRenamedFolder:
      case ActionType::AddToParent:
      case ActionType::RemoveFromParent:
      case ActionType::BothDeletedFile:
        break;
      case ActionType::PersistBothKnownFile: {
        // Without a conflict this succeeds without touching the trees, like the types above; with
        // one, the reference performer decides.
        if (!action.Conflict) break;
        std::lock_guard world(world_.mu);
        auto rep = modeltest::Perform(world_.w, {{action}});
        if (rep.failed > 0) result = errors::New(rep.refusals.empty() ? "refused" : rep.refusals.front());
        break;
      }
      default: {
        std::lock_guard world(world_.mu);
        // The rules of replacing and deleting look at the last-synced state the engine stored;
        // a new file needs none of it.
        bool needsSynced = true;
        // Only a transfer onto a name the target already holds is a replacement. A download of
        // "/d/x" while the local "/d" has no "x", or while there is no "/d", skips reading the
        // whole database tree.
        if (type == ActionType::Download || type == ActionType::Upload) {
          const model::Tree& target = type == ActionType::Download ? world_.w.local : world_.w.remote;
          const model::Folder* f = target.TryGet(action.Parent);
          needsSynced = f && action.File && f->ContainsFile(action.File->Name);
        }
        // Runs under the world's lock, so the synced function must not take that lock itself.
        if (synced && needsSynced) world_.w.synced = synced();
        auto rep = modeltest::Perform(world_.w, {{action}});
        if (rep.failed > 0) result = errors::New(rep.refusals.empty() ? "refused" : rep.refusals.front());
        break;
      }
    }
  }
  // The performer's lock was free while the world was changed, so other actions could enter and be
  // counted meanwhile. It is taken again only to record the outcome; a cancelled action never gets
  // here and is in neither list.
  std::lock_guard lock(mu_);
  --inFlight_[type];
  if (result) {
    refusals_.push_back(action.PrettyPrint() + ": " + result.Message());
    return result;
  }
  done_.push_back(action);
  return {};
}

Result<std::int64_t> FakePerformer::GetFreeSpaceForPath(const localpath::LPath&) {
  std::lock_guard lock(mu_);
  return freeSpace_;
}

// The path itself counts as well: with "/s" shared, both "/s" and "/s/a" match, while
// IsSharedFolder matches "/s" alone. The first match in the order of adding is returned.
std::optional<perform::SharedFolder> FakePerformer::HasSharedFolderParent(const Path& path) {
  std::lock_guard lock(mu_);
  for (const auto& s : shared_) {
    if (s.Path.Equal(path) || s.Path.IsParentOf(path)) return s;
  }
  return std::nullopt;
}

std::optional<perform::SharedFolder> FakePerformer::IsSharedFolder(const Path& path) {
  std::lock_guard lock(mu_);
  for (const auto& s : shared_) {
    if (s.Path.Equal(path)) return s;
  }
  return std::nullopt;
}

// Cancels the held actions and every later one until Reset clears the flag.
void FakePerformer::StopEverything() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  released_.notify_all();
}

void FakePerformer::Reset() {
  std::lock_guard lock(mu_);
  // Clears only the stop. A hold, the injected failures, the counts and the recorded actions all
  // stay.
  stopped_ = false;
}

void FakePerformer::Fail(ActionType type, const Path& path, Error err) {
  std::lock_guard lock(mu_);
  failures_.emplace_back(type, path, std::move(err));
}

void FakePerformer::SetFreeSpace(std::int64_t bytes) {
  std::lock_guard lock(mu_);
  freeSpace_ = bytes;
}

void FakePerformer::AddShared(const Path& path, std::string owner) {
  std::lock_guard lock(mu_);
  shared_.push_back({path, std::move(owner)});
}

void FakePerformer::Hold() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void FakePerformer::Release() {
  std::lock_guard lock(mu_);
  hold_ = false;
  released_.notify_all();
}

// Counts the actions that are inside Perform at this moment, so the number means "held" only if
// Hold was called before they started.
bool FakePerformer::WaitHeld(ActionType type, int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return counted_.wait_for(lock, limit, [&] { return inFlight_[type] >= n; });
}

// The peak since construction; nothing lowers it between rounds.
int FakePerformer::MaxInFlight(ActionType type) {
  std::lock_guard lock(mu_);
  return maxInFlight_[type];
}

std::vector<model::Action> FakePerformer::Done() {
  std::lock_guard lock(mu_);
  return done_;
}

int FakePerformer::Attempts(ActionType type) {
  std::lock_guard lock(mu_);
  return attempts_[type];
}

std::vector<std::string> FakePerformer::Refusals() {
  std::lock_guard lock(mu_);
  return refusals_;
}

// --- events ---------------------------------------------------------------------------------

void FakeEvents::Add(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  for (const auto& p : paths) pending_.push_back(P(p));
  // The index moves once per call, not per path: adding three paths raises it by 1.
  ++index_;
}

void FakeEvents::AddUnsettled(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  for (const auto& p : paths) pending_.push_back(P(p));
  // One flag covers the whole source, so settled paths added before or after wait too, and a
  // single Settle frees them all.
  unsettled_ = true;
  ++index_;
}

void FakeEvents::Settle() {
  std::lock_guard lock(mu_);
  unsettled_ = false;
}

void FakeEvents::SetError(qorsa::Error err) {
  std::lock_guard lock(mu_);
  err_ = std::move(err);
}

qorsa::Error FakeEvents::Error() {
  std::lock_guard lock(mu_);
  return err_;
}

// Ignores the settle time it is given; a test decides with AddUnsettled and Settle when paths may
// go out.
std::pair<std::vector<Path>, sync::EventIndex> FakeEvents::GetEvents(std::chrono::nanoseconds) {
  std::pair<std::vector<Path>, sync::EventIndex> out;
  {
    std::lock_guard lock(mu_);
    ++polls_;
    polled_.notify_all();
    // Read under the same lock as the paths, so the index covers exactly the additions made so
    // far. While paths are held back it is returned with an empty list.
    out.second = index_;
    if (unsettled_ || pending_.empty()) return out;
    std::vector<Path> distinct;
    // Repeats collapse to the first occurrence: a, b, a is handed out as a, b.
    for (auto& p : pending_) {
      if (std::find(distinct.begin(), distinct.end(), p) == distinct.end()) distinct.push_back(std::move(p));
    }
    pending_.clear();
    out.first = std::move(distinct);
  }
  // Called without the lock, so the hook may add paths. Those stay pending for the next call and
  // carry a higher index than the one returned here.
  if (afterGetEvents) afterGetEvents();
  return out;
}

int FakeEvents::Polls() {
  std::lock_guard lock(mu_);
  return polls_;
}

// Counts from construction, not from this call: to wait for one more poll, pass Polls() + 1.
bool FakeEvents::WaitPolls(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return polled_.wait_for(lock, limit, [&] { return polls_ >= n; });
}

sync::EventIndex FakeEvents::Index() {
  std::lock_guard lock(mu_);
  return index_;
}

// --- context and log ------------------------------------------------------------------------

Result<sync::Checksummed> FakeContext::Checksum(const localpath::LPath& path) {
  auto rel = path.RelativeTo(root_);
  if (!rel) return errors::Fail(rel.error());
  std::lock_guard lock(world_.mu);
  const model::Folder* f = world_.w.local.TryGet(rel->DirOrRoot());
  const model::File* file = f ? f->Find(rel->Base()) : nullptr;
  // A missing folder and a missing file give the same ENOENT, as opening the path on a disk would.
  if (!file) return errors::Fail(errors::PathError("open", path.String(), ENOENT));
  return sync::Checksummed{file->Checksum(), file->Size};
}

sync::SyncState FakeContext::State() {
  std::lock_guard lock(mu_);
  return state_;
}

void FakeContext::UpdateState(sync::SyncState state) {
  std::lock_guard lock(mu_);
  // Only changes are recorded. The state starts as Idle, so a first update to Idle leaves the list
  // empty.
  if (state == state_) return;
  state_ = state;
  states_.push_back(state);
}

std::vector<sync::SyncState> FakeContext::States() {
  std::lock_guard lock(mu_);
  return states_;
}

void LineLog::Line(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> LineLog::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

bool LineLog::Has(std::string_view part) {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// --- harness --------------------------------------------------------------------------------

Harness::Harness() {
  // Outside data, which a test may need to be missing until it sets the root up.
  auto opened = db::Database::New(db::Dependencies{.env = env, .noSync = true},
                                  localpath::NewFromAbsolute("/var/harness/database"));
  if (opened) database = *opened;
  {
    std::lock_guard lock(world.mu);
    world.w.local = modeltest::MakeTree({});
    world.w.remote = modeltest::MakeTree({});
  }
  db::Root key(root.ToBytes());
  sources = std::make_shared<FakeRoot>(world, database, key);
  performer = std::make_shared<FakePerformer>(world);
  // Reads the database afresh at each call, and directly rather than through DbSource, so these
  // reads do not show in its Loads count.
  performer->synced = [this, key] {
    auto [tree, err] = database->LoadTree(key);
    // A structured binding is not moved implicitly on return; without the explicit move the tree
    // would be copied.
    return std::move(tree);
  };
  context = std::make_shared<FakeContext>(world, root);
  store = std::make_shared<syncerrors::ErrorStore>(
      syncerrors::Dependencies{.env = env, .syncRoot = root, .log = trace::NewDiscardTracer(), .nameRules = {}});
  workingTree = std::make_shared<workingtree::WorkingTree>(root, std::weak_ptr<workingtree::WorkWatcherImpl>());
  log = std::make_shared<LineLog>();
  observer = observe::New(clock, stats);
  NewEngine();
}

Harness::~Harness() {
  // The engine goes first because it was given plain pointers to the executor and the observer.
  // The executor stops next, and the database closes last, when no task can use it any more.
  engine.reset();
  executor.Stop();
  observer.reset();
  if (database) (void)database->Close();
}

void Harness::NewEngine() {
  sync::Config c;
  c.ErrorStore = store;
  c.Local = root;
  c.Database = database;
  c.Performer = performer;
  c.Sources = sources;
  c.Context = context;
  c.Username = "tester";
  c.DumpTreeLocation = data;
  c.RootDeletedFunc = [this] { return rootDeleted.load(); };
  c.EventSourceFactory = events;
  c.WorkingTree = workingTree;
  c.Observer = observer.get();
  // The tasks pointer is read here, so setting it later has no effect on an engine already built.
  c.rt = runtime::Runtime{.env = &env, .clock = &clock, .executor = tasks ? tasks : &executor};
  c.CanWriteFolder = [this](const localpath::LPath& p) {
    // Looked up at each question, so a test can change a folder's entry between rounds. A folder
    // without an entry is writable.
    auto it = writable.find(p.String());
    return it == writable.end() || it->second;
  };
  c.Log = log;
  auto made = sync::Sync::New(std::move(c));
  if (made) engine = std::move(*made);
}

Error Harness::Round() { return engine->Start(concurrent::Background()); }

model::Tree Harness::Stored() {
  auto [tree, err] = database->LoadTree(db::Root(root.ToBytes()));
  return std::move(tree);
}

bool Harness::Converged(std::string* why) {
  // Loaded before the world's lock is taken, which keeps the database read outside it.
  model::Tree stored = Stored();
  std::lock_guard lock(world.mu);
  std::string reason;
  if (!modeltest::SameContent(world.w.local, world.w.remote, &reason)) {
    if (why) *why = "local and remote differ: " + reason;
    return false;
  }
  // The local side already equals the remote one here, so comparing the database with one of them
  // is enough.
  if (!modeltest::SameContent(stored, world.w.local, &reason)) {
    if (why) *why = "the database and the local side differ: " + reason;
    return false;
  }
  return true;
}

}  // namespace qorsa::synctest

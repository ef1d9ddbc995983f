/*
 * Tracks which paths below a set of roots are busy and whether the roots exist, and tells
 * interested parties when either changes. A WorkingTree mirrors the busy paths of one root as
 * nodes with holder counts; the WorkWatcherImpl registry keeps one tree per root. A change in a
 * tree is posted as tasks: per path to the tree's listeners, and per root to the registry's
 * notify, which records the state and calls the subscribers. One loop thread checks the roots
 * every few seconds and on request. Trees hold the registry weakly and fall silent once it is
 * gone.
 */
#include "pkg/report/workingtree/workingtree.h"

#include <algorithm>

#include "pkg/log/log.h"
#include "pkg/path/files/files.h"

namespace qorsa::workingtree {

namespace {

using namespace std::chrono_literals;

constexpr auto kCheckEvery = 5s;
// A stat slower than this is only logged; its answer counts all the same.
constexpr auto kSlowStat = 1s;

// Add and Remove both return this one value for a path outside the root and write the detailed
// reason to the log.
const Error& ErrNotInTree() {
  static const Error e = errors::NewSentinel("path is not in tree");
  return e;
}

}  // namespace

// --- TaskPool ------------------------------------------------------------------------------

TaskPool::TaskPool(int workers) {
  // At least one worker is started, even for a count of 0 or less; without one, posted tasks would
  // never run.
  for (int i = 0; i < std::max(1, workers); ++i) workers_.emplace_back([this] { run(); });
}

// Tasks still queued are run before the workers end. It joins every worker, so it must not run
// inside one of the pool's own tasks.
TaskPool::~TaskPool() {
  {
    // Setting the flag under the mutex keeps a worker that has just tested its condition from
    // missing the wake-up.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
}

void TaskPool::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

// An empty queue is not enough, since the last task may still be running. A task of the pool must
// not call this: it would wait for itself.
void TaskPool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void TaskPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // Counted before the mutex is released, so WaitIdle cannot see an empty queue and no running
    // task while this one is about to start.
    ++running_;
    lock.unlock();
    // Runs without the mutex, so a task may post further tasks.
    fn();
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

// --- WorkingTree ---------------------------------------------------------------------------

WorkingTree::WorkingTree(const LPath& root, std::weak_ptr<WorkWatcherImpl> ww) : pathRoot_(root), ww_(std::move(ww)) {}

// Needs mu_ held. Every listener gets a task of its own that holds a copy of its pointer, so a
// listener removed in the meantime stays alive and can still receive this call.
void WorkingTree::tellListenersLocked(const LPath& path, bool busy) {
  auto ww = ww_.lock();
  if (!ww) return;
  for (const auto& l : listeners_) ww->post([l, path, busy] { l->OnFileStatusChange(path, busy); });
}

// Needs mu_ held. Posts the root's state to the registry when it differs from the last one posted;
// force posts it in any case.
void WorkingTree::notifyLocked(bool force) {
  auto ww = ww_.lock();
  if (!ww) return;
  const bool working = workingLocked();
  // Every mark of a busy root would otherwise wake the notifier to repeat what it last said.
  if (!force && notified_ == int(working)) return;
  notified_ = int(working);
  // The registry drains its workers before it goes, so the task may hold it by address; owning
  // it there could make a worker run the registry's destructor and join itself.
  WorkWatcherImpl* w = ww.get();
  ww->postNotify([w, root = pathRoot_, working] { w->notify(root, working); });
}

// Walks down from the root, creating the missing nodes, and counts a holder on the last one only.
// With root /r, adding /r/a/b creates a and b, tells the listeners of both and leaves b with one
// holder; adding it again raises that to 2 and tells them nothing. While the tree is paused the
// call succeeds without recording anything.
Error WorkingTree::Add(const LPath& path) {
  std::lock_guard lock(mu_);
  if (stopped_) return {};
  auto rel = path.RelativeTo(pathRoot_);
  if (!rel) {
    log::Printf("workingTree.add.err: {}", rel.error().Message());
    return ErrNotInTree();
  }
  if (auto ww = ww_.lock()) ww->tracer_->Printf("workingTree.add.{}\n", path.String());
  // Taken before the walk, so the listeners hear about the root itself only when this call makes
  // it busy.
  const bool was = workingLocked();
  Node* cur = &root_;
  LPath full = pathRoot_;
  const auto parts = rel->Split();
  for (const auto& name : parts) {
    full = full.Join(name);
    auto it = std::find_if(cur->children.begin(), cur->children.end(), [&](const auto& c) { return c->name == name; });
    if (it == cur->children.end()) {
      cur->children.push_back(std::make_unique<Node>(Node{name, 0, {}}));
      cur = cur->children.back().get();
      tellListenersLocked(full, true);
    } else {
      cur = it->get();
    }
  }
  // The root itself has no name to walk and gets no holder; Remove ignores it in the same way.
  if (!parts.empty()) ++cur->holders;
  if (!was && workingLocked()) tellListenersLocked(pathRoot_, true);
  notifyLocked();
  return {};
}

// Takes back one Add: drops a holder from the path's node, then removes nodes upwards for as long
// as they are unused. If /r/a/b and /r/a/c are held once each, removing b leaves a in place for c;
// removing c then takes c and a away, and listeners hear of c before a.
Error WorkingTree::Remove(const LPath& path) {
  std::lock_guard lock(mu_);
  if (stopped_) return {};
  auto rel = path.RelativeTo(pathRoot_);
  if (!rel) {
    log::Printf("workingTree.remove.err: {}", rel.error().Message());
    return ErrNotInTree();
  }
  if (auto ww = ww_.lock()) ww->tracer_->Printf("workingTree.remove.{}\n", path.String());
  const bool was = workingLocked();
  struct Level {
    Node* parent;
    size_t index;
    LPath full;
  };
  // The steps from the root to the path, kept because nodes do not know their parents.
  std::vector<Level> chain;
  Node* cur = &root_;
  LPath full = pathRoot_;
  for (const auto& name : rel->Split()) {
    full = full.Join(name);
    auto it = std::find_if(cur->children.begin(), cur->children.end(), [&](const auto& c) { return c->name == name; });
    // A path without a node is an error and changes nothing in the tree.
    if (it == cur->children.end()) {
      notifyLocked();
      return errors::New("path could not be removed from tree: it is not working");
    }
    chain.push_back(Level{cur, static_cast<size_t>(it - cur->children.begin()), full});
    cur = it->get();
  }
  if (chain.empty()) {  // the root itself
    notifyLocked();
    return {};
  }
  Node* target = chain.back().parent->children[chain.back().index].get();
  // A directory that is there only because of a busy path below it has no holder. Removing it
  // succeeds, and its children keep it in the tree.
  if (target->holders > 0) --target->holders;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto& siblings = it->parent->children;
    Node* node = siblings[it->index].get();
    // A node that stays is a child of the one above it, so every level further up stays too.
    if (node->holders > 0 || !node->children.empty()) break;
    // The last sibling takes the freed place, so the order of children is not kept. The indexes
    // noted for the levels above stay valid, as only this level's list changes.
    siblings[it->index] = std::move(siblings.back());
    siblings.pop_back();
    tellListenersLocked(it->full, false);
  }
  if (was && !workingLocked()) tellListenersLocked(pathRoot_, false);
  notifyLocked();
  return {};
}

// True for every path that has a node, which includes the directories leading to a busy path. A
// path below a busy one is not contained unless it was added itself.
bool WorkingTree::Contains(const LPath& path) {
  std::lock_guard lock(mu_);
  if (path.Equal(pathRoot_)) return workingLocked();
  if (!pathRoot_.IsParentOf(path)) return false;
  const Node* cur = &root_;
  LPath curPath = pathRoot_;
  for (;;) {
    const Node* next = nullptr;
    LPath nextPath;
    for (const auto& c : cur->children) {
      LPath childPath = curPath.Join(c->name);
      if (childPath.Equal(path)) return true;
      if (childPath.IsParentOf(path)) {
        next = c.get();
        nextPath = childPath;
        break;
      }
    }
    if (!next) return false;
    cur = next;
    curPath = nextPath;
  }
}

// Lists parents before their children. The root always comes first, even when nothing is busy.
std::vector<LPath> WorkingTree::ActivePaths() {
  std::lock_guard lock(mu_);
  std::vector<LPath> out;
  std::function<void(const Node&, const LPath&)> visit = [&](const Node& n, const LPath& p) {
    out.push_back(p);
    for (const auto& c : n.children) visit(*c, p.Join(c->name));
  };
  visit(root_, pathRoot_);
  return out;
}

// Reads the root's whole directory tree and tells the listeners that each entry is not busy, the
// root last. The first directory that cannot be read ends the walk with its error; what was told
// before stands. The tree's mutex is held throughout, so Add and Remove wait until the walk is
// over.
Error WorkingTree::BroadcastAll() {
  auto ww = ww_.lock();
  if (!ww) return {};
  std::lock_guard lock(mu_);
  std::vector<LPath> stack{pathRoot_};
  while (!stack.empty()) {
    LPath dir = stack.back();
    stack.pop_back();
    auto entries = ww->env_.ReadDir(dir);
    if (!entries) {
      notifyLocked();
      return entries.error();
    }
    for (const auto& e : *entries) {
      LPath p = dir.Join(e.name);
      if (e.IsDir()) stack.push_back(p);
      tellListenersLocked(p, false);
    }
  }
  tellListenersLocked(pathRoot_, false);
  notifyLocked();
  return {};
}

void WorkingTree::AddListener(std::shared_ptr<WorkingTreeListener> l) {
  std::lock_guard lock(mu_);
  listeners_.push_back(std::move(l));
}

// Compares pointers and drops a single entry, so a listener added twice stays registered once. An
// unknown one is ignored.
void WorkingTree::RemoveListener(const std::shared_ptr<WorkingTreeListener>& l) {
  std::lock_guard lock(mu_);
  auto it = std::find(listeners_.begin(), listeners_.end(), l);
  if (it == listeners_.end()) return;
  *it = std::move(listeners_.back());
  listeners_.pop_back();
}

// Only the registry hears of a scan; the tree's listeners are told about paths alone.
void WorkingTree::SetScanning(bool scanning) {
  std::lock_guard lock(mu_);
  if (scanning_ == scanning) return;
  scanning_ = scanning;
  notifyLocked();
}

bool WorkingTree::IsScanning() {
  std::lock_guard lock(mu_);
  return scanning_;
}

bool WorkingTree::IsWorking() {
  std::lock_guard lock(mu_);
  return workingLocked();
}

// Drops every busy path at once, whatever its holder count, without telling the listeners path by
// path. Until Resume, Add and Remove return success and do nothing.
void WorkingTree::Pause() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  root_.children.clear();
  scanning_ = false;
  notifyLocked();
}

// The tree starts empty again: paths that were busy before Pause are not restored.
void WorkingTree::Resume() {
  std::lock_guard lock(mu_);
  stopped_ = false;
}

void WorkingTree::Poke() {
  if (auto ww = ww_.lock()) {
    // Asks the loop to check this root now. Waiting on stop_ as well keeps the caller from hanging
    // when the loop has ended.
    concurrent::Select().Send(ww->checkThis_, pathRoot_).Recv(ww->stop_).Wait();
  }
}

bool WorkingTree::RootExists() {
  auto ww = ww_.lock();
  return ww && ww->RootExists(pathRoot_);
}

void WorkingTree::ForceNotify() {
  std::lock_guard lock(mu_);
  notifyLocked(true);
}

void WorkingTree::forgetNotified() {
  std::lock_guard lock(mu_);
  // Matches neither 0 (idle) nor 1 (working), so the next notifyLocked posts whatever the state
  // is.
  notified_ = -1;
}

// The registry calls its subscribers for every root, so this wraps cb to pass on only the tree's
// own. Returning false ends the subscription, which happens when cb asks for it or when the tree
// is gone or no longer referenced. The weak pointer keeps the subscription from holding the tree
// alive.
void WorkingTree::OnExistsChange(std::function<bool(bool exists)> cb) {
  auto ww = ww_.lock();
  if (!ww) return;
  std::weak_ptr<WorkingTree> weak = weak_from_this();
  LPath mine = pathRoot_;
  ww->OnExistsChange([weak, mine, cb = std::move(cb)](const LPath& root, bool exists) {
    auto t = weak.lock();
    if (!t || t->refCount_.load() <= 0) return false;
    if (!root.Equal(mine)) return true;
    return cb(exists);
  });
}

// --- WorkWatcherImpl -----------------------------------------------------------------------

WorkWatcherImpl::WorkWatcherImpl(std::shared_ptr<trace::Tracer> tracer, fsenv::Env& env, concurrent::Clock& clock,
                                 int workers)
    : env_(env), clock_(clock), tracer_(std::move(tracer)), pool_(workers) {}

WorkWatcherImpl::~WorkWatcherImpl() {
  // Never on the loop's own thread: the loop still runs in this object after a callback returns.
  std::thread loop = endLoop(false);
  if (loop.joinable()) loop.join();
  // stop_ is closed by now, so a sender still waiting in sendToLoop can finish.
  senders_.Stop();
}

// Closes stop_ once and hands the thread to the caller, to be joined after mu_ is released: the
// loop takes mu_ itself, and a join under the lock could wait forever. A later caller gets an
// empty thread and has nothing to join.
std::thread WorkWatcherImpl::endLoop(bool keepOwnThread) {
  std::lock_guard lock(mu_);
  if (!stopped_) {
    stopped_ = true;
    stop_.Close();
  }
  // From a callback the loop ends once that callback returns; the destructor joins it.
  if (keepOwnThread && loop_.joinable() && loop_.get_id() == std::this_thread::get_id()) return {};
  return std::move(loop_);
}

void WorkWatcherImpl::Stop() {
  std::thread loop = endLoop(true);
  if (loop.joinable()) loop.join();
}

std::shared_ptr<WorkWatcherImpl> NewWorkWatcher(std::shared_ptr<trace::Tracer> tracer, fsenv::Env& env,
                                                concurrent::Clock& clock, int workers) {
  // The registry must be owned by a shared_ptr, since New gives each tree a weak pointer taken
  // from it.
  return std::make_shared<WorkWatcherImpl>(std::move(tracer), env, clock, workers);
}

void WorkWatcherImpl::sendToLoop(const concurrent::Chan<LPath>& ch, const LPath& root) {
  concurrent::Select().Send(ch, root).Recv(stop_).Wait();
}

// Returns the existing tree for a known root and counts one more reference, which a Remove has to
// give back. The tree is entered before the loop hears of it, because singleCheck ignores roots
// that are not registered.
std::shared_ptr<WorkingTree> WorkWatcherImpl::New(const LPath& root) {
  std::lock_guard lock(mu_);
  if (auto it = trees_.find(root); it != trees_.end()) {
    ++it->second->refCount_;
    return it->second;
  }
  auto tree = std::make_shared<WorkingTree>(root, weak_from_this());
  trees_[root] = tree;
  if (!loopStarted_) {
    loopStarted_ = true;
    // The loop begins with a full check, so the first root needs no message of its own.
    loop_ = std::thread([this] { loop(); });
  } else {
    (void)senders_.Go([this, root] { sendToLoop(newRoot_, root); });
  }
  return tree;
}

// Only the call that gives back the last reference takes the tree out of the registry.
void WorkWatcherImpl::Remove(const std::shared_ptr<WorkingTree>& tree) {
  if (!tree) return;
  std::lock_guard lock(mu_);
  if (--tree->refCount_ > 0) return;
  tree->stopped_ = true;
  auto it = trees_.find(tree->pathRoot_);
  // A newer tree may be registered under the same root by now and must stay.
  if (it != trees_.end() && it->second == tree) {
    trees_.erase(it);
    treeIsWorking_.erase(tree->pathRoot_);
  }
}

void WorkWatcherImpl::Reset() {
  std::map<LPath, std::shared_ptr<WorkingTree>> copy;
  {
    std::lock_guard lock(mu_);
    // Remove takes mu_ and erases from trees_, so the walk below needs a copy and must run without
    // the lock.
    copy = trees_;
    existsSubscribers_.clear();
    missingRoots_.clear();
  }
  for (auto& [root, tree] : copy) Remove(tree);
}

// Locks the registry first and then each tree. A tree must therefore not call the registry while
// it holds its own mutex, which is why notifyLocked posts a task instead of calling notify.
Result<std::vector<LPath>> WorkWatcherImpl::Why() {
  std::lock_guard lock(mu_);
  std::vector<LPath> out;
  for (auto& [root, tree] : trees_) {
    if (!tree->IsWorking()) continue;
    auto paths = tree->ActivePaths();
    out.insert(out.end(), paths.begin(), paths.end());
  }
  return out;
}

std::vector<std::shared_ptr<WorkingTree>> WorkWatcherImpl::WorkingTrees() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<WorkingTree>> out;
  for (auto& [root, tree] : trees_)
    if (tree->IsWorking()) out.push_back(tree);
  return out;
}

// Reads the states that notify has recorded, not the trees, so it follows a change only once the
// posted task has run.
bool WorkWatcherImpl::IsWorking() {
  std::lock_guard lock(mu_);
  return std::any_of(treeIsWorking_.begin(), treeIsWorking_.end(), [](const auto& kv) { return kv.second; });
}

std::vector<std::string> WorkWatcherImpl::WorkingRoots() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [root, working] : treeIsWorking_)
    if (working) out.push_back(root.String());
  return out;
}

bool WorkWatcherImpl::IsTreeWorking(const LPath& root) {
  std::lock_guard lock(mu_);
  auto it = treeIsWorking_.find(root);
  return it != treeIsWorking_.end() && it->second;
}

// A registered root counts as existing until a check has found it missing.
bool WorkWatcherImpl::RootExists(const LPath& root) {
  std::lock_guard lock(mu_);
  if (!trees_.contains(root)) return false;
  return !missingRoots_.contains(root);
}

WatcherID WorkWatcherImpl::Subscribe(Update cb) {
  std::lock_guard lock(mu_);
  subscribers_[++nextid_] = std::move(cb);
  return nextid_;
}

void WorkWatcherImpl::Subscribe(std::function<void()> onChange) {
  (void)Subscribe(Update([onChange = std::move(onChange)](const LPath&, bool) { onChange(); }));
}

// Returns false for an unknown id. A notify that has already copied the callbacks can still call
// this one afterwards.
bool WorkWatcherImpl::Unsubscribe(WatcherID id) {
  std::lock_guard lock(mu_);
  return subscribers_.erase(id) > 0;
}

void WorkWatcherImpl::OnExistsChange(ExistsCallback cb) {
  const int64_t id = ++idseed_;
  std::lock_guard lock(mu_);
  existsSubscribers_[id] = std::move(cb);
}

void WorkWatcherImpl::ForceNotifyAll(const LPath& root) { notify(root, false); }

// Copies the callbacks under the lock and calls them without it, so they may call back into the
// registry.
void WorkWatcherImpl::notify(const LPath& root, bool working) {
  std::vector<Update> cbs;
  {
    std::lock_guard lock(mu_);
    // A task posted before the tree was removed can arrive late; without this test it would bring
    // back the state of a forgotten root.
    if (!trees_.contains(root)) return;
    treeIsWorking_[root] = working;
    for (const auto& [id, cb] : subscribers_) cbs.push_back(cb);
  }
  for (auto& cb : cbs) cb(root, working);
}

bool WorkWatcherImpl::pathExists(const LPath& path) {
  const concurrent::Time start = clock_.Now();
  auto info = env_.Stat(path);
  const auto took = clock_.Since(start);
  if (took > kSlowStat) {
    log::Printf("WARNING: stat of {} took {}ms", path.String(),
                std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
  // Only a clear "does not exist" means missing. Any other failure, such as a denied permission,
  // counts as existing.
  return info || !files::IsNotExist(info.error());
}

// Marks the root idle, then records whether it is missing, then calls the subscribers, so a
// subscriber that asks RootExists gets the new answer. The callbacks run without mu_; one that
// returns false is dropped.
void WorkWatcherImpl::notifyExistsChange(const LPath& root, bool exists) {
  log::Printf("{} {}", exists ? "root not missing" : "root missing", root.String());
  notify(root, false);
  // The tree's next state, even the one it last reported, has to reach the registry again.
  std::shared_ptr<WorkingTree> tree;
  {
    std::lock_guard lock(mu_);
    if (auto it = trees_.find(root); it != trees_.end()) tree = it->second;
  }
  if (tree) tree->forgetNotified();
  std::vector<std::pair<int64_t, ExistsCallback>> cbs;
  {
    std::lock_guard lock(mu_);
    if (exists) {
      missingRoots_.erase(root);
    } else {
      missingRoots_.insert(root);
    }
    cbs.assign(existsSubscribers_.begin(), existsSubscribers_.end());
  }
  for (auto& [id, cb] : cbs) {
    if (!cb(root, exists)) {
      std::lock_guard lock(mu_);
      existsSubscribers_.erase(id);
    }
  }
}

// Checks all roots side by side and reports only changes, with reported holding the roots already
// announced as missing. A root that vanishes is announced once, passed over in later checks and
// announced again when it is back.
void WorkWatcherImpl::fullCheck(std::set<LPath>& reported) {
  std::vector<LPath> roots;
  {
    std::lock_guard lock(mu_);
    for (const auto& [root, tree] : trees_) roots.push_back(root);
  }
  if (roots.empty()) return;
  // Chars instead of bools: each task writes its own element, while the packed bits of a
  // vector<bool> would share memory between tasks.
  std::vector<char> exists(roots.size(), 1);
  concurrent::WaitGroup wg;
  wg.Add(static_cast<int64_t>(roots.size()));
  concurrent::TaskGroup checks;
  for (size_t i = 0; i < roots.size(); ++i) {
    (void)checks.Go([&, i] {
      exists[i] = pathExists(roots[i]) ? 1 : 0;
      wg.Done();
    });
  }
  // The tasks use local variables by reference, so all of them must be done before the results are
  // read.
  wg.Wait();
  std::vector<LPath> missing;
  for (size_t i = 0; i < roots.size(); ++i)
    if (!exists[i]) missing.push_back(roots[i]);
  for (const auto& root : missing) {
    if (reported.insert(root).second) notifyExistsChange(root, false);
  }
  for (auto it = reported.begin(); it != reported.end();) {
    const bool stillMissing =
        std::any_of(missing.begin(), missing.end(), [&](const LPath& m) { return m.Equal(*it); });
    if (stillMissing) {
      ++it;
      continue;
    }
    // Copied first, because the erase destroys the element that the iterator points to.
    LPath root = *it;
    it = reported.erase(it);
    notifyExistsChange(root, true);
  }
}

// Serves new and poked roots. Unlike fullCheck it reports the result even when nothing changed.
void WorkWatcherImpl::singleCheck(const LPath& root, std::set<LPath>& reported) {
  const bool exists = pathExists(root);
  {
    std::lock_guard lock(mu_);
    // The stat runs without the lock, and the root may have been removed in the meantime.
    if (!trees_.contains(root)) return;
  }
  // Noted here so that the next full check does not announce the same loss again.
  if (!exists) reported.insert(root);
  notifyExistsChange(root, exists);
}

void WorkWatcherImpl::loop() {
  // Used on the loop's thread only, so it needs no lock.
  std::set<LPath> reported;
  fullCheck(reported);
  bool stopping = false;
  while (!stopping) {
    // Made anew on every turn, so the 5 s count from the last event: a new or poked root puts the
    // next full check off.
    concurrent::Timer timer = clock_.NewTimer(kCheckEvery);
    concurrent::Select()
        .Recv(newRoot_, [&](LPath root) { singleCheck(root, reported); })
        .Recv(timer.C(), [&] { fullCheck(reported); })
        .Recv(checkThis_, [&](LPath root) { singleCheck(root, reported); })
        .Recv(stop_, [&] { stopping = true; })
        .Wait();
    // Another event may have ended the wait, with the timer still pending.
    timer.Stop();
  }
}

}  // namespace qorsa::workingtree

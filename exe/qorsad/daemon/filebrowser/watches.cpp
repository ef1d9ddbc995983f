/*
 * Delivers the busy-path changes of backup trees to folder watches, each running on its caller's
 * task. A change goes from a tree to the reporter of its root, into the queue of each watcher held
 * there, and out through the Select loop in Watch to the handler. Watch registers a watcher, looks
 * up the trees, attaches to them and gives its places up on the way out; AddRoot attaches open
 * watchers to a root that comes later. Ending a watcher only raises a signal, which its own Watch
 * call acts on.
 */
#include "exe/qorsad/daemon/filebrowser/watches.h"

#include <algorithm>
#include <atomic>

#include "pkg/concurrent/chan.h"
#include "pkg/log/log.h"

namespace qorsa::filebrowser {

class Watches::Watcher {
 public:
  Watcher(LPath folder, size_t limit)
      : folder(std::move(folder)), events(concurrent::Chan<Change>::Make(std::max<size_t>(limit, 1))) {}

  // Never blocks: the reporter calls it for every watcher of its root.
  void Offer(const Change& c) {
    // An ended watcher may still sit in a reporter until its Watch call releases it; changes are
    // dropped in the meantime.
    if (ended_.load()) return;
    if (!events.TrySend(c)) {
      log::Printf("filebrowser: the watch of {} fell {} changes behind and ends", folder.String(), events.Cap());
      End();
    }
  }
  void End() {
    // Stop, an overflow, the destructor and Watch itself may each end the watcher; the exchange
    // lets just the first of them close done.
    if (!ended_.exchange(true)) done.Close();
  }

  const LPath folder;
  const concurrent::Chan<Change> events;
  const concurrent::Chan<concurrent::Unit> done = concurrent::Chan<concurrent::Unit>::Make();
  std::vector<LPath> roots;  // one entry per attachment; under Watches::mu_
  bool attached = false;     // under Watches::mu_

 private:
  std::atomic<bool> ended_{false};
};

class Watches::Reporter final : public workingtree::WorkingTreeListener {
 public:
  void OnFileStatusChange(const LPath& path, bool busy) override {
    std::lock_guard lock(mu);
    for (const auto& w : watchers) w->Offer(Change{path, busy});
  }

  std::shared_ptr<workingtree::WorkingTree> tree;  // under Watches::mu_
  std::mutex mu;                                   // guards watchers
  std::vector<std::shared_ptr<Watcher>> watchers;  // a watcher may be held more than once
};

Watches::~Watches() {
  std::lock_guard lock(mu_);
  for (auto& [root, r] : reporters_) {
    if (r->tree) r->tree->RemoveListener(r);
  }
  for (auto& [folder, w] : watchers_) w->End();
}

Error Watches::Watch(const concurrent::Context& ctx, const LPath& folder,
                     const std::function<Error(const Change&)>& handle) {
  auto w = std::make_shared<Watcher>(folder, d_.QueueLimit);
  {
    std::lock_guard lock(mu_);
    if (watchers_.contains(folder)) return errors::Errorf("already watching directory {}", folder.String());
    // Registered before the trees are looked up, so a second Watch of the folder is refused at
    // once and AddRoot can find this watcher while the lookups run without mu_.
    watchers_[folder] = w;
  }
  std::vector<RootTree> trees;
  if (auto t = d_.Trees.TreeFor(folder)) {
    trees.push_back(std::move(*t));
  } else {
    auto entries = d_.Env.ReadDir(folder);
    if (!entries) {
      std::lock_guard lock(mu_);
      watchers_.erase(folder);
      return entries.error();
    }
    for (const auto& e : *entries) {
      if (auto t = d_.Trees.TreeFor(folder.Join(e.name))) trees.push_back(std::move(*t));
    }
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& t : trees) attachLocked(t, w);
    w->attached = true;
  }

  for (bool going = true; going;) {
    concurrent::Select()
        .Recv(w->events, [&](Change c) {
          // A failing handle ends the watch, but its error is not returned: the result is
          // ctx.Err() alone, so Stop and an overflow also end without an error while ctx is live.
          if (handle(c)) going = false;
        })
        .Recv(w->done, [&] { going = false; })
        .Recv(ctx.Done(), [&] { going = false; })
        .Wait();
  }
  w->End();
  std::lock_guard lock(mu_);
  // roots has one entry per attachment and each release gives up one place, so a watcher held
  // twice leaves none behind.
  for (const auto& root : w->roots) releaseLocked(root, w);
  w->roots.clear();
  if (auto it = watchers_.find(folder); it != watchers_.end() && it->second == w) watchers_.erase(it);
  return ctx.Err();
}

Error Watches::Stop(const LPath& folder) {
  std::lock_guard lock(mu_);
  auto it = watchers_.find(folder);
  if (it == watchers_.end()) return errors::Errorf("Couldn't find watcher for path {}", folder.String());
  // Only signals: the folder stays registered until the Watch call has left its loop, and a new
  // Watch of it is refused until then.
  it->second->End();
  return {};
}

void Watches::AddRoot(const LPath& root, std::shared_ptr<workingtree::WorkingTree> tree) {
  if (!tree) return;
  const std::optional<LPath> parent = root.Dir();
  std::lock_guard lock(mu_);
  for (const auto& [folder, w] : watchers_) {
    // For the root /top/b2, watches of /top/b2, /top/b2/sub and /top pass; one of /empty or of /
    // is skipped.
    if (!(folder == root || root.IsParentOf(folder) || (parent && folder == *parent))) continue;
    // A root put in place again keeps its reporter; a watcher it holds already is not added twice.
    if (auto it = reporters_.find(root); it != reporters_.end() && std::ranges::count(w->roots, root) > 0) {
      std::shared_ptr<Reporter>& r = it->second;
      if (r->tree != tree) {
        if (r->tree) r->tree->RemoveListener(r);
        r->tree = tree;
        r->tree->AddListener(r);
      }
      continue;
    }
    attachLocked(RootTree{root, tree}, w);
  }
}

void Watches::attachLocked(const RootTree& t, const std::shared_ptr<Watcher>& w) {
  if (!t.Tree) return;
  std::shared_ptr<Reporter>& r = reporters_[t.Root];
  if (!r) r = std::make_shared<Reporter>();
  // The root's tree was replaced (the backup was added again): the reporter follows the new one.
  if (r->tree != t.Tree) {
    if (r->tree) r->tree->RemoveListener(r);
    r->tree = t.Tree;
    r->tree->AddListener(r);
  }
  {
    std::lock_guard rl(r->mu);
    r->watchers.push_back(w);
    // What is under way already is told first: a watch that attaches mid-upload would hear only
    // of its end. Under the reporter's lock, so no later change of the tree overtakes it.
    const std::vector<LPath> busy = t.Tree->ActivePaths();  // the root first, always
    // With the root alone in the list its own state decides: if idle, the loop starts at 1 and
    // announces nothing. With two paths listed the root must be busy, so both are announced, the
    // root first.
    const bool rootBusy = busy.size() > 1 || t.Tree->IsWorking();
    for (size_t i = rootBusy ? 0 : 1; i < busy.size(); ++i) w->Offer(Change{busy[i], true});
  }
  w->roots.push_back(t.Root);
}

void Watches::releaseLocked(const LPath& root, const std::shared_ptr<Watcher>& w) {
  auto it = reporters_.find(root);
  if (it == reporters_.end()) return;
  std::shared_ptr<Reporter> r = it->second;
  bool empty = false;
  {
    std::lock_guard rl(r->mu);
    // Takes out one place only and fills the gap with the last entry; the order of watchers does
    // not matter.
    if (auto at = std::ranges::find(r->watchers, w); at != r->watchers.end()) {
      *at = std::move(r->watchers.back());
      r->watchers.pop_back();
    }
    empty = r->watchers.empty();
  }
  if (!empty) return;
  // mu_ is still held, so no watcher can join between the empty check and the erase; the
  // reporter's own lock is already free.
  if (r->tree) r->tree->RemoveListener(r);
  reporters_.erase(it);
}

size_t Watches::WatchCount() {
  std::lock_guard lock(mu_);
  return watchers_.size();
}

bool Watches::Attached(const LPath& folder) {
  std::lock_guard lock(mu_);
  auto it = watchers_.find(folder);
  return it != watchers_.end() && it->second->attached;
}

size_t Watches::ReporterCount() {
  std::lock_guard lock(mu_);
  return reporters_.size();
}

}  // namespace qorsa::filebrowser

// The registry of busy paths per root.
//
// Every service that works in a local root (a backed-up folder, the sync root, the destination of
// a transfer) holds a WorkingTree for it and marks paths busy while it works on them. The
// registry tells subscribers when a root starts or stops working, tells a tree's listeners when
// single paths become busy or idle, and checks every 5 s whether each root still exists.
//
// Marks are counted: a path added twice stays busy until it is removed twice, so two services
// working on one file do not see it go idle when the first finishes. Listener calls run on a
// small pool of worker tasks, in no fixed order; working-state notifications run on one worker
// of their own, in the order the changes happened.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/go.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/report/trace/trace.h"
#include "pkg/report/workingtree/port.h"

namespace qorsa::workingtree {

using localpath::LPath;
using WatcherID = int64_t;
using Update = std::function<void(const LPath& root, bool working)>;
// Returns false to be dropped after this call.
using ExistsCallback = std::function<bool(const LPath& root, bool exists)>;

class WorkingTreeListener {
 public:
  virtual ~WorkingTreeListener() = default;
  virtual void OnFileStatusChange(const LPath& path, bool busy) = 0;
};

class WorkWatcherImpl;

// A fixed set of worker tasks running posted functions in order of posting.
class TaskPool {
 public:
  explicit TaskPool(int workers);
  ~TaskPool();  // runs what is queued, then joins
  void Post(std::function<void()> fn);
  // Returns once everything posted so far has run.
  void WaitIdle();

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_, idle_;
  std::deque<std::function<void()>> queue_;
  int running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

class WorkingTree : public std::enable_shared_from_this<WorkingTree> {
 public:
  WorkingTree(const LPath& root, std::weak_ptr<WorkWatcherImpl> ww);

  Error Add(const LPath& path);
  Error Remove(const LPath& path);
  bool Contains(const LPath& path);
  std::vector<LPath> ActivePaths();
  // Tells the listeners that every entry under the root is idle.
  Error BroadcastAll();
  void AddListener(std::shared_ptr<WorkingTreeListener> l);
  void RemoveListener(const std::shared_ptr<WorkingTreeListener>& l);
  void SetScanning(bool scanning);
  bool IsScanning();
  bool IsWorking();
  // Drops every mark and the scanning flag and ignores Add and Remove until Resume.
  void Pause();
  void Resume();
  // Has the root-check loop check this root now.
  void Poke();
  const LPath& Root() const { return pathRoot_; }
  bool RootExists();
  void ForceNotify();
  void OnExistsChange(std::function<bool(bool exists)> cb);

 private:
  friend class WorkWatcherImpl;
  struct Node {
    std::string name;
    int holders = 0;  // Adds of exactly this path not yet removed
    std::vector<std::unique_ptr<Node>> children;
  };
  bool workingLocked() const { return !root_.children.empty() || scanning_; }
  void notifyLocked(bool force = false);
  void forgetNotified();
  void tellListenersLocked(const LPath& path, bool busy);

  std::mutex mu_;
  Node root_;
  const LPath pathRoot_;
  std::vector<std::shared_ptr<WorkingTreeListener>> listeners_;
  bool scanning_ = false;
  int notified_ = -1;  // the working state last posted to the registry, -1 for none
  std::weak_ptr<WorkWatcherImpl> ww_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> refCount_{1};
};

class WorkWatcherImpl final : public WorkWatcher, public std::enable_shared_from_this<WorkWatcherImpl> {
 public:
  WorkWatcherImpl(std::shared_ptr<trace::Tracer> tracer, fsenv::Env& env, concurrent::Clock& clock, int workers);
  ~WorkWatcherImpl() override;

  // The tree of root, a new one or the registered one with one more holder.
  std::shared_ptr<WorkingTree> New(const LPath& root);
  // Drops one holder; the last one stops the tree and forgets its root.
  void Remove(const std::shared_ptr<WorkingTree>& tree);
  // Drops one holder of every tree and forgets existence callbacks and missing roots.
  void Reset() override;
  Result<std::vector<LPath>> Why();
  std::vector<std::shared_ptr<WorkingTree>> WorkingTrees();
  bool IsWorking() override;
  bool IsTreeWorking(const LPath& root);
  bool RootExists(const LPath& root);
  WatcherID Subscribe(Update cb);
  bool Unsubscribe(WatcherID id);
  void OnExistsChange(ExistsCallback cb);
  void ForceNotifyAll(const LPath& root);

  // The daemon core's view.
  std::vector<std::string> WorkingRoots() override;
  void Subscribe(std::function<void()> onChange) override;

  // Ends the root-check loop and waits for it, so that no existence callback runs after this
  // returns. The owner calls it before dropping what the callbacks reach: a callback can hold the
  // last other owner of this registry, which would otherwise end it on its own loop thread.
  void Stop() override;

  // Waits until the listener calls and notifications posted so far have run (for tests).
  void WaitIdle() {
    notifier_.WaitIdle();
    pool_.WaitIdle();
  }

 private:
  friend class WorkingTree;
  void post(std::function<void()> fn) { pool_.Post(std::move(fn)); }
  // One worker, so that a tree's state changes reach the subscribers in the order they happened.
  void postNotify(std::function<void()> fn) { notifier_.Post(std::move(fn)); }
  void notify(const LPath& root, bool working);
  void loop();
  void fullCheck(std::set<LPath>& reported);
  void singleCheck(const LPath& root, std::set<LPath>& reported);
  bool pathExists(const LPath& path);
  void notifyExistsChange(const LPath& root, bool exists);
  void sendToLoop(const concurrent::Chan<LPath>& ch, const LPath& root);
  std::thread endLoop(bool keepOwnThread);

  fsenv::Env& env_;
  concurrent::Clock& clock_;
  std::mutex mu_;
  std::map<LPath, std::shared_ptr<WorkingTree>> trees_;
  std::map<LPath, bool> treeIsWorking_;
  std::map<WatcherID, Update> subscribers_;
  WatcherID nextid_ = 0;
  std::map<int64_t, ExistsCallback> existsSubscribers_;
  std::atomic<int64_t> idseed_{0};
  std::shared_ptr<trace::Tracer> tracer_;
  std::set<LPath> missingRoots_;
  concurrent::Chan<LPath> newRoot_ = concurrent::Chan<LPath>::Make();
  concurrent::Chan<LPath> checkThis_ = concurrent::Chan<LPath>::Make();
  concurrent::Chan<concurrent::Unit> stop_ = concurrent::Chan<concurrent::Unit>::Make();
  bool loopStarted_ = false;
  bool stopped_ = false;
  std::thread loop_;
  concurrent::TaskGroup senders_;  // hand new roots to the loop
  TaskPool pool_;
  TaskPool notifier_{1};
};

std::shared_ptr<WorkWatcherImpl> NewWorkWatcher(std::shared_ptr<trace::Tracer> tracer,
                                                fsenv::Env& env, concurrent::Clock& clock,
                                                int workers = 2);

}  // namespace qorsa::workingtree

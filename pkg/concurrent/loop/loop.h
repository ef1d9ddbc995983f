// One task that owns some state. Everything that touches the state runs on that task: other
// tasks post closures to it, or run a function there and wait for its answer. The owner's own
// select takes the queued closures beside its ticks, so the state needs no lock. A loop that
// Serves instead has no task of its own: its closures run one at a time as short tasks of an
// executor, and its timers post closures to it.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/executor.h"
#include "pkg/errors/errors.h"

namespace qorsa::loop {

// What Run answers once the loop has ended: "qorsad is stopping".
const Error& ErrStopped();

class Loop {
 public:
  Loop();
  // Ends the loop first when its owner has not.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Queues task behind those already queued; false, and the task dropped unrun, once the loop
  // has ended. Tasks queued before the loop serves wait for it.
  bool Post(std::function<void()> task);

  // Runs f on the loop and returns what f returns (an Error or a Result<T>): at once when
  // called on the loop's own task, otherwise once the tasks queued before it have run. A loop
  // that ends before f ran answers ErrStopped().
  template <class F>
  auto Run(F f) -> decltype(f());

  // --- the owner's side -----------------------------------------------------------------
  // Makes the calling task the loop's own; it then serves until End.
  void Bind();
  // Readable while a task waits; the owner's select takes it and calls RunOne.
  const concurrent::Chan<concurrent::Unit>& Pending() const;
  // Runs the oldest queued task on the loop's task, if there is one.
  void RunOne();
  // Refuses every later task and drops the queued ones (their Run callers get ErrStopped()).
  // Called off the loop of a loop that Serves, it waits for the task that runs now: none runs
  // once it returns.
  void End();

  // --- serving without a task of its own (instead of Bind) ---------------------------------
  // From now on the queued tasks run in order, one at a time, each as a short task of executor
  // (which must outlive the loop's serving); between them the loop holds no thread. A task that
  // throws is dropped (its Run caller gets ErrStopped()) and onFault, when set, is told on the
  // loop's task; the loop goes on. Once the executor refuses it, the loop ends.
  using FaultHandler = std::function<void(std::string_view what)>;
  void Serve(concurrent::Executor& executor, FaultHandler onFault);
  // Queues task once d has passed on clock, unless the timer is stopped first or the loop has
  // ended by then.
  concurrent::Timer After(concurrent::Clock& clock, concurrent::Duration d, std::function<void()> task);
  // Queues task with the time of each tick, every d until the loop ends. A tick that comes while
  // the last one still waits to run is dropped, as a slow ticker's receiver misses it.
  void Every(concurrent::Clock& clock, concurrent::Duration d, std::function<void(concurrent::Time)> task);

  bool Serving() const;
  bool Ended() const;
  // The calling task is the loop's own, while it serves.
  bool OnLoop() const;
  // The calling task may touch the loop's state: its own task while it serves; before the loop
  // serves and after it ended only its owner runs. Debug builds abort otherwise.
  void AssertOwned() const;

 private:
  struct Core;
  struct Tick;
  // Queues task and waits until it has run (true) or was dropped (false).
  bool call(std::function<void()> task);

  // Shared with the executor's tasks and the timers, which may outlive the loop.
  std::shared_ptr<Core> core_;
};

template <class F>
auto Loop::Run(F f) -> decltype(f()) {
  using R = decltype(f());
  if (OnLoop()) return f();
  std::optional<R> out;
  if (call([&] { out.emplace(f()); })) return std::move(*out);
  if constexpr (std::is_same_v<R, Error>) {
    return ErrStopped();
  } else {
    return errors::Fail(ErrStopped());
  }
}

// A value that any task reads as an unchanging snapshot. The composition root makes it before
// its owner exists, so services built earlier read it from the start; the owner then writes it
// through a Published.
template <class T>
class Feed {
 public:
  explicit Feed(T initial = T{}) : value_(std::make_shared<const T>(std::move(initial))) {}

  std::shared_ptr<const T> Get() const { return value_.load(); }

 private:
  template <class>
  friend class Published;
  void set(T next) { value_.store(std::make_shared<const T>(std::move(next))); }

  std::atomic<std::shared_ptr<const T>> value_;
};

// A value that one loop writes and any task reads as an unchanging snapshot.
template <class T>
class Published {
 public:
  explicit Published(const Loop& owner, T initial = T{})
      : Published(owner, std::make_shared<Feed<T>>(std::move(initial))) {}
  // Writes into a feed that others read already.
  Published(const Loop& owner, std::shared_ptr<Feed<T>> feed) : owner_(owner), feed_(std::move(feed)) {}

  std::shared_ptr<const T> Get() const { return feed_->Get(); }
  void Set(T next) {
    owner_.AssertOwned();
    feed_->set(std::move(next));
  }

 private:
  const Loop& owner_;
  std::shared_ptr<Feed<T>> feed_;
};

// Messages to a loop's owner from services built before it. Posts wait until the owner
// attaches its loop and handler; from then on each runs as a task of that loop, in the order of
// posting. After Detach (or once the loop ended) posts are dropped.
template <class T>
class Mailbox {
 public:
  void Post(T message) {
    std::lock_guard lock(mu_);
    if (detached_) return;
    if (!loop_) {
      waiting_.push_back(std::move(message));
      return;
    }
    postLocked(std::move(message));
  }

  // Once, by the owner; the messages posted so far are queued on loop at once.
  void Attach(Loop& loop, std::function<void(T)> handle) {
    std::lock_guard lock(mu_);
    if (detached_ || loop_) return;
    loop_ = &loop;
    handle_ = std::make_shared<const std::function<void(T)>>(std::move(handle));
    for (T& m : waiting_) postLocked(std::move(m));
    waiting_.clear();
  }

  // The owner goes: nothing is handed to it any more (tasks it has queued already still run on
  // its loop, which ends with it).
  void Detach() {
    std::lock_guard lock(mu_);
    detached_ = true;
    loop_ = nullptr;
    waiting_.clear();
  }

 private:
  void postLocked(T message) {
    (void)loop_->Post([handle = handle_, m = std::move(message)]() mutable { (*handle)(std::move(m)); });
  }

  std::mutex mu_;
  Loop* loop_ = nullptr;
  bool detached_ = false;
  std::shared_ptr<const std::function<void(T)>> handle_;
  std::deque<T> waiting_;
};

}  // namespace qorsa::loop

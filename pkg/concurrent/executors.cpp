/*
 * Runs posted tasks, on pooled threads or on the caller's own. A post to the pool lands in an idle
 * worker's slot or, with none idle, in a shared queue; a worker lists itself as idle only when
 * that queue is empty, under the same mutex, so no task queues while a listed worker waits.
 * LimitedExecutor counts slots on a base executor and lets a finishing task pull the next one.
 * Tasks are called with no executor lock held, since they may post or stop.
 */
#include "pkg/concurrent/executors.h"

#include <algorithm>
#include <exception>

#include "pkg/log/log.h"

namespace qorsa::concurrent {

namespace {
// Set on a thread whose task stopped the executor it runs on: the executor may be gone once the
// task returns, so the thread leaves without touching it.
thread_local bool tl_leave = false;
}  // namespace

ThreadExecutor::ThreadExecutor(size_t max) : max_(std::max<size_t>(max, 1)) {}

bool ThreadExecutor::Post(std::function<void(std::stop_token)> fn) {
  Worker* idle = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    if (idle_.empty()) {
      queue_.push_back(std::move(fn));
      if (threads_.size() < max_) {
        // The worker sits behind a pointer, so its address holds when workers_ grows. The new
        // thread takes the oldest queued task, not necessarily this one.
        Worker* w = workers_.emplace_back(std::make_unique<Worker>()).get();
        threads_.emplace_back([this, w] { work(*w); });
      }
      return true;
    }
    idle = idle_.back();
    idle_.pop_back();
    // Off the idle list, the worker belongs to this call alone, so its slot can be filled. A
    // concurrent Stop no longer sees it there and just joins its thread after the task.
    idle->task = std::move(fn);
  }
  idle->Wake();
  return true;
}

void ThreadExecutor::work(Worker& self) {
  for (;;) {
    std::function<void(std::stop_token)> fn;
    {
      std::lock_guard lock(mu_);
      // The queue comes before the stop flag, so tasks accepted earlier still run while stopping.
      if (!queue_.empty()) {
        fn = std::move(queue_.front());
        queue_.pop_front();
      } else if (stopped_) {
        return;
      } else {
        idle_.push_back(&self);
      }
    }
    if (!fn) {
      // A wake-up sent before this call is not lost: woken stays set until Sleep consumes it.
      self.Sleep();
      fn = std::move(self.task);
      // A moved-from std::function has an unspecified value; clearing it keeps the empty check
      // right next time.
      self.task = nullptr;
      if (!fn) return;  // stopped
    }
    try {
      fn(stop_.get_token());
    } catch (const std::exception& e) {
      fault(e.what());
    } catch (...) {
      fault("an exception of unknown type");
    }
    fn = nullptr;  // what the task holds goes before the thread waits again
    if (tl_leave) {
      tl_leave = false;
      return;
    }
  }
}

void ThreadExecutor::SetFaultHandler(FaultHandler onFault) {
  std::lock_guard lock(faultMu_);
  onFault_ = std::move(onFault);
}

void ThreadExecutor::fault(const std::string& what) {
  FaultHandler f;
  {
    std::lock_guard lock(faultMu_);
    f = onFault_;
  }
  if (f) {
    f(what);
  } else {
    log::Printf("a task ended with an exception: {}", what);
  }
}

void ThreadExecutor::Stop() {
  std::vector<std::thread> threads;
  std::vector<Worker*> idle;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Joining needs mu_ free, as the workers lock it on their way out. Taking the list also makes
    // Threads() zero afterwards.
    threads.swap(threads_);
    idle.swap(idle_);
  }
  stop_.request_stop();
  for (Worker* w : idle) w->Wake();
  for (auto& t : threads) {
    // A task that stops its own executor cannot wait for itself; its thread ends on its own.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
      tl_leave = true;
      continue;
    }
    t.join();
  }
}

bool ThreadExecutor::Stopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

size_t ThreadExecutor::Threads() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

struct LimitedExecutor::State {
  std::mutex mu;
  std::deque<std::function<void(std::stop_token)>> queue;
  size_t running = 0;
  size_t max = 1;
};

LimitedExecutor::LimitedExecutor(Executor& base, size_t max) : base_(base), s_(std::make_shared<State>()) {
  s_->max = std::max<size_t>(max, 1);
}

bool LimitedExecutor::Post(std::function<void(std::stop_token)> fn) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->running >= s_->max) {
      s_->queue.push_back(std::move(fn));
      return true;
    }
    // The slot is taken before the base is asked, so concurrent posts cannot exceed max; a refusal
    // gives it back.
    ++s_->running;
  }
  // One task of the base runs fn and then whatever queued meanwhile.
  auto first = std::make_shared<std::function<void(std::stop_token)>>(std::move(fn));
  if (base_.Post([s = s_, first](std::stop_token stop) { drain(s, std::move(*first), stop); })) return true;
  std::lock_guard lock(s_->mu);
  --s_->running;
  return false;
}

void LimitedExecutor::drain(const std::shared_ptr<State>& s, std::function<void(std::stop_token)> fn,
                            std::stop_token stop) {
  for (;;) {
    fn(stop);
    fn = nullptr;
    // The empty check and the slot's release share one lock, so a post either finds a free slot or
    // has its task picked up here.
    std::lock_guard lock(s->mu);
    if (s->queue.empty()) {
      --s->running;
      return;
    }
    fn = std::move(s->queue.front());
    s->queue.pop_front();
  }
}

// An already requested token runs the callback inside this constructor, which works because c_ is
// declared, and so built, before cb_.
StopChan::StopChan(std::stop_token stop) : cb_(std::move(stop), [c = c_] { c.Close(); }) {}

bool InlineExecutor::Post(std::function<void(std::stop_token)> fn) {
  std::stop_token token;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    token = stop_.get_token();
  }
  fn(token);
  return true;
}

void InlineExecutor::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stop_.request_stop();
}

bool ManualExecutor::Post(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  queue_.push_back(std::move(fn));
  return true;
}

size_t ManualExecutor::Pending() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool ManualExecutor::RunOne() {
  std::function<void(std::stop_token)> fn;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return false;
    fn = std::move(queue_.front());
    queue_.pop_front();
  }
  fn(stop_.get_token());
  return true;
}

size_t ManualExecutor::RunAll() {
  size_t n = 0;
  while (RunOne()) ++n;
  return n;
}

void ManualExecutor::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stop_.request_stop();
  // Posts are refused by now, so tasks cannot extend the queue and this ends.
  RunAll();
}

}  // namespace qorsa::concurrent

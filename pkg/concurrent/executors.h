// The executors behind Executor: the pool of threads that the composition root owns and joins at
// stop, and two for tests (one that runs each task at once, one that a test drives).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/executor.h"

namespace qorsa::concurrent {

// Runs tasks on at most max threads, started as tasks arrive and kept until Stop; tasks beyond
// max wait in order for a free thread. Tasks that block for long (a service's own loop) count
// against max for as long as they run, so a bounded pool must have room for all of them.
class ThreadExecutor final : public Executor {
 public:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  explicit ThreadExecutor(size_t max = kUnbounded);
  ~ThreadExecutor() override { Stop(); }
  ThreadExecutor(const ThreadExecutor&) = delete;
  ThreadExecutor& operator=(const ThreadExecutor&) = delete;

  using Executor::Post;
  bool Post(std::function<void(std::stop_token)> fn) override;

  // Told of every exception that a task lets out: the task ends there and its thread goes on
  // with the next one. Until one is set, the process log is told.
  using FaultHandler = std::function<void(const std::string& what)>;
  void SetFaultHandler(FaultHandler onFault);

  // Refuses later tasks, requests the stop token of every task, lets the tasks still queued run
  // (their token already requested) and joins every thread. Called on one of the executor's own
  // tasks, it joins the others and that task's thread ends once the task returns. A call while
  // another is under way returns at once.
  void Stop();
  bool Stopped();
  // Threads started so far.
  size_t Threads();

 private:
  // One thread's own wake-up: a task goes straight to an idle thread, which then needs no lock
  // to take it, and only that thread wakes. An empty task wakes it to leave.
  struct Worker {
    // Not a semaphore: the library's spins by yielding the processor before it sleeps, which
    // costs a switch each time on a busy machine.
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    std::function<void(std::stop_token)> task;  // set before woken
    void Wake() {
      {
        std::lock_guard lock(mu);
        woken = true;
      }
      cv.notify_one();
    }
    void Sleep() {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return woken; });
      woken = false;
    }
  };

  void work(Worker& self);
  void fault(const std::string& what);

  const size_t max_;
  std::mutex faultMu_;
  FaultHandler onFault_;
  std::stop_source stop_;
  std::mutex mu_;
  // Tasks that found no idle thread, for the next thread that is done with its task.
  std::deque<std::function<void(std::stop_token)>> queue_;
  // The threads waiting for a task, the latest first: its caches are the warmest.
  std::vector<Worker*> idle_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
  // Kept until the executor goes, so that a wake-up never outlives its thread's worker.
  std::vector<std::unique_ptr<Worker>> workers_;
};

// Runs at most max of its tasks at once on another executor, which must outlive them; the rest
// wait in order. Tasks already handed on keep running after this object is gone.
class LimitedExecutor final : public Executor {
 public:
  LimitedExecutor(Executor& base, size_t max);
  using Executor::Post;
  bool Post(std::function<void(std::stop_token)> fn) override;

 private:
  struct State;
  static void drain(const std::shared_ptr<State>& s, std::function<void(std::stop_token)> fn, std::stop_token stop);
  Executor& base_;
  std::shared_ptr<State> s_;
};

// A channel closed once a task's stop token is requested, for the task's selects.
class StopChan {
 public:
  explicit StopChan(std::stop_token stop);
  StopChan(const StopChan&) = delete;
  StopChan& operator=(const StopChan&) = delete;
  const Chan<Unit>& C() const { return c_; }

 private:
  const Chan<Unit> c_ = Chan<Unit>::Make();
  std::stop_callback<std::function<void()>> cb_;
};

// Runs each task at once on the task that posts it.
class InlineExecutor final : public Executor {
 public:
  using Executor::Post;
  bool Post(std::function<void(std::stop_token)> fn) override;
  // Requests the token of a task still running and refuses later ones.
  void Stop();

 private:
  std::mutex mu_;
  bool stopped_ = false;
  std::stop_source stop_;
};

// Keeps posted tasks until the test runs them, on the test's own task.
class ManualExecutor final : public Executor {
 public:
  ~ManualExecutor() override { Stop(); }
  using Executor::Post;
  bool Post(std::function<void(std::stop_token)> fn) override;

  size_t Pending();
  // Runs the oldest queued task; false when none was queued.
  bool RunOne();
  // Runs tasks until none is queued, also those that the tasks post; how many ran.
  size_t RunAll();
  // Refuses later tasks, requests the tokens and runs what is still queued.
  void Stop();

 private:
  std::mutex mu_;
  std::deque<std::function<void(std::stop_token)>> queue_;
  bool stopped_ = false;
  std::stop_source stop_;
};

}  // namespace qorsa::concurrent

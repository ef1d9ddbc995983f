// Tasks: Go starts a detached task; WaitGroup waits for a set of them to finish; a TaskGroup
// owns its tasks and joins them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace qorsa::concurrent {

// Runs fn in a new detached task. The caller makes sure everything fn uses outlives it.
void Go(std::function<void()> fn);

// Go's sync.WaitGroup: Add before starting the work, Done when one piece ends, Wait until the
// counter is back to zero. A counter below zero is a programming error (the process aborts).
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int64_t delta);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

// Tasks that one object owns: Stop (or the destructor) asks each to stop and joins it, so no
// task outlives what it uses. Finished tasks are joined whenever a new one starts.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a task of its own; false (fn not run) once the group has stopped.
  bool Go(std::function<void(std::stop_token)> fn);
  bool Go(std::function<void()> fn) {
    return Go([fn = std::move(fn)](std::stop_token) { fn(); });
  }
  // Asks every task to stop and waits for all of them. Must not run on one of them.
  void Stop();

 private:
  struct Task {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::mutex mu_;
  bool stopped_ = false;
  std::list<std::shared_ptr<Task>> tasks_;
};

}  // namespace qorsa::concurrent

// Tasks: a WaitGroup waits for a set of pieces of work to finish; a TaskGroup owns its tasks and
// joins them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

#include "pkg/concurrent/executors.h"

namespace qorsa::concurrent {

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
// task outlives what it uses. Declare it after everything its tasks use.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a task of its own; false (fn not run) once the group has stopped.
  bool Go(std::function<void(std::stop_token)> fn) { return tasks_.Post(std::move(fn)); }
  bool Go(std::function<void()> fn) { return tasks_.Post(std::move(fn)); }
  // Asks every task to stop and waits for all of them; a task that stops its own group is not
  // waited for.
  void Stop() { tasks_.Stop(); }

 private:
  ThreadExecutor tasks_;
};

}  // namespace qorsa::concurrent

// Tasks: Go starts a detached task; WaitGroup waits for a set of them to finish.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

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

}  // namespace qorsa::concurrent

/*
 * Counts outstanding work under a mutex and wakes the waiters, all together, when the count comes
 * back to zero.
 */
#include "pkg/concurrent/go.h"

#include "pkg/concurrent/chan.h"

namespace qorsa::concurrent {

void WaitGroup::Add(int64_t delta) {
  std::lock_guard lock(mu_);
  n_ += delta;
  if (n_ < 0) detail::Panic("negative WaitGroup counter");
  if (n_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return n_ == 0; });
}

}  // namespace qorsa::concurrent

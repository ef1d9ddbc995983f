#include "pkg/concurrent/throttler/throttler.h"

namespace qorsa::throttler {

bool ThrottlerImpl::Empty() {
  std::lock_guard lock(mu_);
  return free_ == cap_;
}

int64_t ThrottlerImpl::FreeSlots() {
  std::lock_guard lock(mu_);
  return free_;
}

int64_t ThrottlerImpl::TotalSlots() {
  std::lock_guard lock(mu_);
  return cap_;
}

bool ThrottlerImpl::TryClaim(const signal::Signal& sig, bool highPriority) {
  std::lock_guard lock(mu_);
  if (free_ > 0) {
    --free_;
    return true;
  }
  (highPriority ? highPri_ : lowPri_).push_back(sig);
  return false;
}

// A slot pays back debt first; otherwise it passes to the first waiter without becoming free.
// Notify only starts the delivery task, so this never waits while mu_ is held.
void ThrottlerImpl::ReleaseStepLocked() {
  if (free_ < 0) {
    ++free_;
    return;
  }
  for (auto* q : {&highPri_, &lowPri_}) {
    if (!q->empty()) {
      signal::Signal s = std::move(q->front());
      q->pop_front();
      s.Notify();
      return;
    }
  }
  ++free_;
}

void ThrottlerImpl::Release() {
  std::lock_guard lock(mu_);
  ReleaseStepLocked();
}

void ThrottlerImpl::Resize(int64_t n) {
  std::lock_guard lock(mu_);
  if (n > cap_) {
    for (int64_t i = cap_; i < n; ++i) ReleaseStepLocked();
  } else {
    free_ -= cap_ - n;
  }
  cap_ = n;
}

bool SimpleThrottlerImpl::Claim() {
  int64_t f = free_.load();
  if (f <= 0) return false;
  return free_.compare_exchange_strong(f, f - 1);
}

bool SimpleThrottlerImpl::Empty() const { return free_.load() == cap_.load(); }

void SimpleThrottlerImpl::ForceClaim() { free_.fetch_sub(1); }

int64_t SimpleThrottlerImpl::FreeSlots() const { return free_.load(); }

void SimpleThrottlerImpl::Release() { free_.fetch_add(1); }

void SimpleThrottlerImpl::Resize(int64_t n) {
  int64_t old = cap_.exchange(n);
  free_.fetch_add(n - old);
}

int64_t SimpleThrottlerImpl::TotalSlots() const { return cap_.load(); }

std::shared_ptr<Throttler> NewThrottler(int64_t size) { return std::make_shared<ThrottlerImpl>(size); }

std::shared_ptr<SimpleThrottlerImpl> NewSimpleThrottler(int64_t size) {
  return std::make_shared<SimpleThrottlerImpl>(size);
}

std::shared_ptr<SimpleThrottler> NewCounter(int64_t slots) { return NewSimpleThrottler(slots); }

}  // namespace qorsa::throttler

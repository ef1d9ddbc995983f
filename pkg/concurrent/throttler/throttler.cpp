/*
 * Implements two slot counters: ThrottlerImpl guards its counts and queues with mu_, while
 * SimpleThrottlerImpl keeps two atomics and no queue. In the first, a claim takes a free slot or
 * joins a queue, and both Release and a growing Resize go through ReleaseStepLocked, which places
 * one slot at a time. Callbacks are gathered under the lock and passed to Run once it is let go.
 */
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

// A signal waiter carries ticket 0, which Withdraw refuses, so it stays queued until a release
// reaches it.
bool ThrottlerImpl::TryClaim(const signal::Signal& sig, bool highPriority) {
  std::lock_guard lock(mu_);
  if (free_ > 0) {
    --free_;
    return true;
  }
  (highPriority ? highPri_ : lowPri_).push_back(Waiter{0, sig, nullptr});
  return false;
}

uint64_t ThrottlerImpl::Claim(bool highPriority, Ready ready) {
  {
    std::lock_guard lock(mu_);
    if (free_ <= 0) {
      // Tickets start at 1, because 0 tells the caller that ready has already run.
      const uint64_t ticket = ++lastTicket_;
      (highPriority ? highPri_ : lowPri_).push_back(Waiter{ticket, {}, std::move(ready)});
      return ticket;
    }
    --free_;
  }
  ready();
  return 0;
}

bool ThrottlerImpl::Withdraw(uint64_t ticket) {
  if (ticket == 0) return false;
  std::lock_guard lock(mu_);
  for (auto* q : {&highPri_, &lowPri_}) {
    for (auto it = q->begin(); it != q->end(); ++it) {
      if (it->ticket != ticket) continue;
      q->erase(it);
      return true;
    }
  }
  return false;
}

void ThrottlerImpl::Run(Handed& handed) {
  for (auto& ready : handed) ready();
}

// A slot pays back debt first; otherwise it passes to the first waiter without becoming free.
// Notify never waits, and a callback runs only after mu_ is let go: a callback may claim or
// release again.
void ThrottlerImpl::ReleaseStepLocked(Handed& handed) {
  if (free_ < 0) {
    ++free_;
    return;
  }
  for (auto* q : {&highPri_, &lowPri_}) {
    if (!q->empty()) {
      Waiter w = std::move(q->front());
      q->pop_front();
      if (w.ready) {
        handed.push_back(std::move(w.ready));
      } else {
        w.sig.Notify();
      }
      return;
    }
  }
  ++free_;
}

void ThrottlerImpl::Release() {
  Handed handed;
  {
    std::lock_guard lock(mu_);
    ReleaseStepLocked(handed);
  }
  Run(handed);
}

void ThrottlerImpl::Resize(int64_t n) {
  Handed handed;
  {
    std::lock_guard lock(mu_);
    if (n > cap_) {
      for (int64_t i = cap_; i < n; ++i) ReleaseStepLocked(handed);
    } else {
      // May go negative: with 3 slots all in use, a resize to 1 gives 0 - 2 = -2.
      free_ -= cap_ - n;
    }
    cap_ = n;
  }
  Run(handed);
}

bool SimpleThrottlerImpl::Claim() {
  int64_t f = free_.load();
  if (f <= 0) return false;
  // Succeeds only while free_ still equals the f checked above, so two claims cannot both take the
  // last slot.
  return free_.compare_exchange_strong(f, f - 1);
}

bool SimpleThrottlerImpl::Empty() const { return free_.load() == cap_.load(); }

void SimpleThrottlerImpl::ForceClaim() { free_.fetch_sub(1); }

int64_t SimpleThrottlerImpl::FreeSlots() const { return free_.load(); }

void SimpleThrottlerImpl::Release() { free_.fetch_add(1); }

void SimpleThrottlerImpl::Resize(int64_t n) {
  // The exchange gives each of several concurrent resizes the size it replaced, so their
  // differences add up correctly in free_.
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

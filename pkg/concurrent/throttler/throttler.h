// Counting slot limits that cap how many operations of one kind run at once.
//
// Throttler queues callers that find no free slot and hands a released slot straight to the
// first waiter, high priority first. SimpleThrottlerImpl is a lock-free counter: a claim succeeds
// or fails at once, and a forced claim may overdraw it. Both can be resized while slots are in
// use; claims above a reduced size stay valid and are paid back by later releases (a debt, shown
// as a negative FreeSlots). Neither checks that releases match claims.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>
#include <mutex>

#include "pkg/concurrent/signal/signal.h"
#include "pkg/concurrent/throttler/port.h"

namespace qorsa::throttler {

class Throttler {
 public:
  virtual ~Throttler() = default;
  // No slot in use and no debt open.
  virtual bool Empty() = 0;
  virtual int64_t FreeSlots() = 0;
  virtual void Release() = 0;
  virtual void Resize(int64_t n) = 0;
  virtual int64_t TotalSlots() = 0;
  // True: the caller holds a slot now. False: sig has been queued and the caller holds a slot
  // once it receives from sig; it cannot withdraw and must take the signal. Use a fresh signal
  // for every claim, and Release exactly once per slot held.
  virtual bool TryClaim(const signal::Signal& sig, bool highPriority) = 0;

  // Calls ready once the caller holds a slot, without a task waiting for it: at once on this
  // task when a slot is free (0 returned), else on the task that frees one, after the
  // throttler's lock is let go; ready must not block. A queued claim gets a ticket, which
  // Withdraw takes back while ready has not been called: true then, and ready never runs.
  using Ready = std::function<void()>;
  virtual uint64_t Claim(bool highPriority, Ready ready) = 0;
  virtual bool Withdraw(uint64_t ticket) = 0;
};

class ThrottlerImpl final : public Throttler {
 public:
  explicit ThrottlerImpl(int64_t size) : free_(size), cap_(size) {}

  bool Empty() override;
  int64_t FreeSlots() override;
  void Release() override;
  void Resize(int64_t n) override;
  int64_t TotalSlots() override;
  bool TryClaim(const signal::Signal& sig, bool highPriority) override;
  uint64_t Claim(bool highPriority, Ready ready) override;
  bool Withdraw(uint64_t ticket) override;

 private:
  // One queued claim: a signal to notify or a callback to run.
  struct Waiter {
    uint64_t ticket = 0;
    signal::Signal sig;
    Ready ready;
  };
  // The callbacks of the claims a release handed slots to, run once mu_ is let go.
  using Handed = std::vector<Ready>;
  void ReleaseStepLocked(Handed& handed);
  static void Run(Handed& handed);

  std::mutex mu_;
  int64_t free_;
  int64_t cap_;
  uint64_t lastTicket_ = 0;
  std::deque<Waiter> highPri_;
  std::deque<Waiter> lowPri_;
};

// Lock-free: every access is one atomic operation, and Claim makes a single attempt, so it may
// fail while a slot is free when another task changed the count at the same moment.
class SimpleThrottlerImpl final : public SimpleThrottler {
 public:
  explicit SimpleThrottlerImpl(int64_t size) : free_(size), cap_(size) {}

  bool Claim();
  // free == cap, read one after the other (not a snapshot).
  bool Empty() const;
  void ForceClaim();
  int64_t FreeSlots() const;
  void Release();
  void Resize(int64_t n) override;
  int64_t TotalSlots() const;
  int64_t Size() const override { return TotalSlots(); }

 private:
  std::atomic<int64_t> free_;
  std::atomic<int64_t> cap_;
};

std::shared_ptr<Throttler> NewThrottler(int64_t size);
std::shared_ptr<SimpleThrottlerImpl> NewSimpleThrottler(int64_t size);

}  // namespace qorsa::throttler

// Wake-ups that never block the party that wakes.
#pragma once

#include <atomic>

#include "pkg/concurrent/chan.h"

namespace qorsa::signal {

// A queue of empty values without bound, so notifying never blocks; a value nobody receives
// stays queued.
class Signal {
 public:
  // The nil signal; use NewSignal.
  Signal() = default;

  void Notify() const;
  // The queue receivers take the values from (usable in a select).
  const concurrent::Chan<concurrent::Unit>& C() const { return ch_; }
  // Blocks until a value is taken.
  void Wait() const { ch_.Recv(); }

 private:
  friend Signal NewSignal();
  explicit Signal(concurrent::Chan<concurrent::Unit> ch) : ch_(std::move(ch)) {}
  concurrent::Chan<concurrent::Unit> ch_;
};

Signal NewSignal();

// A signal that sends at most one value however often it is notified.
class SignalOnce {
 public:
  SignalOnce() : sig_(NewSignal()) {}
  SignalOnce(const SignalOnce&) = delete;
  SignalOnce& operator=(const SignalOnce&) = delete;

  // Only the first call notifies.
  void Notify();
  // Receives the one value (blocks until notified; a second Wait blocks for ever).
  void Wait() const { sig_.Wait(); }
  const concurrent::Chan<concurrent::Unit>& C() const { return sig_.C(); }

 private:
  Signal sig_;
  std::atomic<bool> done_{false};
};

inline SignalOnce NewSignalOnce() { return SignalOnce(); }

}  // namespace qorsa::signal

#include "pkg/concurrent/signal/signal.h"

#include <limits>

namespace qorsa::signal {

// Each notification waits in the queue until a receiver takes it.
Signal NewSignal() {
  return Signal(concurrent::Chan<concurrent::Unit>::Make(std::numeric_limits<size_t>::max()));
}

void Signal::Notify() const {
  (void)ch_.TrySend(concurrent::Unit{});
}

void SignalOnce::Notify() {
  bool expected = false;
  if (done_.compare_exchange_strong(expected, true)) sig_.Notify();
}

}  // namespace qorsa::signal

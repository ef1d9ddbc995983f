#include "pkg/concurrent/signal/signal.h"

#include "pkg/concurrent/go.h"

namespace qorsa::signal {

Signal NewSignal() { return Signal(concurrent::Chan<concurrent::Unit>::Make()); }

void Signal::Notify() const {
  concurrent::Go([ch = ch_] { ch.Send(concurrent::Unit{}); });
}

void SignalOnce::Notify() {
  bool expected = false;
  if (done_.compare_exchange_strong(expected, true)) sig_.Notify();
}

}  // namespace qorsa::signal

#include "pkg/concurrent/signal/signal.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tools/testsupport/eventually.h"

namespace qorsa::signal {
namespace {
namespace signal_test {

using namespace std::chrono_literals;

// Waits up to a generous real time for a value; the signal's sender runs in its own task.
bool TakeWithin(const concurrent::Chan<concurrent::Unit>& c, std::chrono::milliseconds limit) {
  return testsupport::Eventually([&] { return bool(c.TryRecv()); }, limit);
}

TEST(Signal, NotifyNeverBlocksAndEveryValueWaits) {
  Signal s = NewSignal();
  auto start = std::chrono::steady_clock::now();
  s.Notify();
  s.Notify();  // no receiver yet: neither call may block
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(s.C().Len(), 2u) << "both values wait in the queue";
  EXPECT_TRUE(TakeWithin(s.C(), 5s));
  s.Wait();  // the second value is waiting too
  EXPECT_FALSE(TakeWithin(s.C(), 30ms)) << "two notifications give exactly two values";
}

TEST(Signal, UsableInSelect) {
  Signal s = NewSignal();
  s.Notify();
  bool woke = false;
  concurrent::Select().Recv(s.C(), [&] { woke = true; }).Wait();
  EXPECT_TRUE(woke);
}

TEST(SignalOnce, SendsExactlyOnce) {
  SignalOnce once;
  once.Notify();
  once.Notify();
  once.Notify();
  once.Wait();
  EXPECT_FALSE(TakeWithin(once.C(), 30ms)) << "a second Wait would block";
}

TEST(SignalOnce, ConcurrentNotifiersSendOneValue) {
  SignalOnce once;
  std::thread a([&] { for (int i = 0; i < 100; ++i) once.Notify(); });
  std::thread b([&] { for (int i = 0; i < 100; ++i) once.Notify(); });
  a.join();
  b.join();
  once.Wait();
  EXPECT_FALSE(TakeWithin(once.C(), 30ms));
}

}  // namespace signal_test
}  // namespace
}  // namespace qorsa::signal

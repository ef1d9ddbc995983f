#include "pkg/concurrent/timer/timer.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/concurrent/executors.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::timer {
namespace {
namespace timer_test {

using namespace std::chrono_literals;
using concurrent::FakeClock;

// Done is unbuffered and fed by a task of the timer: look for a value for a little real time.
bool Delivered(const RestartableTimer& t, std::chrono::milliseconds within = 50ms) {
  return testsupport::Eventually([&] { return bool(t.Done().TryRecv()); }, within);
}

TEST(RestartableTimer, EveryStartPushesTheExpiryBack) {
  FakeClock clock;
  auto start = clock.Now();
  concurrent::ThreadExecutor executor;
  RestartableTimer t = NewRestartableTimer(clock, executor);
  t.Start(3s);
  clock.Advance(2s);
  t.Start(3s);
  clock.Advance(3s - 1ns);
  EXPECT_FALSE(Delivered(t)) << "fired at the first expiry despite the second Start";
  clock.Advance(1ns);
  t.Done().Recv();
  EXPECT_EQ(clock.Now(), start + 5s);
  EXPECT_FALSE(Delivered(t)) << "Done delivers once";
}

TEST(RestartableTimer, CannotBeStartedAgainAfterExpiry) {
  FakeClock clock;
  concurrent::ThreadExecutor executor;
  RestartableTimer t = NewRestartableTimer(clock, executor);
  t.Start(1s);
  clock.Advance(1s);
  t.Done().Recv();
  t.Start(1s);
  t.Start(5s);
  EXPECT_EQ(clock.Pending(), 0u) << "no timer is armed after expiry";
  clock.Advance(1h);
  EXPECT_FALSE(Delivered(t));
}

TEST(RestartableTimer, StartRightAfterExpiryEitherRestartsOrReportsOnce) {
  // Start races with the waiting task taking the expiry. Whichever wins, the outcome is one of
  // the two sound ones: the timer restarted and reports only after the new quiet period, or it
  // had already expired and reports that expiry. It never reports the old expiry after a
  // restart.
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    FakeClock clock;
    concurrent::ThreadExecutor executor;
    RestartableTimer t = NewRestartableTimer(clock, executor);
    t.Start(3s);
    clock.Advance(3s);
    if (i % 2) std::this_thread::sleep_for(1ms);  // let the waiting task get ahead sometimes
    t.Start(3s);
    bool restarted = clock.Pending() == 1;
    if (restarted) {
      EXPECT_FALSE(Delivered(t, 20ms));
      clock.Advance(3s);
    }
    t.Done().Recv();
    EXPECT_FALSE(Delivered(t, 5ms));
  }
}

TEST(RestartableTimer, RealClock) {
  concurrent::ThreadExecutor executor;
  RestartableTimer t = NewRestartableTimer(concurrent::RealClock(), executor);
  const auto start = std::chrono::steady_clock::now();
  t.Start(100ms);
  std::this_thread::sleep_for(10ms);  // the restart comes later on the real clock than the start
  const auto restarted = std::chrono::steady_clock::now();
  t.Start(100ms);
  t.Done().Recv();
  const auto end = std::chrono::steady_clock::now();
  // A loaded machine can oversleep past the first expiry, which then stands.
  if (restarted - start < 100ms) {
    EXPECT_GE(end - restarted, 100ms);
  } else {
    EXPECT_GE(end - start, 100ms);
  }
}

}  // namespace timer_test
}  // namespace
}  // namespace qorsa::timer

/*
 * Drives a ticker with a fake clock to pin down tick times and cleanup, then takes two ticks from
 * the real clock.
 */
#include "pkg/concurrent/ticker/ticker.h"

#include <chrono>

#include <gtest/gtest.h>

namespace qorsa::ticker {
namespace {
namespace ticker_test {

using namespace std::chrono_literals;

TEST(Ticker, TicksWithTheClock) {
  concurrent::FakeClock clock;
  auto start = clock.Now();
  {
    auto t = NewTicker(1h, clock);
    clock.Advance(1h);
    auto got = t->Tick().TryRecv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, start + 1h);
    // One minute short of the second tick; the minute after it completes the period.
    clock.Advance(59min);
    EXPECT_FALSE(t->Tick().TryRecv().has_value());
    clock.Advance(1min);
    EXPECT_TRUE(t->Tick().TryRecv().has_value());
    EXPECT_EQ(clock.Pending(), 1u);
  }
  // The inner scope has destroyed the ticker, so the clock must have nothing left pending.
  EXPECT_EQ(clock.Pending(), 0u) << "a destroyed ticker stops";
}

TEST(Ticker, RealClock) {
  auto t = NewTicker(2ms, concurrent::RealClock());
  EXPECT_TRUE(t->Tick().Recv().has_value());
  EXPECT_TRUE(t->Tick().Recv().has_value());
}

}  // namespace ticker_test
}  // namespace
}  // namespace qorsa::ticker

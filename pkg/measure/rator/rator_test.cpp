#include "pkg/measure/rator/rator.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace qorsa::rator {
namespace {
namespace rator_test {

using namespace std::chrono_literals;
using concurrent::FakeClock;

constexpr int64_t kMiB = 1 << 20;

// Feeds rate bytes per second for d: each millisecond's share is written at its start.
void Stream(FakeClock& clock, Rator& r, int64_t rate, std::chrono::milliseconds d) {
  for (int64_t ms = 0; ms < d.count(); ++ms) {
    int64_t n = (ms + 1) * rate / 1000 - ms * rate / 1000;
    EXPECT_EQ(r.Write(n), n);
    clock.Advance(1ms);
  }
}

TEST(Rator, IdleMonitorReadsZero) {
  FakeClock clock;
  auto r = New(clock);
  EXPECT_EQ(r->Rate(), 0);
  EXPECT_EQ(r->RateString(), "0bytes/s");
  clock.Advance(7s);
  EXPECT_EQ(r->Rate(), 0);
  EXPECT_EQ(r->RateString(), "0bytes/s");
  MonitorStatus s = r->Status();
  EXPECT_TRUE(s.Active);
  EXPECT_EQ(s.Bytes, 0);
  EXPECT_EQ(s.Samples, 70);
  EXPECT_EQ(s.Idle, Duration(7s));
}

TEST(Rator, SteadyStreamReadsItsRate) {
  FakeClock clock;
  auto r = New(clock);
  Time start = clock.Now();
  Stream(clock, *r, kMiB, 5s);
  EXPECT_NEAR(static_cast<double>(r->Rate()), static_cast<double>(kMiB), kMiB * 0.01);
  EXPECT_EQ(r->RateString(), "1.00MiB/s");

  MonitorStatus s = r->Status();
  EXPECT_EQ(s.Start, start);
  EXPECT_EQ(s.Duration, Duration(5s));
  EXPECT_EQ(s.Bytes, 5 * kMiB);
  EXPECT_EQ(s.Samples, 50);
  EXPECT_EQ(s.Idle, Duration(1ms));  // the last write was at the start of the last millisecond
  EXPECT_NEAR(static_cast<double>(s.InstRate), static_cast<double>(kMiB), kMiB * 0.01);
  EXPECT_NEAR(static_cast<double>(s.AvgRate), static_cast<double>(kMiB), kMiB * 0.01);
  EXPECT_GE(s.PeakRate, s.CurRate);
}

TEST(Rator, RateFollowsChangesOverTheWindow) {
  FakeClock clock;
  auto r = New(clock);
  Stream(clock, *r, 4 * kMiB, 5s);
  // Half the window at a quarter of the rate: the average of the two halves.
  Stream(clock, *r, kMiB, 2500ms);
  EXPECT_NEAR(static_cast<double>(r->Rate()), 2.5 * kMiB, kMiB * 0.05);
  // The stream stops: the rate falls as idle samples fill the window, to 0 after 5 s.
  clock.Advance(2500ms);
  EXPECT_NEAR(static_cast<double>(r->Rate()), 0.5 * kMiB, kMiB * 0.05);
  clock.Advance(2500ms);
  EXPECT_EQ(r->Rate(), 0);
  MonitorStatus s = r->Status();
  EXPECT_EQ(s.Idle, Duration(5s + 1ms));
  EXPECT_EQ(s.InstRate, 0);
  EXPECT_NEAR(static_cast<double>(s.PeakRate), 4.0 * kMiB, kMiB * 0.05);
  // A long silence, then one sample's burst: it is averaged over a window of idle samples, and
  // the bytes from before the silence do not come back.
  clock.Advance(1h);
  r->Write(kMiB / 10);
  clock.Advance(100ms);
  EXPECT_EQ(r->Rate(), kMiB / 10 * 10 / Rator::kWindow);
}

TEST(Rator, DoneFreezesTheFigures) {
  FakeClock clock;
  auto r = New(clock);
  Stream(clock, *r, kMiB, 2s);
  int64_t rate = r->Rate();
  EXPECT_EQ(r->Done(), 2 * kMiB);
  MonitorStatus before = r->Status();
  EXPECT_FALSE(before.Active);

  clock.Advance(10s);
  r->Write(12345);
  EXPECT_EQ(r->Rate(), rate);
  MonitorStatus after = r->Status();
  EXPECT_EQ(after.Bytes, 2 * kMiB);
  EXPECT_EQ(after.Duration, Duration(2s));
  EXPECT_EQ(after.Samples, before.Samples);
  EXPECT_EQ(after.CurRate, before.CurRate);
  EXPECT_EQ(r->Done(), 2 * kMiB);
}

TEST(Rator, OneWriterAndReadersAtOnce) {
  Rator r(concurrent::RealClock());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      EXPECT_GE(r.Rate(), 0);
      (void)r.RateString();
      (void)r.Status();
    }
  });
  for (int i = 0; i < 2000; ++i) r.Write(100);
  stop = true;
  reader.join();
  EXPECT_EQ(r.Done(), 200000);
}

}  // namespace rator_test
}  // namespace
}  // namespace qorsa::rator

/*
 * Checks the pacer's timing on a fake clock, so that intervals pass just when a test advances it.
 * Each job records its name and the fake time from the pacer's task, and the test waits on a
 * condition variable for the results. Before advancing, a test waits until the task sleeps on its
 * timer; a timer created after the advance would count from the later time and the job would not
 * run when expected.
 */
#include "pkg/pacer/pacer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <string>
#include <vector>

#include "tools/testsupport/eventually.h"

namespace qorsa::pacer {
namespace {
namespace pacer_test {

using namespace std::chrono_literals;
using concurrent::FakeClock;
using concurrent::Time;

// What the jobs did, in order, with the fake time at which each ran.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> names;
  std::vector<Time> times;

  // The job keeps references to this object and to the clock, so both must outlive the pacer. The
  // tests declare them first, which destroys them last.
  Job Record(FakeClock& clock, std::string name) {
    return [this, &clock, name] {
      std::lock_guard lock(mu);
      names.push_back(name);
      times.push_back(clock.Now());
      cv.notify_all();
    };
  }
  // The limit is real time, not fake time, and a timeout returns false instead of hanging the
  // test.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return names.size() >= n; });
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu);
    return names;
  }
};

localpath::LPath Root(const char* p) { return localpath::NewFromAbsolute(p); }

TEST(Pacer, BurstRunsOnlyTheNewestJobOneIntervalAfterTheStart) {
  FakeClock clock;
  Time start = clock.Now();
  Runs runs;
  auto p = Pace(100ms, clock);
  ASSERT_TRUE(clock.BlockUntil(1, 10s));
  p->Do(runs.Record(clock, "A"));
  p->Do(runs.Record(clock, "B"));
  clock.Advance(10ms);
  p->Do(runs.Record(clock, "C"));
  // 10 ms plus 89 ms is 99 ms, one short of the interval. Submitting C at 10 ms did not restart
  // the wait.
  clock.Advance(89ms);
  EXPECT_TRUE(runs.Names().empty());
  clock.Advance(1ms);
  ASSERT_TRUE(runs.WaitFor(1));
  ASSERT_TRUE(clock.BlockUntil(1, 10s));  // asleep again: nothing else was pending
  EXPECT_EQ(runs.Names(), std::vector<std::string>{"C"});
  EXPECT_EQ(runs.times[0] - start, 100ms);
}

TEST(Pacer, IdlePacerKeepsWakingAndRunsTheNextJobAtItsNextWake) {
  FakeClock clock;
  Runs runs;
  auto p = Pace(100ms, clock);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.BlockUntil(1, 10s));
    clock.Advance(100ms);
  }
  ASSERT_TRUE(clock.BlockUntil(1, 10s));
  p->Do(runs.Record(clock, "late"));
  clock.Advance(100ms);
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_EQ(runs.Names(), std::vector<std::string>{"late"});
}

TEST(Pacer, SlowJobDelaysTheNextRunWhichCountsFromItsEnd) {
  FakeClock clock;
  Runs runs;
  std::mutex gate;
  // The test holds the lock before the job starts, so the job blocks until unlock is called.
  std::unique_lock held(gate);
  std::atomic<bool> slowStarted{false};
  auto p = Pace(100ms, clock);
  ASSERT_TRUE(clock.BlockUntil(1, 10s));
  p->Do([&] {
    slowStarted = true;
    std::lock_guard wait(gate);  // the job lasts until the test lets it go
  });
  clock.Advance(100ms);
  ASSERT_TRUE(testsupport::Eventually([&] { return slowStarted.load(); }));
  p->Do(runs.Record(clock, "next"));
  clock.Advance(300ms);  // the job runs "300 ms"; no timer of the pacer runs meanwhile
  EXPECT_EQ(clock.Pending(), 0u);
  Time end = clock.Now();
  held.unlock();
  ASSERT_TRUE(clock.BlockUntil(1, 10s));
  // The interval starts at the end of the slow job, so the 300 ms spent inside it earn no credit.
  clock.Advance(99ms);
  EXPECT_TRUE(runs.Names().empty());
  clock.Advance(1ms);
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_EQ(runs.times[0] - end, 100ms);
}

TEST(Pacer, JobMaySubmitToItsOwnPacer) {
  FakeClock clock;
  Runs runs;
  auto p = Pace(100ms, clock);
  Job second = runs.Record(clock, "second");
  ASSERT_TRUE(clock.BlockUntil(1, 10s));
  // Run calls a job after releasing the pacer's lock, so calling Do from inside one does not
  // deadlock. The new job waits for the next wake.
  p->Do([&] {
    runs.Record(clock, "first")();
    p->Do(second);
  });
  clock.Advance(100ms);
  ASSERT_TRUE(runs.WaitFor(1));
  ASSERT_TRUE(clock.BlockUntil(1, 10s));
  clock.Advance(100ms);
  ASSERT_TRUE(runs.WaitFor(2));
  EXPECT_EQ(runs.Names(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(runs.times[1] - runs.times[0], 100ms);
}

TEST(PaceGroup, RemoveDropsThePendingJobAndEndsTheTask) {
  FakeClock clock;
  Runs runs;
  PaceGroup g(100ms, clock);
  auto kept = g.For(Root("/backup/a"));  // a holder outside the group keeps the object alive
  ASSERT_TRUE(clock.BlockUntil(1, 10s));
  kept->Do(runs.Record(clock, "dropped"));
  g.Remove(Root("/backup/a"));
  clock.Advance(100ms);
  // Still held, so only the flag can end it: give a task that ignored it time to run the job
  // and sleep again.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(runs.Names().empty());
  EXPECT_EQ(clock.Pending(), 0u);
  kept->Do(runs.Record(clock, "after"));
  // The group has already let go, so this drops the last reference and destroys the pacer with its
  // pending job.
  kept.reset();
  EXPECT_TRUE(runs.Names().empty());
  g.Remove(Root("/backup/none"));  // nothing to retire
}

TEST(PaceGroup, RootsArePacedIndependentlyAndARemovedRootGetsAFreshPacer) {
  FakeClock clock;
  Runs runs;
  PaceGroup g(100ms, clock);
  auto a = g.For(Root("/a"));
  EXPECT_EQ(g.For(Root("/a")), a);
  auto b = g.For(Root("/b"));
  ASSERT_NE(a, b);
  // One sleeping timer for each of the two pacers.
  ASSERT_TRUE(clock.BlockUntil(2, 10s));
  for (int i = 0; i < 50; ++i) a->Do(runs.Record(clock, "a" + std::to_string(i)));
  b->Do(runs.Record(clock, "b"));
  Time start = clock.Now();
  clock.Advance(100ms);
  ASSERT_TRUE(runs.WaitFor(2));
  std::vector<std::string> names = runs.Names();
  // The two pacers run on separate tasks, so either job may be recorded first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a49", "b"}));
  EXPECT_EQ(runs.times[0] - start, 100ms);
  EXPECT_EQ(runs.times[1] - start, 100ms);

  g.Remove(Root("/a"));
  auto again = g.For(Root("/a"));
  // The old pacer is still held by a, so the new one cannot have been given the same address by
  // chance.
  EXPECT_NE(again, a);
}

}  // namespace pacer_test
}  // namespace
}  // namespace qorsa::pacer

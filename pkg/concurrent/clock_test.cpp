#include "pkg/concurrent/clock.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/concurrent/context.h"
#include "pkg/concurrent/go.h"

namespace qorsa::concurrent {
namespace {
namespace clock_test {

using namespace std::chrono_literals;

TEST(FakeClock, StartsAtAFixedInstantAndMovesOnlyWhenTold) {
  FakeClock clock;
  Time start = clock.Now();
  EXPECT_EQ(start, Time(std::chrono::seconds(1704067200)));
  std::this_thread::sleep_for(2ms);  // real time passes; the fake clock must not follow it
  EXPECT_EQ(clock.Now(), start);
  clock.Advance(90s);
  EXPECT_EQ(clock.Now(), start + 90s);
  clock.Set(start + 1h);
  EXPECT_EQ(clock.Now(), start + 1h);
  clock.Set(start);  // backwards is allowed
  EXPECT_EQ(clock.Now(), start);
  EXPECT_EQ(clock.Since(start - 5s), Duration(5s));
}

TEST(FakeClock, TimerFiresExactlyAtItsInstantWithThatTime) {
  FakeClock clock;
  Time start = clock.Now();
  Timer t = clock.NewTimer(3s);
  EXPECT_EQ(t.C().Cap(), 1u);
  // Stops one nanosecond short of the deadline, so that a timer firing even slightly early is
  // caught; the next step lands on it exactly.
  clock.Advance(3s - 1ns);
  EXPECT_FALSE(t.C().TryRecv().has_value());
  clock.Advance(1ns);
  auto got = t.C().TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, start + 3s);
  clock.Advance(1h);
  EXPECT_FALSE(t.C().TryRecv().has_value()) << "a timer fires once";
}

TEST(FakeClock, TimerStopAndReset) {
  FakeClock clock;
  Time start = clock.Now();

  Timer t = clock.NewTimer(5s);
  // Only the first Stop finds the timer pending. The second reports false, which lets a caller
  // tell whether it was the one that prevented the firing.
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  clock.Advance(10s);
  EXPECT_FALSE(t.C().TryRecv().has_value());

  // Reset of a stopped timer reports it was not pending and arms it again.
  EXPECT_FALSE(t.Reset(2s));
  // The clock stood at start + 10s when Reset armed the timer for 12s. This step takes it to 11s,
  // and the second Reset moves the expiry to 13s.
  clock.Advance(1s);
  // Reset of a pending timer pushes its expiry back.
  EXPECT_TRUE(t.Reset(2s));
  // At 12s the replaced expiry would have fired, so an empty channel here shows that Reset moved
  // the timer rather than adding a second expiry.
  clock.Advance(1s);
  EXPECT_FALSE(t.C().TryRecv().has_value());
  clock.Advance(1s);
  auto got = t.C().TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, start + 13s);
  EXPECT_FALSE(t.Stop()) << "Stop after firing reports the timer was not pending";

  // Go semantics: a fired value not received stays in the channel across Reset.
  Timer u = clock.NewTimer(1s);
  // Fires u and leaves the value unread, so the channel's only slot stays full while the timer is
  // armed again.
  clock.Advance(1s);
  EXPECT_FALSE(u.Reset(1s));
  EXPECT_EQ(u.C().Len(), 1u);
}

TEST(FakeClock, NonPositiveDurationsFireAtOnce) {
  FakeClock clock;
  EXPECT_TRUE(clock.NewTimer(0s).C().TryRecv().has_value());
  EXPECT_TRUE(clock.NewTimer(-5s).C().TryRecv().has_value());
  bool ran = false;
  // The callback runs inside AfterFunc itself, in this task, so the plain bool needs no
  // synchronisation.
  clock.AfterFunc(0s, [&] { ran = true; });
  EXPECT_TRUE(ran);
  // Nobody else advances this clock, so a sleep that really waited here would hang the test.
  clock.Sleep(0s);
  clock.Sleep(-1s);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(FakeClock, AdvanceFiresInTimeOrderAndAfterFuncRunsBeforeItReturns) {
  FakeClock clock;
  Time start = clock.Now();
  std::vector<std::pair<int, Time>> order;
  clock.AfterFunc(3s, [&] { order.push_back({3, clock.Now()}); });
  clock.AfterFunc(1s, [&] { order.push_back({1, clock.Now()}); });
  Timer stopped = clock.AfterFunc(2s, [&] { order.push_back({2, clock.Now()}); });
  EXPECT_TRUE(stopped.Stop());
  // A function that schedules another one inside the same Advance window: it fires too.
  clock.AfterFunc(4s, [&] {
    order.push_back({4, clock.Now()});
    // Armed while the clock reads start + 4s, not the end of the window, so it is due at 5s, still
    // within the 10s being advanced.
    clock.AfterFunc(1s, [&] { order.push_back({5, clock.Now()}); });
  });
  // Four functions were scheduled and the one for 2s was stopped, which leaves those for 1s, 3s
  // and 4s.
  EXPECT_EQ(clock.Pending(), 3u);
  EXPECT_EQ(clock.Due(), (std::vector<Time>{start + 1s, start + 3s, start + 4s}));
  clock.Advance(10s);
  std::vector<std::pair<int, Time>> want = {
      {1, start + 1s}, {3, start + 3s}, {4, start + 4s}, {5, start + 5s}};
  EXPECT_EQ(order, want);
  EXPECT_EQ(clock.Now(), start + 10s);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(FakeClock, DueFollowsATickerAndAMovedDeadline) {
  FakeClock clock;
  Time start = clock.Now();
  Ticker tick = clock.NewTicker(10s);
  Timer deadline = clock.NewTimer(30s);
  EXPECT_EQ(clock.Due(), (std::vector<Time>{start + 10s, start + 30s}));
  clock.Advance(10s);
  // The deadline had 20s left. Reset counts a full 30s from the current 10s, so it moves to 40s,
  // while the ticker, having just ticked, is next due at 20s. Two entries are pending before and
  // after; only Due shows the change.
  EXPECT_TRUE(deadline.Reset(30s));
  EXPECT_EQ(clock.Due(), (std::vector<Time>{start + 20s, start + 40s}));
  tick.Stop();
  deadline.Stop();
  EXPECT_TRUE(clock.Due().empty());
}

TEST(FakeClock, TickerDeliversPerGoSemantics) {
  FakeClock clock;
  Time start = clock.Now();
  Ticker tk = clock.NewTicker(1s);
  EXPECT_EQ(tk.C().Cap(), 1u);

  // A receiver keeping up sees every tick.
  for (int i = 1; i <= 3; ++i) {
    clock.Advance(1s);
    auto got = tk.C().TryRecv();
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(got->first, start + std::chrono::seconds(i));
  }
  // A slow receiver: five ticks pass, one is kept (the first), the rest are dropped.
  clock.Advance(5s);
  EXPECT_EQ(tk.C().Len(), 1u);
  EXPECT_EQ(tk.C().TryRecv()->first, start + 4s);
  EXPECT_FALSE(tk.C().TryRecv().has_value());

  // Reset changes the period, counted from now.
  tk.Reset(10s);
  // Reset happened at 8s, so the next tick is due at 18s. This reaches 17s, where ticks of the old
  // 1s period would already have shown up.
  clock.Advance(9s);
  EXPECT_FALSE(tk.C().TryRecv().has_value());
  clock.Advance(1s);
  EXPECT_EQ(tk.C().TryRecv()->first, start + 18s);

  tk.Stop();
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(1h);
  EXPECT_FALSE(tk.C().TryRecv().has_value());
}

TEST(FakeClock, TickerWithAConcurrentReceiverGetsEveryTick) {
  TaskGroup tasks;
  FakeClock clock;
  Ticker tk = clock.NewTicker(1s);
  auto got = Chan<Time>::Make(100);
  tasks.Go([&, c = tk.C()] {
    for (int i = 0; i < 5; ++i) got.Send(*c.Recv());
  });
  for (int i = 0; i < 5; ++i) {
    clock.Advance(1s);
    // Without this wait the loop could advance again before the receiver emptied the ticker's
    // one-slot channel; a tick would be dropped and the receiver would block for a fifth value.
    got.Recv();  // wait until the tick was taken before the next one
  }
  tk.Stop();
  EXPECT_EQ(got.Len(), 0u);
}

TEST(FakeClock, SleepersAreCountedAndWokenByAdvance) {
  TaskGroup tasks;
  FakeClock clock;
  // The timeout is in real time, since the fake clock does not move by itself.
  EXPECT_FALSE(clock.BlockUntil(1, 1ms)) << "nothing is pending yet";
  auto woke = Chan<Time>::Make(2);
  for (int i = 0; i < 2; ++i) {
    tasks.Go([&clock, woke] {
      clock.Sleep(10s);
      woke.Send(clock.Now());
    });
  }
  // Both sleepers must have armed their timers before the clock moves. One that called Sleep after
  // the Advance would count its 10s from the later instant and not wake at start + 10s.
  clock.BlockUntil(2);
  EXPECT_EQ(clock.Pending(), 2u);
  clock.Advance(9s);
  EXPECT_FALSE(woke.TryRecv().has_value());
  clock.Advance(1s);
  Time start = clock.Now() - 10s;
  EXPECT_EQ(woke.Recv(), start + 10s);
  EXPECT_EQ(woke.Recv(), start + 10s);
}

TEST(FakeClock, BlockUntilArmedWaitsForTheTimerOfItsDurationArmedNow) {
  TaskGroup tasks;
  FakeClock clock;
  // With time counted from the start, the clock will stand at 50ms when the first check is made.
  // There a fresh 100ms timer would be due at 150ms, the same instant as longer, while this one
  // has the right duration but was armed at 0.
  Timer earlier = clock.NewTimer(100ms);
  Timer longer = clock.NewTimer(150ms);
  Ticker tick = clock.NewTicker(50ms);
  clock.Advance(50ms);
  // Due at the instant a 100 ms timer armed now would be, or armed for 100 ms before now: none
  // is the one waited for, however many are pending.
  EXPECT_EQ(clock.Pending(), 3u);
  EXPECT_FALSE(clock.BlockUntilArmed(100ms, 1ms));
  EXPECT_TRUE(clock.BlockUntilArmed(50ms, 1ms)) << "the ticker ticked at this instant";

  auto go = Chan<Unit>::Make(1);
  auto woke = Chan<Time>::Make(1);
  // The go channel holds the task back until the checks above are done, so its sleep cannot be
  // mistaken for one of their timers.
  tasks.Go([&clock, go, woke] {
    go.Recv();
    clock.Sleep(100ms);
    woke.Send(clock.Now());
  });
  go.Send(Unit{});
  ASSERT_TRUE(clock.BlockUntilArmed(100ms, 30s));
  const Time armed = clock.Now();
  // Moves from 50ms to 150ms. On the way earlier fires at 100ms, so its Reset below reports that
  // it was not pending.
  clock.Advance(100ms);
  EXPECT_EQ(woke.Recv(), armed + 100ms);

  // The sleeper's timer has fired and nothing has been armed for 100ms at this new instant.
  EXPECT_FALSE(clock.BlockUntilArmed(100ms, 1ms));
  EXPECT_FALSE(earlier.Reset(100ms)) << "it fired on the way";
  EXPECT_TRUE(clock.BlockUntilArmed(100ms, 1ms)) << "a reset arms the timer again from now";
  earlier.Stop();
  longer.Stop();
  tick.Stop();
}

TEST(FakeClock, SleepWithContext) {
  TaskGroup tasks;
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  auto result = Chan<Error>::Make(1);
  tasks.Go([&clock, ctx = ctx, result] { result.Send(clock.Sleep(ctx, 1h)); });
  clock.BlockUntil(1);
  cancel();
  // Receiving the result also orders the Pending check below after Sleep has returned, by which
  // time its timer must have been stopped.
  Error err = *result.Recv();
  EXPECT_TRUE(errors::Is(err, Canceled()));
  EXPECT_EQ(clock.Pending(), 0u) << "the sleeper's timer is stopped";

  // Not cancelled: sleeps the full time and reports no error.
  auto [live, stop] = WithCancel(Background());
  tasks.Go([&clock, live = live, result] { result.Send(clock.Sleep(live, 2s)); });
  clock.BlockUntil(1);
  clock.Advance(2s);
  EXPECT_FALSE(*result.Recv());
  stop();
  // Already cancelled: returns at once.
  EXPECT_TRUE(errors::Is(clock.Sleep(ctx, 1h), Canceled()));
}

TEST(FakeClock, SelectOverTimerAndChannel) {
  TaskGroup tasks;
  FakeClock clock;
  auto reqs = Chan<int>::Make();
  Timer t = clock.NewTimer(5s);
  auto outcome = Chan<int>::Make(1);
  tasks.Go([&, c = t.C()] {
    int which = -1;
    Select().Recv(reqs, [&](int) { which = 0; }).Recv(c, [&](Time) { which = 1; }).Wait();
    outcome.Send(which);
  });
  // The task may not have reached its Select yet. That does not matter: the fired time stays in
  // the timer's buffered channel, so the select finds it whichever side comes first, and nothing
  // is ever sent on reqs.
  clock.Advance(5s);
  EXPECT_EQ(outcome.Recv(), 1);
}

TEST(RealClock, TimersTickersAndAfterFunc) {
  Clock& clock = RealClock();
  auto start = std::chrono::steady_clock::now();
  Timer t = clock.NewTimer(20ms);
  Time fired = *t.C().Recv();
  // Measured on the steady clock, so that an adjustment of the system time cannot distort the
  // elapsed time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_LE(fired, clock.Now());

  Timer never = clock.NewTimer(1h);
  EXPECT_TRUE(never.Stop());
  EXPECT_FALSE(never.Stop());

  Ticker tk = clock.NewTicker(5ms);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tk.C().Recv().has_value());
  tk.Stop();

  // Timers on the one timer task fire in deadline order, whatever order they were made in.
  Timer late = clock.NewTimer(60ms);
  Timer early = clock.NewTimer(10ms);
  Timer middle = clock.NewTimer(30ms);
  // Waits for the longest timer first. The other two keep their firing times in their buffered
  // channels, so the order of receiving has no effect on the times compared.
  Time at_late = *late.C().Recv(), at_early = *early.C().Recv(), at_middle = *middle.C().Recv();
  EXPECT_LE(at_early, at_middle);
  EXPECT_LE(at_middle, at_late);

  auto ran = Chan<Unit>::Make(1);
  clock.AfterFunc(5ms, [ran] { ran.Send(Unit{}); });
  EXPECT_TRUE(ran.Recv().has_value());

  start = std::chrono::steady_clock::now();
  clock.Sleep(10ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
  EXPECT_TRUE(clock.After(1ms).Recv().has_value());
}

TEST(RealClock, ResetMovesAPendingTimer) {
  Clock& clock = RealClock();
  Timer t = clock.NewTimer(1h);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.Reset(10ms));
  EXPECT_TRUE(t.C().Recv().has_value());
  // The bound is loose enough for a slow machine yet far below the original hour, so it can only
  // hold if Reset replaced the old expiry.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace clock_test
}  // namespace
}  // namespace qorsa::concurrent

#include "pkg/concurrent/context.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/concurrent/go.h"

namespace qorsa::concurrent {
namespace {
namespace context_test {

using namespace std::chrono_literals;

bool IsDone(const Context& ctx) {
  auto r = ctx.Done().TryRecv();
  return r.has_value() && !r->second;
}

size_t ChildrenOf(const Context& ctx) {
  std::lock_guard lock(ctx.state()->mu);
  return ctx.state()->children.size();
}

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_TRUE(bg.Done().IsNil());
  EXPECT_EQ(bg.Deadline(), std::nullopt);
  int idx = Select().Recv(bg.Done()).Default([] {}).Wait();
  EXPECT_EQ(idx, 1);
}

TEST(Context, CancelClosesDoneAndIsIdempotent) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(IsDone(ctx));
  cancel();
  EXPECT_TRUE(IsDone(ctx));
  EXPECT_TRUE(errors::Is(ctx.Err(), Canceled()));
  EXPECT_EQ(ctx.Err().Message(), "context canceled");
  cancel();  // a second cancel neither aborts (double close) nor changes the error
  EXPECT_TRUE(errors::Is(ctx.Err(), Canceled()));
  EXPECT_EQ(DeadlineExceeded().Message(), "context deadline exceeded");
}

TEST(Context, CancelReachesDescendantsOnly) {
  auto [root, cancel_root] = WithCancel(Background());
  auto [a, cancel_a] = WithCancel(root);
  auto [a1, cancel_a1] = WithCancel(a);
  auto [b, cancel_b] = WithCancel(root);

  cancel_a();
  EXPECT_TRUE(IsDone(a));
  EXPECT_TRUE(IsDone(a1));
  EXPECT_TRUE(errors::Is(a1.Err(), Canceled()));
  EXPECT_FALSE(root.Err());
  EXPECT_FALSE(b.Err());
  EXPECT_EQ(ChildrenOf(root), 1u) << "a cancelled child leaves its parent";

  cancel_root();
  EXPECT_TRUE(IsDone(b));
  cancel_b();
  cancel_a1();

  // Born under a cancelled parent: done from the start.
  auto [late, cancel_late] = WithCancel(root);
  EXPECT_TRUE(IsDone(late));
  cancel_late();
}

TEST(Context, DroppedChildrenDoNotPileUpInTheParent) {
  auto [root, cancel] = WithCancel(Background());
  FakeClock clock;
  for (int i = 0; i < 100; ++i) {
    auto child = WithCancel(root);
    auto timed = WithTimeout(root, 1h, clock);
  }
  EXPECT_EQ(ChildrenOf(root), 0u);
  EXPECT_EQ(clock.Pending(), 0u) << "a dropped deadline context stops its timer";
  cancel();
}

TEST(Context, DeadlineOnTheFakeClock) {
  FakeClock clock;
  Time start = clock.Now();
  auto [ctx, cancel] = WithTimeout(Background(), 5s, clock);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), start + 5s);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(child.Deadline(), ctx.Deadline());

  clock.Advance(5s - 1ns);
  EXPECT_FALSE(ctx.Err());
  clock.Advance(1ns);
  EXPECT_TRUE(IsDone(ctx));
  EXPECT_TRUE(errors::Is(ctx.Err(), DeadlineExceeded()));
  EXPECT_TRUE(errors::Is(child.Err(), DeadlineExceeded()));
  cancel();  // cancelling after the deadline keeps the first error
  EXPECT_TRUE(errors::Is(ctx.Err(), DeadlineExceeded()));
  cancel_child();
}

TEST(Context, DeadlineRules) {
  FakeClock clock;
  Time start = clock.Now();

  // A later deadline than the parent's changes nothing: the parent's governs.
  auto [parent, cp] = WithDeadline(Background(), start + 10s, clock);
  auto [later, cl] = WithDeadline(parent, start + 20s, clock);
  EXPECT_EQ(later.Deadline(), start + 10s);
  // An earlier one applies to the child alone.
  auto [sooner, cs] = WithDeadline(parent, start + 3s, clock);
  clock.Advance(3s);
  EXPECT_TRUE(errors::Is(sooner.Err(), DeadlineExceeded()));
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(later.Err());
  clock.Advance(7s);
  EXPECT_TRUE(errors::Is(later.Err(), DeadlineExceeded()));

  // A deadline already past: done at once.
  auto [past, cpast] = WithDeadline(Background(), start, clock);
  EXPECT_TRUE(errors::Is(past.Err(), DeadlineExceeded()));

  // Cancelled before its deadline: Canceled, and its timer is gone.
  auto [early, ce] = WithTimeout(Background(), 1h, clock);
  EXPECT_EQ(clock.Pending(), 1u);
  ce();
  EXPECT_TRUE(errors::Is(early.Err(), Canceled()));
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(2h);
  EXPECT_TRUE(errors::Is(early.Err(), Canceled()));
  cp(), cl(), cs(), cpast();
}

TEST(Context, DoneWakesATaskBlockedInSelect) {
  TaskGroup tasks;
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), 30s, clock);
  auto reqs = Chan<int>::Make();
  auto result = Chan<Error>::Make(1);
  tasks.Go([ctx = ctx, reqs, result] {
    Error err;
    Select().Recv(reqs, [](int) {}).Recv(ctx.Done(), [&] { err = ctx.Err(); }).Wait();
    result.Send(err);
  });
  clock.Advance(30s);
  EXPECT_TRUE(errors::Is(*result.Recv(), DeadlineExceeded()));
  cancel();
}

TEST(Context, RealClockDeadline) {
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Background(), 20ms, RealClock());
  ctx.Done().Recv();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_TRUE(errors::Is(ctx.Err(), DeadlineExceeded()));
  cancel();
}

TEST(ContextStress, ConcurrentCancelOfATree) {
  TaskGroup tasks;
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel_root] = WithCancel(Background());
    std::vector<std::pair<Context, CancelFunc>> kids;
    for (int i = 0; i < 8; ++i) kids.push_back(WithCancel(root));
    WaitGroup wg;
    for (auto& [k, c] : kids) {
      wg.Add(1);
      tasks.Go([c = c, &wg] {
        c();
        wg.Done();
      });
    }
    wg.Add(1);
    tasks.Go([c = cancel_root, &wg] {
      c();
      wg.Done();
    });
    wg.Wait();
    for (auto& [k, c] : kids) EXPECT_TRUE(IsDone(k));
    EXPECT_EQ(ChildrenOf(root), 0u);
  }
}

// Many tasks register short-lived children with one shared parent, cancel or just drop them,
// and keep some, while the parent is cancelled under them: every kept child ends up done with
// the parent's error, one that saw Done closed sees the error too, and none stays registered.
TEST(ContextStress, ShortLivedChildrenOfASharedParent) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto [root, cancel_root] = WithCancel(Background());
    constexpr int kTasks = 8, kPerTask = 400;
    std::vector<std::vector<Context>> kept(kTasks);
    std::atomic<int> made{0};
    std::atomic<int> faults{0};
    std::vector<std::thread> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.emplace_back([&, t, root = root] {
        for (int i = 0; i < kPerTask; ++i) {
          auto [child, cancel] = WithCancel(root);
          auto [grandchild, cancel_grand] = WithCancel(child);
          ++made;
          if (i % 10 == 0) {
            kept[t].push_back(grandchild);
          } else if (i % 3 == 0) {
            cancel();
            // A cancel reaches the whole tree before it returns, unless it met the root's
            // cancel under way, which reaches the grandchild in its turn (checked at the end).
            if (!IsDone(grandchild) && !root.Err()) ++faults;
            if (!IsDone(grandchild)) kept[t].push_back(grandchild);
          }
          // Otherwise both are dropped uncancelled: they leave through their destructors.
          if (IsDone(child) && !child.Err()) ++faults;
          if (i % 2) cancel_grand();
        }
      });
    }
    while (made.load() < (round + 1) * kTasks * kPerTask / 25) std::this_thread::yield();
    cancel_root();
    for (auto& t : tasks) t.join();
    EXPECT_EQ(faults.load(), 0);
    for (auto& list : kept) {
      for (const Context& c : list) {
        ASSERT_TRUE(IsDone(c));
        EXPECT_TRUE(errors::Is(c.Err(), Canceled()));
      }
    }
    EXPECT_EQ(ChildrenOf(root), 0u);
  }
}

// AfterFunc's callback runs once the context is done, whichever way it ends, and only then;
// taken back before, it never runs.
TEST(Context, AfterFuncRunsOnceWhenTheContextEnds) {
  FakeClock clock;
  struct Case {
    const char* name;
    // Makes the context and returns what ends it.
    std::function<std::function<void()>(Context&)> make;
    bool doneBefore;  // done before AfterFunc is called
    bool takeBack;    // the stop function is called before the end
    int runs;
  };
  const std::vector<Case> cases = {
      {"cancelled", [](Context& c) { auto [ctx, cancel] = WithCancel(Background()); c = ctx; return cancel; }, false,
       false, 1},
      {"parent cancelled",
       [](Context& c) {
         auto [parent, cancel] = WithCancel(Background());
         auto [child, unused] = WithCancel(parent);
         (void)unused;
         c = child;
         return cancel;
       },
       false, false, 1},
      {"deadline passed",
       [&clock](Context& c) {
         auto [ctx, cancel] = WithTimeout(Background(), 5s, clock);
         c = ctx;
         return std::function<void()>([&clock] { clock.Advance(6s); });
       },
       false, false, 1},
      {"done already", [](Context& c) { auto [ctx, cancel] = WithCancel(Background()); c = ctx; cancel(); return cancel; },
       true, false, 1},
      {"taken back", [](Context& c) { auto [ctx, cancel] = WithCancel(Background()); c = ctx; return cancel; }, false, true,
       0},
      {"background", [](Context& c) { c = Background(); return std::function<void()>([] {}); }, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    std::function<void()> end = c.make(ctx);
    int runs = 0;
    std::function<bool()> stop = AfterFunc(ctx, [&] { ++runs; });
    EXPECT_EQ(runs, c.doneBefore ? 1 : 0);
    if (c.takeBack) {
      EXPECT_TRUE(stop());
    }
    end();
    end();
    EXPECT_EQ(runs, c.runs);
    EXPECT_FALSE(stop()) << "nothing is left to take back";
  }
}

// The callback may take itself back (it gets false) and the context's other callbacks still run.
TEST(Context, AfterFuncCallbackMayCallItsOwnStop) {
  auto [ctx, cancel] = WithCancel(Background());
  std::function<bool()> stop;
  std::optional<bool> own;
  int other = 0;
  stop = AfterFunc(ctx, [&] { own = stop(); });
  (void)AfterFunc(ctx, [&] { ++other; });
  cancel();
  ASSERT_TRUE(own);
  EXPECT_FALSE(*own);
  EXPECT_EQ(other, 1);
}

}  // namespace context_test
}  // namespace
}  // namespace qorsa::concurrent

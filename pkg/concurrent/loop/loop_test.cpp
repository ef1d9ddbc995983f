#include "pkg/concurrent/loop/loop.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/concurrent/executors.h"
#include "pkg/concurrent/go.h"
#include "tools/testsupport/asleep.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::loop {
namespace {
namespace loop_test {

using namespace std::chrono_literals;

// The owner's side as a daemon runs it: serve tasks until told to quit, then end.
class Served {
 public:
  explicit Served(Loop& loop) : loop_(loop) {}
  ~Served() { Quit(); }
  // Returns only once the new thread has bound the loop, so OnLoop and id() give settled answers;
  // the future also orders the write of id_ before the test reads it.
  void Start() {
    std::promise<void> bound;
    auto serving = bound.get_future();
    task_ = std::jthread([this, &bound] {
      loop_.Bind();
      id_ = std::this_thread::get_id();
      bound.set_value();
      // A plain bool is enough: the closure that sets quit_ runs inside RunOne, on this same
      // thread. Nothing sends on wake_, so only a queued task ends the wait.
      while (!quit_) {
        concurrent::Select().Recv(loop_.Pending(), [&] { loop_.RunOne(); }).Recv(wake_).Wait();
      }
      // Whatever was queued behind the quitting task is dropped here, and its Run callers get
      // ErrStopped().
      loop_.End();
    });
    serving.wait();
  }
  // Posting the flag keeps quit_ on the loop's thread and also wakes the select, which would
  // otherwise block for ever. Tasks queued earlier still run first. Without a Start, or on a
  // second call, there is nothing to join.
  void Quit() {
    if (!task_.joinable()) return;
    loop_.Post([this] { quit_ = true; });
    task_.join();
  }
  std::thread::id id() const { return id_; }

 private:
  // Must outlive this object, whose destructor posts to it and joins a thread that still uses it;
  // the tests therefore declare the Loop first.
  Loop& loop_;
  bool quit_ = false;  // loop-owned
  std::thread::id id_;
  concurrent::Chan<concurrent::Unit> wake_ = concurrent::Chan<concurrent::Unit>::Make(0);
  std::jthread task_;
};

TEST(Loop, RunAnswersOnTheLoopsTaskInTheOrderOfPosting) {
  Loop loop;
  Served served(loop);
  served.Start();
  std::vector<int> order;  // loop-owned
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.Post([&, i] { order.push_back(i); }));
  // Queued behind the three posts, so the copy it returns holds 0, 1, 2 and then its own 3.
  Result<std::vector<int>> seen = loop.Run([&]() -> Result<std::vector<int>> {
    EXPECT_TRUE(loop.OnLoop());
    EXPECT_EQ(std::this_thread::get_id(), served.id());
    order.push_back(3);
    return order;
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(loop.OnLoop());
  EXPECT_EQ(loop.Run([] { return errors::New("refused"); }).Message(), "refused");
}

TEST(Loop, RunOnTheLoopItselfDoesNotWaitForItself) {
  Loop loop;
  Served served(loop);
  served.Start();
  // The inner Run finds itself on the loop and calls its function directly; queued, it would block
  // the one thread able to run it.
  Error inner = loop.Run([&] { return loop.Run([] { return errors::New("nested"); }); });
  EXPECT_EQ(inner.Message(), "nested");
}

TEST(Loop, TasksPostedBeforeTheLoopServesWaitForIt) {
  Loop loop;
  // Built but not started, so the loop has no thread until Start below.
  Served served(loop);
  std::atomic<bool> answered{false};
  std::thread caller([&] {
    Result<int> r = loop.Run([]() -> Result<int> { return 7; });
    EXPECT_EQ(r.value_or(0), 7);
    answered = true;
  });
  // The caller's task is queued and stays there until the loop serves.
  ASSERT_TRUE(testsupport::Eventually([&] { return loop.Pending().Len() == 1; }, 10s)) << "the task was never queued";
  EXPECT_FALSE(answered) << "ran without a loop";
  served.Start();
  caller.join();
  EXPECT_TRUE(answered);
}

TEST(Loop, AnEndedLoopRefusesAndAnswersTheWaitingCallers) {
  Loop loop;
  std::vector<std::future<Error>> waiting;
  std::array<std::atomic<pid_t>, 3> callers{};
  for (auto& id : callers) {
    waiting.push_back(std::async(std::launch::async, [&] {
      id = testsupport::ThreadId();
      return loop.Run([] { return Error(); });
    }));
  }
  // Every caller has queued its task and waits for it before the loop ends without ever serving.
  ASSERT_TRUE(testsupport::Eventually([&] {
    return std::all_of(callers.begin(), callers.end(), [](const auto& id) { return testsupport::Asleep(id); });
  })) << "the callers did not wait";
  EXPECT_EQ(loop.Pending().Len(), 1u);
  loop.End();
  for (auto& w : waiting) EXPECT_EQ(w.get().Message(), "qorsad is stopping");
  bool ran = false;
  EXPECT_FALSE(loop.Post([&] { ran = true; }));
  Result<int> probe = loop.Run([]() -> Result<int> { return 1; });
  ASSERT_FALSE(probe);
  EXPECT_TRUE(errors::Is(probe.error(), ErrStopped()));
  EXPECT_FALSE(ran);
}

TEST(Loop, PublishedSnapshotsStayAsTheyWereRead) {
  Loop loop;
  Published<std::string> value(loop, "first");
  auto before = value.Get();
  // Set stores a new string instead of altering the old one, which before still keeps alive.
  value.Set("second");  // the owner, before the loop serves
  EXPECT_EQ(*before, "first");
  EXPECT_EQ(*value.Get(), "second");
}

TEST(Loop, AFeedMadeBeforeItsOwnerShowsTheOwnersWrites) {
  auto feed = std::make_shared<Feed<std::string>>("loaded");
  auto early = feed->Get();  // a service built before the owner
  Loop loop;
  // Shares the given feed instead of making its own, so a holder of feed sees later writes by
  // calling Get again, while early stays as it was.
  Published<std::string> value(loop, feed);
  EXPECT_EQ(*value.Get(), "loaded");
  value.Set("committed");
  EXPECT_EQ(*feed->Get(), "committed");
  EXPECT_EQ(*early, "loaded");
}

TEST(Mailbox, KeepsWhatCameBeforeTheOwnerAndHandsAllOverOnItsLoopInOrder) {
  Mailbox<int> box;
  box.Post(1);
  box.Post(2);
  Loop loop;
  std::vector<int> got;  // loop-owned
  std::vector<std::thread::id> on;
  Served served(loop);
  served.Start();
  // Attach queues 1 and 2 before it releases the mailbox's lock, so the 3 posted next lands behind
  // them.
  box.Attach(loop, [&](int m) {
    got.push_back(m);
    on.push_back(std::this_thread::get_id());
  });
  box.Post(3);
  // Also serves as a barrier: it runs after the three messages, so on is complete and can be read
  // from this thread below.
  auto seen = loop.Run([&]() -> Result<std::vector<int>> { return got; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::vector<int>{1, 2, 3}));
  for (auto id : on) EXPECT_EQ(id, served.id());

  box.Detach();
  box.Post(4);
  // Runs behind anything the mailbox could have queued, so a size of 3 shows that 4 was dropped.
  auto after = loop.Run([&]() -> Result<std::vector<int>> { return got; });
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 3u);
}

#ifndef NDEBUG
TEST(LoopDeathTest, OwnedStateTouchedOffTheLoopAborts) {
  // This style executes the test binary afresh for the child, because a bare fork copies only the
  // calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Loop loop;
        Published<int> value(loop, 1);
        Served served(loop);
        served.Start();
        value.Set(2);
      },
      "loop-owned state touched off its loop");
}
#endif

// --- a loop that serves on an executor ---------------------------------------------------

TEST(ServedLoop, RunsItsTasksInOrderAsShortTasksOnTheLoopItself) {
  concurrent::ManualExecutor executor;
  Loop loop;
  std::vector<int> order;  // loop-owned
  ASSERT_TRUE(loop.Post([&] { order.push_back(0); }));  // before it serves: waits
  EXPECT_EQ(executor.Pending(), 0u);
  // The waiting task 0 now needs the executor; tasks 1 and 2 join the same run instead of
  // scheduling their own.
  loop.Serve(executor, nullptr);
  for (int i = 1; i < 3; ++i) ASSERT_TRUE(loop.Post([&, i] {
    EXPECT_TRUE(loop.OnLoop());
    order.push_back(i);
  }));
  EXPECT_EQ(executor.Pending(), 1u) << "one task of the executor serves everything queued";
  EXPECT_FALSE(loop.OnLoop());
  // RunAll counts executor tasks, not loop tasks: the single one it ran emptied a queue of three.
  EXPECT_EQ(executor.RunAll(), 1u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(loop.OnLoop()) << "no task runs, so no thread is the loop's";
  // A later task is served by a new short task.
  ASSERT_TRUE(loop.Post([&] { order.push_back(3); }));
  EXPECT_EQ(executor.RunAll(), 1u);
  EXPECT_EQ(order.back(), 3);
}

TEST(ServedLoop, RunFromOtherTasksAndFromItsOwnTasksKeepsOneTaskAtATime) {
  // Declared before the loop so that it is destroyed after it, as Serve requires.
  concurrent::ThreadExecutor executor(8);
  Loop loop;
  loop.Serve(executor, nullptr);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::vector<int>> seen(4);  // loop-owned
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < 200; ++i) {
        Error err = loop.Run([&, c, i] {
          // fetch_add returns the count before the addition, so anything but 0 means another task
          // had entered and not yet left.
          if (inside.fetch_add(1) != 0) overlapped = true;
          // Run on the loop's own task answers at once instead of waiting for itself.
          Error nested = loop.Run([&] {
            seen[c].push_back(i);
            return Error();
          });
          inside.fetch_sub(1);
          return nested;
        });
        EXPECT_FALSE(err);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_FALSE(overlapped) << "two tasks of the loop ran at once";
  for (const auto& s : seen) {
    // Each caller waits for one Run before it starts the next, so its row holds 0 to 199 in order
    // however the four interleave.
    ASSERT_EQ(s.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(s[i], i);
  }
  EXPECT_LE(executor.Threads(), 8u);
}

TEST(ServedLoop, EndDropsTheQueuedTasksAndRunsNoneAfterwards) {
  concurrent::ManualExecutor executor;
  Loop loop;
  loop.Serve(executor, nullptr);
  bool ran = false;
  ASSERT_TRUE(loop.Post([&] { ran = true; }));
  std::vector<std::future<Error>> waiting;
  std::array<std::atomic<pid_t>, 3> callers{};
  for (auto& id : callers) {
    waiting.push_back(std::async(std::launch::async, [&] {
      id = testsupport::ThreadId();
      return loop.Run([&] {
        ran = true;
        return Error();
      });
    }));
  }
  // The callers have queued their tasks and wait for them: the one drain stays unrun.
  ASSERT_TRUE(testsupport::Eventually([&] {
    return std::all_of(callers.begin(), callers.end(), [](const auto& id) { return testsupport::Asleep(id); });
  })) << "the callers did not wait";
  loop.End();
  for (auto& w : waiting) EXPECT_TRUE(errors::Is(w.get(), ErrStopped()));
  executor.RunAll();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(loop.Post([&] { ran = true; }));
  EXPECT_EQ(executor.Pending(), 0u);
  EXPECT_TRUE(loop.Ended());
  EXPECT_FALSE(loop.Serving());
}

TEST(ServedLoop, EndOffTheLoopWaitsForTheRunningTaskAndEndOnItStopsTheRest) {
  concurrent::ThreadExecutor executor;
  {
    Loop loop;
    loop.Serve(executor, nullptr);
    std::promise<void> entered;
    std::atomic<bool> finished{false}, later{false};
    ASSERT_TRUE(loop.Post([&] {
      entered.set_value();
      std::this_thread::sleep_for(100ms);  // long enough that an End that did not wait returns first
      finished = true;
    }));
    ASSERT_TRUE(loop.Post([&] { later = true; }));
    entered.get_future().wait();
    loop.End();
    EXPECT_TRUE(finished) << "End returned while a task of the loop still ran";
    std::this_thread::sleep_for(20ms);  // a task run after the end would have run by now
    EXPECT_FALSE(later);
  }
  Loop loop;
  loop.Serve(executor, nullptr);
  std::atomic<int> ran{0};
  std::promise<Error> last;
  // The task ends the loop only once the next one is queued behind it, which the end must drop.
  std::promise<void> queued;
  std::shared_future<void> behind = queued.get_future().share();
  ASSERT_TRUE(loop.Post([&, behind] {
    behind.wait();
    ++ran;
    loop.End();
    loop.End();  // as when what the task holds goes and ends the loop again
  }));
  EXPECT_TRUE(loop.Post([&] { ++ran; }));
  queued.set_value();
  // Posted after the end (or dropped by it): never runs either way.
  std::thread caller([&] { last.set_value(loop.Run([&] {
    ++ran;
    return Error();
  })); });
  EXPECT_TRUE(errors::Is(last.get_future().get(), ErrStopped()));
  caller.join();
  EXPECT_EQ(ran.load(), 1);
}

TEST(ServedLoop, ATaskThatThrowsIsReportedAndTheLoopGoesOn) {
  concurrent::ThreadExecutor executor;
  Loop loop;
  std::vector<std::string> faults;  // loop-owned
  loop.Serve(executor, [&](std::string_view what) {
    EXPECT_TRUE(loop.OnLoop());
    faults.emplace_back(what);
  });
  // ErrStopped() here means only that the task gave no answer: the loop still serves, as the next
  // Run shows.
  Result<int> thrown = loop.Run([]() -> Result<int> { throw std::runtime_error("broken"); });
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(errors::Is(thrown.error(), ErrStopped()));
  auto after = loop.Run([&]() -> Result<std::vector<std::string>> { return faults; });
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::vector<std::string>{"broken"});
}

TEST(ServedLoop, AStoppedExecutorEndsTheLoop) {
  concurrent::ManualExecutor executor;
  executor.Stop();
  Loop loop;
  loop.Serve(executor, nullptr);
  bool ran = false;
  // The executor's refusal may be noticed by Serve or only by this Post; the test accepts either,
  // as it checks Ended after both.
  EXPECT_FALSE(loop.Post([&] { ran = true; }));
  EXPECT_TRUE(loop.Ended());
  Result<int> r = loop.Run([]() -> Result<int> { return 1; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrStopped()));
  EXPECT_FALSE(ran);
}

TEST(ServedLoop, TimersPostToTheLoopAndStopWithIt) {
  concurrent::FakeClock clock;
  concurrent::ManualExecutor executor;
  Loop loop;
  loop.Serve(executor, nullptr);
  std::vector<concurrent::Time> ticks;  // loop-owned
  int once = 0;
  const concurrent::Time start = clock.Now();
  loop.Every(clock, 60s, [&](concurrent::Time t) {
    EXPECT_TRUE(loop.OnLoop());
    ticks.push_back(t);
  });
  loop.After(clock, 90s, [&] { ++once; });
  auto cancelled = loop.After(clock, 30s, [&] { ++once; });
  EXPECT_TRUE(cancelled.Stop());
  // The 60s ticker and the 90s one-shot remain; the stopped 30s timer no longer counts.
  EXPECT_EQ(clock.Pending(), 2u);
  clock.Advance(59s);
  EXPECT_EQ(executor.RunAll(), 0u) << "nothing is due yet";
  clock.Advance(1s);
  EXPECT_EQ(executor.RunAll(), 1u);
  EXPECT_EQ(ticks, std::vector<concurrent::Time>{start + 60s});
  // Two ticks and the one-shot come while the loop has no thread to run them: the second tick is
  // dropped, the tick after it is due on time.
  clock.Advance(120s);
  // The clock went from 60s to 180s, passing the one-shot at 90s and ticks at 120s and 180s. The
  // tick at 180s found the one at 120s still waiting, so it was dropped.
  executor.RunAll();
  EXPECT_EQ(ticks, (std::vector<concurrent::Time>{start + 60s, start + 120s}));
  EXPECT_EQ(once, 1);
  clock.Advance(60s);
  executor.RunAll();
  // The lost tick does not shift the schedule: the next one still falls on a multiple of 60s.
  EXPECT_EQ(ticks.back(), start + 240s);
  loop.End();
  EXPECT_EQ(clock.Pending(), 0u) << "the ticker outlived its loop";
  clock.Advance(600s);
  EXPECT_EQ(executor.RunAll(), 0u);
  EXPECT_EQ(ticks.size(), 3u);
}

TEST(TaskGroup, StopAsksEveryTaskToStopAndWaitsForIt) {
  concurrent::TaskGroup group;
  std::atomic<int> ended{0};
  std::mutex mu;
  std::condition_variable_any stopped;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.Go([&](std::stop_token stop) {
      std::unique_lock l(mu);
      // The predicate is always false, so only a stop request can end this wait.
      stopped.wait(l, stop, [] { return false; });
      ++ended;
    }));
  }
  ASSERT_TRUE(group.Go([&] { ++ended; }));
  group.Stop();
  // Three waiting tasks and one plain one make 4; reading it right after Stop shows that Stop
  // waited for them.
  EXPECT_EQ(ended.load(), 4);
  EXPECT_FALSE(group.Go([&] { ++ended; }));
  EXPECT_EQ(ended.load(), 4);
}

}  // namespace loop_test
}  // namespace
}  // namespace qorsa::loop

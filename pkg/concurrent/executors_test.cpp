#include "pkg/concurrent/executors.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/go.h"

namespace qorsa::concurrent {
namespace {
namespace executors_test {

using namespace std::chrono_literals;

TEST(ThreadExecutor, RunsTasksOnAtMostItsBoundOfThreads) {
  ThreadExecutor ex(2);
  auto release = Chan<Unit>::Make();
  auto started = Chan<int>::Make(10);
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(ex.Post([&, i] {
      started.Send(i);
      release.Recv();
      ++ran;
    }));
  }
  // Two run; the others wait in order for a free thread.
  const int a = *started.Recv(), b = *started.Recv();
  // Either thread may send first, so only the sum is fixed: 0 + 1 = 1.
  EXPECT_EQ(a + b, 1) << a << " " << b;
  EXPECT_EQ(ex.Threads(), 2u);
  // The channel has room for 10, so a third running task could have sent without blocking.
  EXPECT_FALSE(started.TryRecv().has_value());
  for (int i = 0; i < 5; ++i) release.Send(Unit{});
  // A task counts itself only after its release arrives, so the total is settled once the threads
  // are joined.
  ex.Stop();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(ex.Threads(), 0u) << "every thread was joined";
}

TEST(ThreadExecutor, AThreadTakesTaskAfterTask) {
  ThreadExecutor ex(1);
  auto ids = Chan<std::thread::id>::Make(20);
  // ids is copied into each task: it is destroyed before ex, while the last task may still be
  // returning from Send.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ex.Post([ids] { ids.Send(std::this_thread::get_id()); }));
  const auto first = *ids.Recv();
  EXPECT_NE(first, std::this_thread::get_id());
  for (int i = 1; i < 20; ++i) EXPECT_EQ(*ids.Recv(), first);
  EXPECT_EQ(ex.Threads(), 1u);
}

// A task that throws ends there: the handler hears what it threw, and the same thread (one is
// all there is) takes the tasks after it.
TEST(ThreadExecutor, AnExceptionEndsItsTaskOnlyAndIsReported) {
  ThreadExecutor ex(1);
  auto faults = Chan<std::string>::Make(4);
  ex.SetFaultHandler([faults](const std::string& what) { faults.Send(what); });
  auto done = Chan<int>::Make(1);
  ASSERT_TRUE(ex.Post([] { throw std::runtime_error("invalid UTF-8 byte at index 42: 0xFF"); }));
  // An int is no std::exception, so this one takes the catch-all branch and its fixed text.
  ASSERT_TRUE(ex.Post([] { throw 7; }));
  ASSERT_TRUE(ex.Post([done] { done.Send(1); }));
  // One thread runs the tasks in order, so once this arrives both faults have been reported. Their
  // channel holds 4, so the handler never blocked.
  EXPECT_EQ(done.Recv().value_or(0), 1);
  EXPECT_EQ(faults.Recv().value_or(""), "invalid UTF-8 byte at index 42: 0xFF");
  EXPECT_EQ(faults.Recv().value_or(""), "an exception of unknown type");
  EXPECT_EQ(ex.Threads(), 1u);
}

TEST(ThreadExecutor, StopRequestsTokensRunsWhatWasQueuedAndRefusesLaterTasks) {
  ThreadExecutor ex(1);
  auto running = Chan<Unit>::Make(1);
  std::atomic<bool> firstSawStop{false}, queuedSawStop{false};
  ASSERT_TRUE(ex.Post([&](std::stop_token stop) {
    running.Send(Unit{});
    while (!stop.stop_requested()) std::this_thread::yield();
    firstSawStop = true;
  }));
  ASSERT_TRUE(ex.Post([&](std::stop_token stop) { queuedSawStop = stop.stop_requested(); }));
  // The only thread is now busy spinning, so the second task is still queued when Stop begins.
  running.Recv();
  ex.Stop();
  EXPECT_TRUE(firstSawStop.load());
  EXPECT_TRUE(queuedSawStop.load()) << "the queued task ran with its token already requested";
  EXPECT_TRUE(ex.Stopped());
  bool ran = false;
  EXPECT_FALSE(ex.Post([&] { ran = true; }));
  EXPECT_FALSE(ran);
  ex.Stop();  // a second stop is harmless
}

TEST(ThreadExecutor, ATaskMayStopItsOwnExecutor) {
  // On the heap, so that the test can destroy it while the stopping task's thread may still be on
  // its way out.
  auto ex = std::make_unique<ThreadExecutor>(4);
  auto other = Chan<Unit>::Make(1);
  auto stopped = Chan<Unit>::Make(1);
  ASSERT_TRUE(ex->Post([&](std::stop_token stop) {
    other.Send(Unit{});
    while (!stop.stop_requested()) std::this_thread::yield();
  }));
  // The spinning task is known to run, so the Stop below has another thread to join.
  other.Recv();
  ASSERT_TRUE(ex->Post([&, raw = ex.get()] {
    raw->Stop();  // joins the other task, not itself
    stopped.Send(Unit{});
  }));
  stopped.Recv();
  // Stop has returned inside the task, so the destructor's own Stop finds the flag set and returns
  // at once.
  EXPECT_TRUE(ex->Stopped());
  ex.reset();  // the stopping task's thread leaves without touching the executor
}

// Every task posted while all the threads idle wakes one of them: none waits for a later post.
TEST(ThreadExecutor, ATaskPostedWhileAllThreadsIdleRunsAtOnce) {
  ThreadExecutor ex(3);
  auto done = Chan<int>::Make(1);
  // Three threads started, then idle.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ex.Post([done, i] { done.Send(i); }));
  for (int i = 0; i < 3; ++i) done.Recv();
  for (int i = 0; i < 2000; ++i) {
    // Shared with the task, so the promise outlives set_value even if the test wakes and moves on
    // first.
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> f = ran->get_future();
    ASSERT_TRUE(ex.Post([ran] { ran->set_value(); }));
    // The limit only turns a lost wake-up into a failure instead of a hang; a normal round ends
    // far sooner.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "task " << i << " was not run";
  }
  EXPECT_EQ(ex.Threads(), 3u);
  ex.Stop();
}

// A stop that races posts to idle threads loses none of the tasks it accepted: each runs once.
TEST(ThreadExecutor, EveryTaskAcceptedBeforeAStopRuns) {
  for (int round = 0; round < 200; ++round) {
    ThreadExecutor ex(2);
    std::atomic<int> ran{0};
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(ex.Post([&] { ++ran; }));
    // Starts at 2 for the posts above. After that only the poster thread writes it, and the test
    // reads it after joining that thread, so it needs no atomic.
    int accepted = 2;
    std::atomic<bool> go{false};
    std::thread poster([&] {
      while (!go.load()) std::this_thread::yield();
      while (ex.Post([&] { ++ran; })) ++accepted;
    });
    go.store(true);
    // Each round stops at another moment of the poster's run.
    std::this_thread::sleep_for(std::chrono::microseconds(round % 20));
    ex.Stop();
    poster.join();
    // Fewer runs than accepted posts means a lost task, more means one that ran twice.
    ASSERT_EQ(ran.load(), accepted) << "round " << round;
  }
}

TEST(ThreadExecutor, ManyPostersAndTasksThatPost) {
  ThreadExecutor ex(4);
  std::atomic<int> ran{0};
  WaitGroup wg;
  constexpr int kPosters = 4, kEach = 200;
  // 4 * 200 * 2 = 1600: each posted task posts one more. The whole count is added up front, so it
  // cannot touch zero early.
  wg.Add(kPosters * kEach * 2);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(ex.Post([&] {
          ++ran;
          ASSERT_TRUE(ex.Post([&] {
            ++ran;
            wg.Done();
          }));
          wg.Done();
        }));
      }
    });
  }
  for (auto& t : posters) t.join();
  // Stop has to wait for this: it would refuse the inner posts that running tasks still have to
  // make.
  wg.Wait();
  ex.Stop();
  EXPECT_EQ(ran.load(), kPosters * kEach * 2);
  EXPECT_LE(ex.Threads(), 4u);
}

TEST(LimitedExecutor, RunsAtMostItsLimitAtOnceAndTheRestInOrder) {
  ThreadExecutor base;
  LimitedExecutor ex(base, 2);
  std::atomic<int> now{0}, most{0};
  auto release = Chan<Unit>::Make();
  auto order = Chan<int>::Make(10);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(ex.Post([&, i] {
      int n = ++now;
      // Raises most to n unless another task has already put it as high; a failed exchange reloads
      // m and the test is made again.
      for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
      }
      order.Send(i);
      release.Recv();
      --now;
    }));
  }
  std::vector<int> got;
  got.push_back(*order.Recv());
  got.push_back(*order.Recv());
  EXPECT_FALSE(order.TryRecv().has_value()) << "a third ran beside the first two";
  for (int i = 0; i < 6; ++i) {
    release.Send(Unit{});
    // Two of the six have started already, so only the first four releases let a new one in.
    // Waiting for each start before the next release keeps the queued tasks' order observable.
    if (i < 4) got.push_back(*order.Recv());
  }
  base.Stop();
  EXPECT_EQ(most.load(), 2);
  // The first two in either order, then the queued ones as they came.
  EXPECT_EQ(got[0] + got[1], 1);
  EXPECT_EQ(std::vector<int>(got.begin() + 2, got.end()), (std::vector<int>{2, 3, 4, 5}));
  // The joined tasks gave their slots back, so this post reaches the base and gets its refusal
  // rather than being queued.
  EXPECT_FALSE(ex.Post([] {})) << "the base has stopped";
}

TEST(StopChan, ClosesWhenTheTokenIsRequested) {
  ThreadExecutor ex;
  auto result = Chan<bool>::Make(1);
  auto waiting = Chan<Unit>::Make(1);
  ASSERT_TRUE(ex.Post([&](std::stop_token stop) {
    StopChan stopping(stop);
    waiting.Send(Unit{});
    // Nothing sends on this channel, so the select can end only through the stop channel.
    auto never = Chan<Unit>::Make();
    bool stopped = false;
    Select().Recv(never).Recv(stopping.C(), [&] { stopped = true; }).Wait();
    result.Send(stopped);
  }));
  // The task sends after building its StopChan, so the stop request finds the callback in place.
  waiting.Recv();
  ex.Stop();
  EXPECT_EQ(result.Recv(), true);
  std::stop_source already;
  already.request_stop();
  StopChan at(already.get_token());
  EXPECT_TRUE(at.C().TryRecv().has_value()) << "closed at once for a token already requested";
}

TEST(InlineExecutor, RunsAtOnceOnThePostingTaskUntilStopped) {
  InlineExecutor ex;
  const auto self = std::this_thread::get_id();
  std::thread::id ranOn;
  // Starts as the opposite of what is expected, so the check below shows that the task wrote it.
  bool tokenRequested = true;
  EXPECT_TRUE(ex.Post([&](std::stop_token stop) {
    ranOn = std::this_thread::get_id();
    tokenRequested = stop.stop_requested();
  }));
  EXPECT_EQ(ranOn, self);
  EXPECT_FALSE(tokenRequested);
  // Stop from inside a task: the running task sees its token requested.
  EXPECT_TRUE(ex.Post([&](std::stop_token stop) {
    ex.Stop();
    tokenRequested = stop.stop_requested();
  }));
  EXPECT_TRUE(tokenRequested);
  bool ran = false;
  EXPECT_FALSE(ex.Post([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(ManualExecutor, RunsOnlyWhenTheTestSaysInOrder) {
  ManualExecutor ex;
  std::vector<int> order;
  ASSERT_TRUE(ex.Post([&] { order.push_back(1); }));
  ASSERT_TRUE(ex.Post([&] {
    order.push_back(2);
    // Tasks 1 to 3 are queued before any runs, so this one lands behind 3 although 2 posts it.
    ASSERT_TRUE(ex.Post([&] { order.push_back(4); }));
  }));
  ASSERT_TRUE(ex.Post([&] { order.push_back(3); }));
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(ex.Pending(), 3u);
  EXPECT_TRUE(ex.RunOne());
  EXPECT_EQ(order, std::vector<int>{1});
  // One of the three has run; 2 and 3 remain and 2 adds 4, which makes three.
  EXPECT_EQ(ex.RunAll(), 3u) << "the task posted while running runs too";
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(ex.RunOne());
}

TEST(ManualExecutor, StopRunsWhatIsQueuedWithTokensRequestedAndRefusesMore) {
  ManualExecutor ex;
  int sawStop = 0;
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(ex.Post([&](std::stop_token stop) { sawStop += stop.stop_requested() ? 1 : 0; }));
  ex.Stop();
  EXPECT_EQ(sawStop, 2);
  EXPECT_EQ(ex.Pending(), 0u);
  // Had the refused task run, sawStop would be -1 instead of 2.
  EXPECT_FALSE(ex.Post([&] { sawStop = -1; }));
  EXPECT_EQ(ex.Pending(), 0u);
  EXPECT_EQ(sawStop, 2);
}

}  // namespace executors_test
}  // namespace
}  // namespace qorsa::concurrent

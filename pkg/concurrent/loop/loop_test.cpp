#include "pkg/concurrent/loop/loop.h"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/concurrent/go.h"

namespace qorsa::loop {
namespace {
namespace loop_test {

using namespace std::chrono_literals;

// The owner's side as a daemon runs it: serve tasks until told to quit, then end.
class Served {
 public:
  explicit Served(Loop& loop) : loop_(loop) {}
  ~Served() { Quit(); }
  void Start() {
    std::promise<void> bound;
    auto serving = bound.get_future();
    task_ = std::jthread([this, &bound] {
      loop_.Bind();
      id_ = std::this_thread::get_id();
      bound.set_value();
      while (!quit_) {
        concurrent::Select().Recv(loop_.Pending(), [&] { loop_.RunOne(); }).Recv(wake_).Wait();
      }
      loop_.End();
    });
    serving.wait();
  }
  void Quit() {
    if (!task_.joinable()) return;
    loop_.Post([this] { quit_ = true; });
    task_.join();
  }
  std::thread::id id() const { return id_; }

 private:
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
  Error inner = loop.Run([&] { return loop.Run([] { return errors::New("nested"); }); });
  EXPECT_EQ(inner.Message(), "nested");
}

TEST(Loop, TasksPostedBeforeTheLoopServesWaitForIt) {
  Loop loop;
  Served served(loop);
  std::atomic<bool> answered{false};
  std::thread caller([&] {
    Result<int> r = loop.Run([]() -> Result<int> { return 7; });
    EXPECT_EQ(r.value_or(0), 7);
    answered = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(answered) << "ran without a loop";
  served.Start();
  caller.join();
  EXPECT_TRUE(answered);
}

TEST(Loop, AnEndedLoopRefusesAndAnswersTheWaitingCallers) {
  Loop loop;
  std::vector<std::future<Error>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return loop.Run([] { return Error(); }); }));
  }
  // Every caller has queued its task before the loop ends without ever serving.
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    loop.End();
  });
  for (auto& w : waiting) EXPECT_EQ(w.get().Message(), "qorsad is stopping");
  late.join();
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
  value.Set("second");  // the owner, before the loop serves
  EXPECT_EQ(*before, "first");
  EXPECT_EQ(*value.Get(), "second");
}

TEST(Loop, AFeedMadeBeforeItsOwnerShowsTheOwnersWrites) {
  auto feed = std::make_shared<Feed<std::string>>("loaded");
  auto early = feed->Get();  // a service built before the owner
  Loop loop;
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
  box.Attach(loop, [&](int m) {
    got.push_back(m);
    on.push_back(std::this_thread::get_id());
  });
  box.Post(3);
  auto seen = loop.Run([&]() -> Result<std::vector<int>> { return got; });
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::vector<int>{1, 2, 3}));
  for (auto id : on) EXPECT_EQ(id, served.id());

  box.Detach();
  box.Post(4);
  auto after = loop.Run([&]() -> Result<std::vector<int>> { return got; });
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 3u);
}

#ifndef NDEBUG
TEST(LoopDeathTest, OwnedStateTouchedOffTheLoopAborts) {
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

TEST(TaskGroup, StopAsksEveryTaskToStopAndWaitsForIt) {
  concurrent::TaskGroup group;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.Go([&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      ++ended;
    }));
  }
  ASSERT_TRUE(group.Go([&] { ++ended; }));
  group.Stop();
  EXPECT_EQ(ended.load(), 4);
  EXPECT_FALSE(group.Go([&] { ++ended; }));
  EXPECT_EQ(ended.load(), 4);
}

}  // namespace loop_test
}  // namespace
}  // namespace qorsa::loop

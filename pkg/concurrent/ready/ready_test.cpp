#include "pkg/concurrent/ready/ready.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "tools/testsupport/asleep.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::ready {
namespace {
namespace ready_test {

using namespace std::chrono_literals;

// Captures the process log for the life of the fixture.
class LogCapture {
 public:
  LogCapture() {
    // Without flags a line is the bare message and its newline, which the exact comparisons below
    // rely on.
    log::SetFlags(0);
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    // The installed closure holds this, so it must be replaced before mu_ and lines_ are
    // destroyed.
    log::SetOutput(nullptr);
    log::SetFlags(log::LstdFlags);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(ReadyGate, RunsQueuedTasksInOrderOnce) {
  LogCapture logs;
  Ready gate;
  gate.Wait();  // nothing queued: returns at once
  std::vector<int> ran;
  for (int i = 1; i <= 3; ++i) gate.Do([&ran, i] { ran.push_back(i); });

  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    gate.Wait();
    waited = true;
  });
  std::this_thread::sleep_for(10ms);  // a Wait that did not hold would have returned by now
  EXPECT_FALSE(waited.load()) << "Wait returned before the tasks ran";

  gate.SetReady();
  waiter.join();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"running 3 delayed startup tasks\n"});

  gate.SetReady();  // nothing left: no log line, nothing runs again
  EXPECT_EQ(ran.size(), 3u);
  EXPECT_EQ(logs.Lines().size(), 1u);
}

TEST(ReadyGate, TaskQueuedByATaskWaitsForTheNextRelease) {
  LogCapture logs;
  Ready gate;
  std::vector<std::string> ran;
  gate.Do([&] {
    ran.push_back("first");
    // SetReady has already swapped the queue out, so this lands in the emptied one and waits for
    // the second release.
    gate.Do([&] { ran.push_back("second"); });  // the gate's lock is not held here
  });
  gate.SetReady();
  EXPECT_EQ(ran, std::vector<std::string>{"first"});
  gate.SetReady();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
  gate.Wait();
  EXPECT_TRUE(gate.TryLock());
  gate.Unlock();
}

TEST(OnEventGate, TasksRunOnEveryRelease) {
  LogCapture logs;
  OnEvent gate;
  gate.Ready();  // empty: no log line
  EXPECT_TRUE(logs.Lines().empty());
  int a = 0, b = 0;
  gate.Do([&] { ++a; });
  gate.Do([&] { ++b; });
  gate.Ready();
  gate.Ready();
  gate.Ready();
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 3);
  // The count stays at 2 in all three lines because a release leaves the tasks queued.
  EXPECT_EQ(logs.Lines(), std::vector<std::string>(3, "running 2 delayed startup events\n"));
}

TEST(OnEventBoolGate, TaskRunsUntilItDeclines) {
  LogCapture logs;
  OnEventBool gate;
  int once = 0, thrice = 0, order_check = 0;
  std::vector<char> order;
  gate.Do([&] {
    order.push_back('a');
    ++once;
    return false;
  });
  gate.Do([&] {
    order.push_back('b');
    return ++thrice < 3;
  });
  gate.Do([&] {
    order.push_back('c');
    return ++order_check < 2;
  });
  for (int i = 0; i < 5; ++i) gate.Ready();
  EXPECT_EQ(once, 1);
  EXPECT_EQ(thrice, 3);
  EXPECT_EQ(order_check, 2);
  // The first release runs a, b and c, and a declines; the second runs b and c, and c declines;
  // the third runs b, which declines at 3. The last two releases find nothing.
  EXPECT_EQ(order, (std::vector<char>{'a', 'b', 'c', 'b', 'c', 'b'}));
  EXPECT_TRUE(logs.Lines().empty()) << "this gate logs nothing";
}

TEST(OnEventBoolGate, TasksRunUnderTheLock) {
  OnEventBool gate;
  bool lock_was_free = true;
  gate.Do([&] {
    lock_was_free = gate.TryLock();
    if (lock_was_free) gate.Unlock();
    return false;
  });
  gate.Ready();
  EXPECT_FALSE(lock_was_free);
}

TEST(WaiterGate, ReleasesEveryWaiterWithTheError) {
  Waiter w;
  Error boom = errors::New("sync failed");
  constexpr int kWaiters = 4;
  std::vector<Error> got(kWaiters);
  std::array<std::atomic<pid_t>, kWaiters> ids{};
  std::vector<std::thread> ts;
  for (int i = 0; i < kWaiters; ++i) {
    ts.emplace_back([&, i] {
      ids[i] = testsupport::ThreadId();
      got[i] = w.Wait();
    });
  }
  // Every waiter blocks before the release, so the release has all of them to wake.
  ASSERT_TRUE(testsupport::Eventually([&] {
    return std::all_of(ids.begin(), ids.end(), [](const auto& id) { return testsupport::Asleep(id); });
  }));
  w.Ready(boom);
  for (auto& t : ts) t.join();
  for (const Error& e : got) EXPECT_TRUE(e.SameAs(boom));

  // From then on Wait returns at once; a second Ready replaces the stored error.
  EXPECT_TRUE(w.Wait().SameAs(boom));
  w.Ready(Error());
  EXPECT_FALSE(w.Wait());
}

TEST(WaiterGate, ReadyWithoutErrorBeforeWait) {
  Waiter w;
  w.Ready(Error());
  EXPECT_FALSE(w.Wait());
}

}  // namespace ready_test
}  // namespace
}  // namespace qorsa::ready

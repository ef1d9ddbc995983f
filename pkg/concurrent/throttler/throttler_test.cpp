#include "pkg/concurrent/throttler/throttler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qorsa::throttler {
namespace {
namespace throttler_test {

using namespace std::chrono_literals;

// Waits a generous real time for a wake-up; the value comes from the signal's own task.
bool Woke(const signal::Signal& s, std::chrono::milliseconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  do {
    if (s.C().TryRecv()) return true;
    std::this_thread::sleep_for(1ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

struct Step {
  enum Op { kClaim, kRelease, kResize } op;
  std::string who;      // kClaim: the caller's name
  bool high = false;    // kClaim: priority
  int64_t n = 0;        // kResize: new size
  bool claimed = true;  // kClaim: the expected answer
  std::vector<std::string> woken;  // the queued callers this step wakes
  int64_t free = 0;
  bool empty = false;
};

Step Claim(std::string who, bool claimed, int64_t free, bool high = false) {
  return {Step::kClaim, std::move(who), high, 0, claimed, {}, free, false};
}
Step Release(std::vector<std::string> woken, int64_t free, bool empty = false) {
  return {Step::kRelease, "", false, 0, true, std::move(woken), free, empty};
}
Step Resize(int64_t n, std::vector<std::string> woken, int64_t free, bool empty = false) {
  return {Step::kResize, "", false, n, true, std::move(woken), free, empty};
}

TEST(Throttler, Scripts) {
  struct Case {
    const char* name;
    int64_t size;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a released slot passes to the waiter and never shows as free",
       2,
       {Claim("a", true, 1), Claim("b", true, 0), Claim("c", false, 0), Release({"c"}, 0), Release({}, 1),
        Release({}, 2, true)}},
      {"high priority first, then first come first served",
       1,
       {Claim("x", true, 0), Claim("A", false, 0), Claim("B", false, 0), Claim("C", false, 0, true),
        Release({"C"}, 0), Release({"A"}, 0), Release({"B"}, 0), Release({}, 1, true)}},
      {"resizing to the current size changes nothing", 2, {Claim("a", true, 1), Resize(2, {}, 1), Release({}, 2, true)}},
      {"a shrink below the slots in use is a debt paid back before any waiter wakes",
       3,
       {Claim("a", true, 2), Claim("b", true, 1), Claim("c", true, 0), Claim("w", false, 0), Resize(1, {}, -2),
        Release({}, -1), Release({}, 0), Release({"w"}, 0), Release({}, 1, true)}},
      {"growing wakes as many waiters as slots were added, high priority first",
       2,
       {Claim("a", true, 1), Claim("b", true, 0), Claim("l1", false, 0), Claim("h1", false, 0, true),
        Claim("l2", false, 0), Claim("h2", false, 0, true), Claim("l3", false, 0), Resize(4, {"h1", "h2"}, 0),
        Release({"l1"}, 0), Release({"l2"}, 0)}},
      {"growing pays back debt before waking anyone",
       2,
       {Claim("a", true, 1), Claim("b", true, 0), Claim("w", false, 0), Resize(0, {}, -2), Resize(3, {"w"}, 0)}},
      {"a surplus release raises free above the size", 1, {Release({}, 2, false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThrottlerImpl t(c.size);
    std::map<std::string, signal::Signal> queued;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.op == Step::kClaim) {
        signal::Signal sig = signal::NewSignal();
        EXPECT_EQ(t.TryClaim(sig, s.high), s.claimed);
        if (!s.claimed) queued[s.who] = sig;
      } else if (s.op == Step::kRelease) {
        t.Release();
      } else {
        t.Resize(s.n);
        EXPECT_EQ(t.TotalSlots(), s.n);
      }
      for (const std::string& name : s.woken) {
        ASSERT_TRUE(queued.count(name)) << name;
        EXPECT_TRUE(Woke(queued[name], 2s)) << name << " was not woken";
        queued.erase(name);
      }
      for (auto& [name, sig] : queued) EXPECT_FALSE(Woke(sig, 5ms)) << name << " was woken too early";
      EXPECT_EQ(t.FreeSlots(), s.free);
      EXPECT_EQ(t.Empty(), s.empty);
    }
  }
}

TEST(Throttler, ConcurrentHoldersNeverExceedTheSize) {
  ThrottlerImpl t(3);
  std::atomic<int> holders{0}, most{0}, done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        signal::Signal sig = signal::NewSignal();
        if (!t.TryClaim(sig, (i + k) % 2 == 0)) sig.Wait();
        int h = ++holders;
        for (int m = most.load(); h > m && !most.compare_exchange_weak(m, h);) {
        }
        --holders;
        t.Release();
      }
      ++done;
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(done.load(), 8);
  EXPECT_LE(most.load(), 3);
  EXPECT_TRUE(t.Empty());
}

TEST(SimpleThrottler, Scripts) {
  struct Op {
    char op;  // c: Claim, f: ForceClaim, r: Release, z: Resize
    int64_t n;
    bool claimed;
    int64_t free;
    bool empty;
  };
  struct Case {
    const char* name;
    int64_t size;
    std::vector<Op> ops;
  };
  const Case cases[] = {
      {"a forced claim overdraws and releases bring it back",
       1,
       {{'c', 0, true, 0, false},
        {'c', 0, false, 0, false},
        {'f', 0, true, -1, false},
        {'r', 0, true, 0, false},
        {'r', 0, true, 1, true}}},
      {"a shrink below the slots in use fails claims until enough releases come back",
       6,
       {{'c', 0, true, 5, false},
        {'c', 0, true, 4, false},
        {'c', 0, true, 3, false},
        {'c', 0, true, 2, false},
        {'z', 2, true, -2, false},
        {'c', 0, false, -2, false},
        {'r', 0, true, -1, false},
        {'r', 0, true, 0, false},
        {'c', 0, false, 0, false},
        {'r', 0, true, 1, false},
        {'c', 0, true, 0, false}}},
      {"growing frees slots at once", 1, {{'c', 0, true, 0, false}, {'z', 3, true, 2, false}, {'r', 0, true, 3, true}}},
      {"a surplus release leaves it not empty", 2, {{'r', 0, true, 3, false}}},
      {"size zero admits nothing", 0, {{'c', 0, false, 0, true}, {'f', 0, true, -1, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimpleThrottlerImpl t(c.size);
    EXPECT_TRUE(t.Empty());
    for (size_t i = 0; i < c.ops.size(); ++i) {
      const Op& o = c.ops[i];
      SCOPED_TRACE("op " + std::to_string(i));
      switch (o.op) {
        case 'c': EXPECT_EQ(t.Claim(), o.claimed); break;
        case 'f': t.ForceClaim(); break;
        case 'r': t.Release(); break;
        case 'z':
          t.Resize(o.n);
          EXPECT_EQ(t.TotalSlots(), o.n);
          EXPECT_EQ(t.Size(), o.n);
          break;
      }
      EXPECT_EQ(t.FreeSlots(), o.free);
      EXPECT_EQ(t.Empty(), o.empty);
    }
  }
}

TEST(SimpleThrottler, ConcurrentClaimsNeverExceedTheSize) {
  SimpleThrottlerImpl t(2);
  std::atomic<int> holders{0}, most{0}, claims{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 500;) {
        if (!t.Claim()) {
          std::this_thread::yield();
          continue;
        }
        int h = ++holders;
        for (int m = most.load(); h > m && !most.compare_exchange_weak(m, h);) {
        }
        --holders;
        ++claims;
        ++k;
        t.Release();
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(claims.load(), 3000);
  EXPECT_LE(most.load(), 2);
  EXPECT_TRUE(t.Empty());
}

TEST(SimpleThrottler, CounterOfTheDaemonIsTheRealCounter) {
  std::shared_ptr<SimpleThrottler> c = NewCounter(4);
  auto* real = dynamic_cast<SimpleThrottlerImpl*>(c.get());
  ASSERT_NE(real, nullptr);
  ASSERT_TRUE(real->Claim());
  c->Resize(1);
  EXPECT_EQ(c->Size(), 1);
  EXPECT_EQ(real->FreeSlots(), 0);
}

}  // namespace throttler_test
}  // namespace
}  // namespace qorsa::throttler

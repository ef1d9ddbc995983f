/*
 * Tests both slot counters, first with scripted steps on one thread and then with many threads
 * competing for few slots. The scripts are tables: each step names an operation and the free count
 * and emptiness expected right after it, and for the queueing throttler also the callers it wakes.
 * The threaded tests track the highest number of simultaneous holders and compare it with the
 * size. The last test chains claims through contexts and an executor to show that waiting for a
 * slot holds no thread.
 */
#include "pkg/concurrent/throttler/throttler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/concurrent/context.h"
#include "pkg/concurrent/executors.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::throttler {
namespace {
namespace throttler_test {

using namespace std::chrono_literals;

// Waits a generous real time for a wake-up; the value comes from the signal's own task.
bool Woke(const signal::Signal& s, std::chrono::milliseconds within) {
  // Polls instead of calling Wait, so that a missing wake-up fails the test rather than hanging
  // it.
  return testsupport::Eventually([&] { return bool(s.C().TryRecv()); }, within);
}

// One scripted operation and the state expected after it. The builders below fill in the fields
// that an operation does not use, and free and empty are checked after each step.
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

// Expects Empty to be false after every claim: in these scripts a claim either takes a slot or is
// queued because the slots are in use.
Step Claim(std::string who, bool claimed, int64_t free, bool high = false) {
  return {Step::kClaim, std::move(who), high, 0, claimed, {}, free, false};
}
// The caller names whom the release wakes; an empty list means the slot paid back debt or became
// free.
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
  // In the script that grows from 2 to 4 with five callers queued, two slots are added, so two
  // release steps run: they serve h1 and h2, and l1 waits for the next Release. Free stays 0
  // throughout, since a slot handed over is never counted as free. In the script that shrinks to 0
  // and grows to 3, free goes from 0 to -2, two steps pay that back and the third wakes w.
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
  // Each script runs with claims that wait on a signal and with claims that leave a callback,
  // which the releasing call runs before it returns.
  for (bool callbacks : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (callbacks ? " (callbacks)" : " (signals)"));
      ThrottlerImpl t(c.size);
      std::map<std::string, signal::Signal> queued;
      std::map<std::string, std::shared_ptr<int>> waiting;
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (s.op == Step::kClaim && callbacks) {
          // Shared with the callback, so the count can still be read after the throttler has run
          // and dropped the callback.
          auto ran = std::make_shared<int>(0);
          const uint64_t ticket = t.Claim(s.high, [ran] { ++*ran; });
          EXPECT_EQ(ticket == 0, s.claimed);
          // A claim that finds a free slot runs its callback before Claim returns, so the count is
          // already 1 here; a queued one must still be at 0.
          EXPECT_EQ(*ran, s.claimed ? 1 : 0);
          if (!s.claimed) waiting[s.who] = ran;
        } else if (s.op == Step::kClaim) {
          signal::Signal sig = signal::NewSignal();
          EXPECT_EQ(t.TryClaim(sig, s.high), s.claimed);
          if (!s.claimed) queued[s.who] = sig;
        } else if (s.op == Step::kRelease) {
          t.Release();
        } else {
          t.Resize(s.n);
          EXPECT_EQ(t.TotalSlots(), s.n);
        }
        // Woken callers are checked and erased first, so that the loops after this one look only
        // at callers that must still be waiting.
        for (const std::string& name : s.woken) {
          if (callbacks) {
            // Checked before the lookup, because operator[] would insert a null pointer for an
            // unknown name and the next line would dereference it.
            ASSERT_TRUE(waiting.count(name)) << name;
            EXPECT_EQ(*waiting[name], 1) << name << " was not handed its slot";
            waiting.erase(name);
            continue;
          }
          ASSERT_TRUE(queued.count(name)) << name;
          EXPECT_TRUE(Woke(queued[name], 2s)) << name << " was not woken";
          queued.erase(name);
        }
        // Absence can only be observed over time, so each signal still queued is watched for 5ms.
        for (auto& [name, sig] : queued) EXPECT_FALSE(Woke(sig, 5ms)) << name << " was woken too early";
        for (auto& [name, ran] : waiting) EXPECT_EQ(*ran, 0) << name << " was handed a slot too early";
        EXPECT_EQ(t.FreeSlots(), s.free);
        EXPECT_EQ(t.Empty(), s.empty);
      }
    }
  }
}

// A withdrawn claim leaves the queue: the slot goes past it, its callback never runs, and a
// claim already handed its slot cannot be taken back.
TEST(Throttler, AWithdrawnClaimIsPassedOver) {
  ThrottlerImpl t(1);
  std::vector<std::string> ran;
  // The name is captured by value because a queued callback outlives this call, while ran lives as
  // long as the test.
  auto claim = [&](const std::string& who, bool high) { return t.Claim(high, [&ran, who] { ran.push_back(who); }); };
  EXPECT_EQ(claim("holder", false), 0u);
  // The declarators are evaluated in order, so a is queued ahead of c in the low queue, and b sits
  // alone in the high one.
  const uint64_t a = claim("a", false), b = claim("b", true), c = claim("c", false);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  ASSERT_NE(c, 0u);
  // By priority b would be served next; with it gone, the following Release must reach a.
  EXPECT_TRUE(t.Withdraw(b));
  EXPECT_FALSE(t.Withdraw(b));
  t.Release();
  EXPECT_EQ(ran, (std::vector<std::string>{"holder", "a"}));
  EXPECT_FALSE(t.Withdraw(a)) << "a holds its slot";
  EXPECT_TRUE(t.Withdraw(c));
  // Gives back the slot that a holds. With c withdrawn no one is queued, so free goes from 0 to 1
  // and the throttler is empty.
  t.Release();
  EXPECT_EQ(ran, (std::vector<std::string>{"holder", "a"}));
  EXPECT_TRUE(t.Empty());
  EXPECT_FALSE(t.Withdraw(0));
}

// A callback runs without the throttler's lock: it may release its slot and claim again, and a
// chain of such hand-offs ends with every claim served once.
TEST(Throttler, ACallbackMayReleaseAndClaimAgain) {
  ThrottlerImpl t(1);
  int served = 0;
  std::function<void(int)> step = [&](int left) {
    ++served;
    // The slot is still held here, so this claim is always queued, and the Release below runs it
    // before returning. The calls therefore nest, from step(100) down to step(0), which makes 101
    // in all. If callbacks ran under mu_, this Claim would lock the mutex again on the same
    // thread.
    if (left > 0) (void)t.Claim(false, [&, left] { step(left - 1); });
    t.Release();
  };
  EXPECT_EQ(t.Claim(false, [&] { step(100); }), 0u);
  EXPECT_EQ(served, 101);
  EXPECT_TRUE(t.Empty());
}

// Eight threads make 200 claims each on three slots, alternating priority so that both queues are
// used.
TEST(Throttler, ConcurrentHoldersNeverExceedTheSize) {
  ThrottlerImpl t(3);
  std::atomic<int> holders{0}, most{0}, done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        signal::Signal sig = signal::NewSignal();
        // After a refused claim the wait must finish before going on, since the slot belongs to
        // this thread only once the signal arrives.
        if (!t.TryClaim(sig, (i + k) % 2 == 0)) sig.Wait();
        int h = ++holders;
        // Raises the maximum to h. A failed exchange reloads m, so the loop ends once h is stored
        // or another thread has stored at least as much.
        for (int m = most.load(); h > m && !most.compare_exchange_weak(m, h);) {
        }
        // Counted down before Release: the other way round, the next holder could count itself in
        // first and push the maximum above 3 without any fault in the throttler.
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
  // In the second script, four claims on size 6 leave 2 free, and the resize to 2 adds -4, giving
  // -2. Two releases bring that to 0, where a claim still fails, and the third makes one slot free
  // again. The claimed field is read only for 'c' operations.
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
    // Holds for size 0 as well, since Empty compares free with the size and not with zero.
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
      // k advances only after a successful claim, so each thread completes exactly 500 and the six
      // together 3000, however often an attempt fails.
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

// The interface offers only Resize and Size, so the cast is needed to claim a slot. One claim on 4
// leaves 3 free, and the resize to 1 adds -3, so free ends at 0.
TEST(SimpleThrottler, CounterOfTheDaemonIsTheRealCounter) {
  std::shared_ptr<SimpleThrottler> c = NewCounter(4);
  auto* real = dynamic_cast<SimpleThrottlerImpl*>(c.get());
  ASSERT_NE(real, nullptr);
  ASSERT_TRUE(real->Claim());
  c->Resize(1);
  EXPECT_EQ(c->Size(), 1);
  EXPECT_EQ(real->FreeSlots(), 0);
}


// Far more tasks than the executor has threads, each waiting for the task posted after it and
// then for a slot, all finish: a wait is a continuation, never a thread held. Waiting in the
// task instead would hold every thread with tasks whose awaited ones are still queued.
TEST(Throttler, TasksWaitingOnEachOtherFinishOnABoundedExecutor) {
  constexpr int kTasks = 300;
  constexpr size_t kBound = 4;
  ThrottlerImpl slots(2);
  // Entry i is cancelled when task i finishes, which is what task i - 1 waits for.
  std::vector<std::pair<concurrent::Context, concurrent::CancelFunc>> ended;
  for (int i = 0; i < kTasks; ++i) ended.push_back(concurrent::WithCancel(concurrent::Background()));
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> holders{0}, most{0};
  std::promise<void> all;
  // Last, so that it is stopped before what its tasks use goes.
  concurrent::ThreadExecutor exec(kBound);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(exec.Post([&, i] {
      auto finish = [&, i] {
        const int h = ++holders;
        for (int m = most.load(); h > m && !most.compare_exchange_weak(m, h);) {
        }
        --holders;
        {
          std::lock_guard lock(mu);
          // Recorded before the context is cancelled, so task i is in the list before task i - 1
          // can even claim, and the order is strictly descending.
          order.push_back(i);
          if (order.size() == size_t(kTasks)) all.set_value();
        }
        ended[i].second();
        slots.Release();
      };
      // The callback runs on whichever task releases a slot, so it only posts finish instead of
      // running it there. finish is copied in, because the posted task that defines it returns
      // long before it is used.
      auto claim = [&, finish] { (void)slots.Claim(false, [&, finish] { (void)exec.Post(finish); }); };
      // The last task has no successor to wait for, so it claims at once and starts the chain.
      if (i + 1 == kTasks) return claim();
      (void)concurrent::AfterFunc(ended[i + 1].first, claim);
    }));
  }
  ASSERT_EQ(all.get_future().wait_for(30s), std::future_status::ready) << order.size() << " of " << kTasks << " ended";
  // The promise is set before the final task releases its slot, so the executor is stopped before
  // Empty is checked.
  exec.Stop();
  EXPECT_LE(exec.Threads(), kBound);
  EXPECT_LE(most.load(), 2);
  std::vector<int> expected;
  for (int i = kTasks - 1; i >= 0; --i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(slots.Empty());
}

}  // namespace throttler_test
}  // namespace
}  // namespace qorsa::throttler

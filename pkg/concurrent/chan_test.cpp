#include "pkg/concurrent/chan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/concurrent/context.h"
#include "pkg/concurrent/go.h"
#include "tools/testsupport/asleep.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::concurrent {
namespace {
namespace chan_test {

using namespace std::chrono_literals;

using testsupport::Eventually;

// Whether a task is parked on ch's queue of senders (of receivers): it reached its blocking call
// and found no partner.
template <class T>
bool SenderParked(const Chan<T>& ch) {
  std::lock_guard lock(ch.core()->mu);
  return !ch.core()->sendq.empty();
}
template <class T>
bool ReceiverParked(const Chan<T>& ch) {
  std::lock_guard lock(ch.core()->mu);
  return !ch.core()->recvq.empty();
}

// Runs fn, which starts and joins its own threads, and ends the process when it has not returned
// within limit: a lost wake-up would otherwise hang the whole run.
void Within(std::chrono::seconds limit, const char* what, std::function<void()> fn) {
  std::packaged_task<void()> task(std::move(fn));
  auto finished = task.get_future();
  std::thread runner(std::move(task));
  if (finished.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s: still running after %llds: a lost wake-up or a deadlock\n", what,
                 static_cast<long long>(limit.count()));
    std::abort();
  }
  runner.join();
}

TEST(Chan, UnbufferedSendWaitsForReceiver) {
  auto ch = Chan<int>::Make();
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    ch.Send(42);
    sent = true;
  });
  ASSERT_TRUE(Eventually([&] { return SenderParked(ch) || sent; }));
  EXPECT_FALSE(sent.load()) << "send on an unbuffered channel completed without a receiver";
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(ch.Recv(), 42);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, UnbufferedTrySendNeedsAWaitingReceiver) {
  auto ch = Chan<int>::Make();
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_FALSE(ch.TryRecv().has_value());

  std::optional<int> got;
  std::thread receiver([&] { got = ch.Recv(); });
  while (!ch.TrySend(7)) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(got, 7);
}

TEST(Chan, BufferedKeepsOrderAndMovesBlockedSenderIntoBuffer) {
  auto ch = Chan<int>::Make(2);
  EXPECT_EQ(ch.Cap(), 2u);
  ch.Send(1);
  ch.Send(2);
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_FALSE(ch.TrySend(99));

  std::atomic<bool> third_sent{false};
  std::thread sender([&] {
    ch.Send(3);
    third_sent = true;
  });
  ASSERT_TRUE(Eventually([&] { return SenderParked(ch) || third_sent; }));
  EXPECT_FALSE(third_sent.load()) << "sent into a full buffer";
  EXPECT_EQ(ch.Recv(), 1);
  sender.join();  // the receive made room: the waiting value is now buffered
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Len(), 0u);
}

TEST(Chan, CloseDrainsBufferThenReportsClosed) {
  auto ch = Chan<std::string>::Make(3);
  ch.Send("a");
  ch.Send("b");
  ch.Close();
  EXPECT_EQ(ch.RecvOk(), std::make_pair(std::string("a"), true));
  auto t = ch.TryRecv();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, std::make_pair(std::string("b"), true));
  // Drained: every further receive returns at once with the zero value and false.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ch.RecvOk(), std::make_pair(std::string(), false));
    EXPECT_EQ(ch.Recv(), std::nullopt);
    auto tr = ch.TryRecv();
    ASSERT_TRUE(tr.has_value());
    EXPECT_FALSE(tr->second);
  }
}

TEST(Chan, CloseWakesEveryBlockedReceiver) {
  auto ch = Chan<int>::Make();
  constexpr int kReceivers = 5;
  std::atomic<int> woke_closed{0};
  std::array<std::atomic<pid_t>, kReceivers> ids{};
  std::vector<std::thread> rs;
  for (int i = 0; i < kReceivers; ++i) {
    rs.emplace_back([&, i] {
      ids[i] = testsupport::ThreadId();
      auto [v, ok] = ch.RecvOk();
      if (!ok && v == 0) ++woke_closed;
    });
  }
  // Every receiver is parked before the close, so the close has all of them to wake.
  ASSERT_TRUE(Eventually([&] {
    return ReceiverParked(ch) &&
           std::all_of(ids.begin(), ids.end(), [](const auto& id) { return testsupport::Asleep(id); });
  }));
  ch.Close();
  for (auto& r : rs) r.join();
  EXPECT_EQ(woke_closed.load(), kReceivers);
}

TEST(Chan, MoveOnlyValues) {
  auto ch = Chan<std::unique_ptr<int>>::Make(1);
  ch.Send(std::make_unique<int>(5));
  auto got = ch.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 5);

  std::thread sender([&] { ch.Send(std::make_unique<int>(6)); });
  std::unique_ptr<int> via_select;
  Select().Recv(ch, [&](std::unique_ptr<int> p) { via_select = std::move(p); }).Wait();
  sender.join();
  ASSERT_TRUE(via_select);
  EXPECT_EQ(*via_select, 6);
}

TEST(Chan, NilChannel) {
  TaskGroup tasks;
  Chan<int> nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_FALSE(nil.TrySend(1));
  EXPECT_FALSE(nil.TryRecv().has_value());
  EXPECT_EQ(nil.Len(), 0u);
  EXPECT_EQ(nil.Cap(), 0u);

  std::atomic<bool> returned{false};
  auto quit = Chan<Unit>::Make();
  tasks.Go([nil, quit, &returned]() mutable {
    Select().Recv(nil, [&] { returned = true; }).Recv(quit).Wait();  // the nil case is never ready
  });
  ASSERT_TRUE(Eventually([&] { return ReceiverParked(quit) || returned; }));
  EXPECT_FALSE(returned.load());
  quit.Close();
  tasks.Stop();
  EXPECT_FALSE(returned.load());
}

TEST(ChanDeathTest, ProgrammingErrorsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*op)();
    const char* message;
  } cases[] = {
      {"close twice", [] {
         auto ch = Chan<int>::Make();
         ch.Close();
         ch.Close();
       }, "close of closed channel"},
      {"send after close", [] {
         auto ch = Chan<int>::Make(1);
         ch.Close();
         ch.Send(1);
       }, "send on closed channel"},
      {"try-send after close", [] {
         auto ch = Chan<int>::Make(1);
         ch.Close();
         (void)ch.TrySend(1);
       }, "send on closed channel"},
      {"close with a blocked sender", [] {
         auto ch = Chan<int>::Make();
         std::thread sender([ch] { ch.Send(1); });  // the close below ends the process
         while (true) {
           {
             std::lock_guard lock(ch.core()->mu);
             if (!ch.core()->sendq.empty()) break;
           }
           std::this_thread::yield();
         }
         ch.Close();
       }, "send on closed channel"},
      {"close of nil channel", [] { Chan<int>().Close(); }, "close of nil channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.op(), c.message);
  }
}

TEST(Select, DefaultRunsOnlyWhenNothingIsReady) {
  auto ch = Chan<int>::Make(1);
  Chan<int> nil;
  int got = -1;
  bool defaulted = false;
  int idx = Select().Recv(ch, [&](int v) { got = v; }).Recv(nil, [&](int) { got = -2; }).Default([&] {
    defaulted = true;
  }).Wait();
  EXPECT_EQ(idx, 2);
  EXPECT_TRUE(defaulted);
  EXPECT_EQ(got, -1);

  ch.Send(8);
  defaulted = false;
  idx = Select().Recv(nil, [&](int) { got = -2; }).Recv(ch, [&](int v, bool ok) {
    got = ok ? v : -3;
  }).Default([&] { defaulted = true; }).Wait();
  EXPECT_EQ(idx, 1);
  EXPECT_FALSE(defaulted);
  EXPECT_EQ(got, 8);
}

TEST(Select, PicksFairlyAmongReadyCases) {
  auto a = Chan<int>::Make(1);
  auto b = Chan<int>::Make(1);
  auto c = Chan<int>::Make(1);
  int picks[3] = {0, 0, 0};
  constexpr int kRounds = 3000;
  for (int i = 0; i < kRounds; ++i) {
    a.TrySend(0);
    b.TrySend(1);
    c.TrySend(2);
    Select()
        .Recv(a, [&](int v) { ++picks[v]; })
        .Recv(b, [&](int v) { ++picks[v]; })
        .Recv(c, [&](int v) { ++picks[v]; })
        .Wait();
  }
  // Each case should get about a third; a fixed or first-ready choice gives 0 to some.
  for (int p : picks) EXPECT_GT(p, kRounds / 3 - kRounds / 10) << picks[0] << " " << picks[1] << " " << picks[2];
}

TEST(Select, BlocksUntilACaseIsReadyAndLeavesNoStaleEntries) {
  auto a = Chan<int>::Make();
  auto b = Chan<int>::Make();
  std::thread sender([&] {
    (void)Eventually([&] { return ReceiverParked(a); });
    a.Send(1);
  });
  int from = -1;
  int idx = Select().Recv(a, [&](int v) { from = v; }).Recv(b, [&](int) { from = 2; }).Wait();
  sender.join();
  EXPECT_EQ(idx, 0);
  EXPECT_EQ(from, 1);
  // The select no longer waits on b: an unbuffered send finds no receiver.
  EXPECT_FALSE(b.TrySend(5));
  for (const auto& ch : {a, b}) {
    std::lock_guard lock(ch.core()->mu);
    EXPECT_TRUE(ch.core()->recvq.empty());
  }
}

TEST(Select, SendCases) {
  // A send case completes against a waiting receiver.
  auto out = Chan<std::string>::Make();
  std::optional<std::string> got;
  std::thread receiver([&] { got = out.Recv(); });
  bool sent = false;
  Select().Send(out, "hello", [&] { sent = true; }).Wait();
  receiver.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(got, "hello");

  // A full buffer makes the send case not ready; the receive case wins.
  auto full = Chan<int>::Make(1);
  full.Send(0);
  auto in = Chan<int>::Make(1);
  in.Send(3);
  int idx = Select().Send(full, 1).Recv(in).Wait();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(full.Len(), 1u);

  // A blocked send case is completed by a later receiver, which gets the value.
  auto later = Chan<int>::Make();
  std::thread late([&] {
    (void)Eventually([&] { return SenderParked(later); });
    got = std::to_string(*later.Recv());
  });
  idx = Select().Recv(Chan<int>()).Send(later, 77).Wait();
  late.join();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(got, "77");
}

TEST(Select, CloseCompletesAReceiveCaseWithNotOk) {
  auto ch = Chan<int>::Make();
  std::thread closer([&] {
    (void)Eventually([&] { return ReceiverParked(ch); });
    ch.Close();
  });
  bool ok = true;
  int v = -1;
  Select().Recv(ch, [&](int x, bool o) {
    v = x;
    ok = o;
  }).Wait();
  closer.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, 0);
}

TEST(Select, HandlerRunsWithoutTheLockHeld) {
  auto a = Chan<int>::Make(1);
  auto b = Chan<int>::Make(1);
  a.Send(1);
  // The handler uses channels itself: it would deadlock if the select still held the lock.
  Select().Recv(a, [&](int v) {
    b.Send(v + 1);
    EXPECT_EQ(b.Len(), 1u);
  }).Wait();
  EXPECT_EQ(b.Recv(), 2);
}

TEST(Select, SameWaiterOnBothEndsOfTwoChannelsIsCompletedOnce) {
  TaskGroup tasks;
  // Two tasks each wait on the same two channels; one value on each completes each task once.
  auto a = Chan<int>::Make();
  auto b = Chan<int>::Make();
  std::atomic<int> total{0};
  WaitGroup wg;
  for (int i = 0; i < 2; ++i) {
    wg.Add(1);
    tasks.Go([&] {
      Select().Recv(a, [&](int v) { total += v; }).Recv(b, [&](int v) { total += v; }).Wait();
      wg.Done();
    });
  }
  a.Send(1);
  b.Send(10);
  wg.Wait();
  EXPECT_EQ(total.load(), 11);
}

TEST(Chan, ContextAwareOperations) {
  auto ch = Chan<int>::Make();
  auto [ctx, cancel] = WithCancel(Background());

  std::thread canceller([&] {
    (void)Eventually([&] { return ReceiverParked(ch); });
    cancel();
  });
  auto r = ch.RecvOk(ctx);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), Canceled()));

  // Already done: fail at once even though the buffered channel has room or a value.
  auto buf = Chan<int>::Make(1);
  EXPECT_TRUE(errors::Is(buf.Send(ctx, 1), Canceled()));
  EXPECT_EQ(buf.Len(), 0u);

  // A live context passes values and the closed flag through.
  auto [live, stop] = WithCancel(Background());
  EXPECT_FALSE(buf.Send(live, 4));
  auto v = buf.Recv(live);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 4);
  buf.Close();
  auto closed = buf.Recv(live);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, std::nullopt);
  stop();
}

TEST(WaitGroupTest, WaitsForEveryTask) {
  TaskGroup tasks;
  WaitGroup wg;
  wg.Wait();  // zero: returns at once
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) {
    wg.Add(1);
    tasks.Go([&] {
      std::this_thread::sleep_for(1ms);  // work that takes a while, so that Wait has to wait for it
      ++ran;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(ran.load(), 8);
}

// Many producers and consumers on unbuffered and buffered channels, with consumers that select
// over two channels and a done channel: every value arrives exactly once and nothing deadlocks.
TEST(ChanStress, ProducersAndConsumers) {
  TaskGroup tasks;
  for (size_t cap : {size_t{0}, size_t{1}, size_t{16}}) {
    SCOPED_TRACE(cap);
    constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
    auto a = Chan<int>::Make(cap);
    auto b = Chan<int>::Make(cap);
    auto done = Chan<Unit>::Make();
    std::atomic<long long> sum{0};
    std::atomic<int> count{0};
    WaitGroup producers, consumers;
    for (int p = 0; p < kProducers; ++p) {
      producers.Add(1);
      tasks.Go([&, p] {
        for (int i = 1; i <= kPerProducer; ++i) {
          int v = p * kPerProducer + i;
          if (i % 3 == 0) {
            Select().Send(a, v).Send(b, v).Wait();
          } else {
            (p % 2 ? a : b).Send(v);
          }
        }
        producers.Done();
      });
    }
    for (int c = 0; c < kConsumers; ++c) {
      consumers.Add(1);
      tasks.Go([&] {
        bool stop = false;
        while (!stop) {
          Select()
              .Recv(a, [&](int v) { sum += v, ++count; })
              .Recv(b, [&](int v) { sum += v, ++count; })
              .Recv(done, [&] { stop = true; })
              .Wait();
        }
        consumers.Done();
      });
    }
    producers.Wait();
    // Drain what is still buffered before stopping the consumers.
    while (count.load() < kProducers * kPerProducer) std::this_thread::yield();
    done.Close();
    consumers.Wait();
    long long n = kProducers * kPerProducer;
    EXPECT_EQ(count.load(), n);
    EXPECT_EQ(sum.load(), n * (n + 1) / 2);
  }
}

// A reply channel that the requester owns and drops as soon as it has its answer, while the
// replying task is still inside the send or close: the task must be done with the channel by the
// time the requester is woken (the thread sanitizer build sees a late touch).
TEST(Chan, ReceiverMayDropTheChannelAtOnce) {
  struct Case {
    const char* name;
    size_t cap;
    bool close;
  } cases[] = {{"unbuffered send", 0, false}, {"buffered send", 1, false}, {"close", 0, true}};
  TaskGroup tasks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 300; ++round) {
      auto reply = std::make_unique<Chan<int>>(Chan<int>::Make(c.cap));
      tasks.Go([&c, &ch = *reply, round] { c.close ? ch.Close() : ch.Send(round); });
      auto [v, ok] = reply->RecvOk();
      reply.reset();
      EXPECT_EQ(ok, !c.close);
      EXPECT_EQ(v, c.close ? 0 : round);
    }
  }
}

// Senders and receivers that all select over the same four channels (two unbuffered, two
// buffered), while a quit channel closes and a context is cancelled under them: a send case
// either fires and its value arrives exactly once, or loses to the close and the value is
// nowhere. Nothing hangs.
TEST(ChanStress, SelectsOverSharedChannelsWithCloseRacingSends) {
  Within(60s, "shared selects", [] {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      constexpr int kSenders = 6, kReceivers = 6, kPerSender = 3000;
      Chan<int> data[4] = {Chan<int>::Make(), Chan<int>::Make(), Chan<int>::Make(1), Chan<int>::Make(8)};
      auto quit = Chan<Unit>::Make();
      auto [ctx, cancel] = WithCancel(Background());
      std::vector<std::vector<int>> sent(kSenders), got(kReceivers);
      std::atomic<int> delivered{0};
      std::vector<std::thread> threads;
      for (int p = 0; p < kSenders; ++p) {
        threads.emplace_back([&, p, ctx = ctx] {
          for (int i = 0; i < kPerSender; ++i) {
            const int v = p * kPerSender + i;
            const Chan<int>& x = data[(p + i) % 4];
            const Chan<int>& y = data[(p + 3 * i + 1) % 4];
            bool stop = false;
            if (p % 2 == 0) {
              Select().Send(x, v, [&] { sent[p].push_back(v); }).Send(y, v, [&] { sent[p].push_back(v); }).Recv(quit, [&] {
                stop = true;
              }).Wait();
            } else if (!x.Send(ctx, v)) {
              sent[p].push_back(v);
            } else {
              stop = true;
            }
            if (stop) return;
          }
        });
      }
      for (int r = 0; r < kReceivers; ++r) {
        threads.emplace_back([&, r] {
          for (bool stop = false; !stop;) {
            auto take = [&](int v) {
              got[r].push_back(v);
              ++delivered;
            };
            Select()
                .Recv(data[0], take)
                .Recv(data[1], take)
                .Recv(data[2], take)
                .Recv(data[3], take)
                .Recv(quit, [&] { stop = true; })
                .Wait();
          }
        });
      }
      // Close while values are still flowing, at a point that moves from round to round.
      while (delivered.load() < (round + 1) * kSenders * kPerSender / 40) std::this_thread::yield();
      if (round % 2) cancel();
      quit.Close();
      cancel();
      for (auto& t : threads) t.join();

      std::vector<int> want, have;
      for (auto& v : sent) want.insert(want.end(), v.begin(), v.end());
      for (auto& v : got) have.insert(have.end(), v.begin(), v.end());
      for (auto& ch : data) {
        while (auto left = ch.TryRecv()) have.push_back(left->first);
      }
      std::sort(want.begin(), want.end());
      std::sort(have.begin(), have.end());
      EXPECT_EQ(std::adjacent_find(have.begin(), have.end()), have.end()) << "a value arrived twice";
      ASSERT_EQ(have, want) << "sent " << want.size() << ", arrived " << have.size();
    }
  });
}

// A select parked on two channels is completed by one of two racing parties; it has returned
// (its waiter record gone) before the other party gets to its stale entry. That party must not
// complete the gone waiter: a value it sends waits for the next receiver, and a close it makes
// shows as closed to the next one.
TEST(Select, WaiterGoneBeforeTheSecondWakeUp) {
  struct Case {
    const char* name;
    bool closeSecond;  // b is closed instead of sent on
  } cases[] = {{"two sends", false}, {"a send and a close", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Within(30s, c.name, [&] {
      for (int round = 0; round < 500; ++round) {
        auto a = Chan<int>::Make();
        auto b = Chan<int>::Make();
        std::vector<std::pair<int, bool>> seen;
        auto note = [&](int v, bool ok) { seen.emplace_back(v, ok); };
        std::thread waiter([&] { Select().Recv(a, note).Recv(b, note).Wait(); });
        std::thread first([&] { a.Send(1); });
        std::thread second([&] { c.closeSecond ? b.Close() : b.Send(2); });
        waiter.join();
        // The waiter's thread is gone; the party it did not take is still to be met.
        ASSERT_EQ(seen.size(), 1u);
        const bool tookA = seen[0] == std::make_pair(1, true);
        if (!tookA) {
          ASSERT_EQ(seen[0], c.closeSecond ? std::make_pair(0, false) : std::make_pair(2, true));
          EXPECT_EQ(a.Recv(), 1) << "the send on a was lost";
        } else if (c.closeSecond) {
          second.join();
          EXPECT_EQ(b.RecvOk(), std::make_pair(0, false));
        } else {
          EXPECT_EQ(b.Recv(), 2) << "the send on b was lost";
        }
        first.join();
        if (second.joinable()) second.join();
        for (const auto& ch : {a, b}) {
          std::lock_guard lock(ch.core()->mu);
          EXPECT_TRUE(ch.core()->recvq.empty()) << "a stale entry stayed queued";
        }
      }
    });
  }
}

// Two selects that take the same channels in opposite case order, with a third party pairing
// with each: taking the channels' locks in a fixed order keeps them from waiting on each other.
TEST(ChanStress, OppositeCaseOrdersDoNotDeadlock) {
  Within(60s, "opposite orders", [] {
    auto a = Chan<int>::Make();
    auto b = Chan<int>::Make();
    constexpr int kRounds = 20000;
    std::atomic<long long> sum{0};
    std::thread ab([&] {
      for (int i = 0; i < kRounds; ++i) Select().Send(a, 1).Recv(b, [&](int v) { sum += v; }).Wait();
    });
    std::thread ba([&] {
      for (int i = 0; i < kRounds; ++i) Select().Send(b, 1).Recv(a, [&](int v) { sum += v; }).Wait();
    });
    ab.join();
    ba.join();
    // Each select either sent to the other or received from it: every round pairs the two.
    EXPECT_EQ(sum.load(), kRounds);
  });
}

}  // namespace chan_test
}  // namespace
}  // namespace qorsa::concurrent

#include "iocap/iocap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace qorsa::iocap {
namespace {
namespace iocap_test {

using namespace std::chrono_literals;
using concurrent::FakeClock;
using concurrent::Time;

// Records every piece that reaches it and when, by the test's clock.
struct Recorder final : io::Writer {
  concurrent::Clock& clock;
  std::mutex mu;
  std::vector<size_t> pieces;
  std::vector<Time> times;
  std::atomic<int64_t> total{0};
  explicit Recorder(concurrent::Clock& c) : clock(c) {}
  Result<size_t> Write(std::string_view data) override {
    {
      std::lock_guard lock(mu);
      pieces.push_back(data.size());
      times.push_back(clock.Now());
    }
    total += static_cast<int64_t>(data.size());
    return data.size();
  }
};

// Hands out `size` bytes, then the end or a failure; records the piece sizes asked for.
struct Source final : io::Reader {
  size_t left;
  Error fail;
  std::vector<size_t> asked;
  explicit Source(size_t size, Error f = {}) : left(size), fail(std::move(f)) {}
  Result<size_t> Read(std::span<char> buf) override {
    asked.push_back(buf.size());
    if (left == 0) {
      if (fail) return errors::Fail(fail);
      return 0;
    }
    size_t n = std::min(left, buf.size());
    std::fill_n(buf.begin(), n, 'x');
    left -= n;
    return n;
  }
};

TEST(IocapPerSecond, TenthOfTheRateEveryHundredMilliseconds) {
  struct Case {
    int64_t rate;
    RateOpts want;
  } cases[] = {
      {0, Unlimited},         {-5, Unlimited},          {25, {100ms, 2}},          {25'000, {100ms, 2'500}},
      {10, {100ms, 1}},       {3'000'005, {100ms, 300'000}}, {9, {1s, 9}},      {1, {1s, 1}},
  };
  for (const Case& c : cases) {
    RateOpts got = PerSecond(c.rate);
    EXPECT_EQ(got.Interval, c.want.Interval) << c.rate;
    EXPECT_EQ(got.Size, c.want.Size) << c.rate;
  }
}

TEST(IocapWriter, PiecesAndTheirWindows) {
  struct Case {
    const char* name;
    RateOpts opts;
    size_t write;
    std::vector<size_t> pieces;  // piece i passes i intervals after the first
  } cases[] = {
      {"unlimited passes everything in one piece", Unlimited, 1 << 20, {1 << 20}},
      {"a write larger than the window waits for the next ones", {100ms, 1'000}, 2'500, {1'000, 1'000, 500}},
      {"a window of no bytes still admits one", {100ms, 0}, 3, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Group g(Unlimited, clock);
    g.SetRate(c.opts);
    Recorder dst(clock);
    Writer w = g.NewWriter(dst);
    Time start = clock.Now();
    Result<size_t> got;
    std::thread t([&] { got = w.Write(std::string(c.write, 'a')); });
    for (size_t i = 1; i < c.pieces.size(); ++i) {
      ASSERT_TRUE(clock.BlockUntil(1, 10s));
      clock.Advance(c.opts.Interval);
    }
    t.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.write);
    EXPECT_EQ(dst.pieces, c.pieces);
    for (size_t i = 0; i < dst.times.size(); ++i) EXPECT_EQ(dst.times[i] - start, c.opts.Interval * i) << i;
  }
}

// Streams of one group keep writing; once all of them sleep on the full bucket, exactly one
// window's bytes have passed per window, whatever the number of streams, also across a change
// of the rate while they wait.
TEST(IocapGroup, StreamsShareOneWindowAndFollowALiveRateChange) {
  struct Case {
    int streams;
    int64_t rate;
    int windows;
    int64_t rate2;  // 0: no change
    int windows2;
  } cases[] = {
      {1, 1'000'000, 10, 0, 0},   {4, 64'000, 10, 0, 0},       {16, 250'000, 8, 0, 0},
      {16, 25, 10, 0, 0},         {4, 5, 3, 0, 0},             {1, 3'000'005, 5, 0, 0},
      {4, 1'000'000, 5, 10'000, 5}, {16, 10'000, 5, 1'000'000, 5}, {1, 500'000, 3, 7, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} streams at {} B/s, then {} B/s", c.streams, c.rate, c.rate2));
    FakeClock clock;
    Group g(Unlimited, clock);
    RateOpts first = PerSecond(c.rate);
    g.SetRate(first);
    Recorder dst(clock);
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < c.streams; ++i) {
      ts.emplace_back([&] {
        Writer w = g.NewWriter(dst);
        const std::string chunk(3'000, 'z');
        while (!stop) ASSERT_TRUE(w.Write(chunk));
      });
    }
    auto settle = [&] { ASSERT_TRUE(clock.BlockUntil(static_cast<size_t>(c.streams), 10s)); };
    settle();
    int64_t want = first.Size;
    EXPECT_EQ(dst.total.load(), want);
    for (int k = 0; k < c.windows; ++k) {
      clock.Advance(first.Interval);
      settle();
      want += first.Size;
      ASSERT_EQ(dst.total.load(), want) << "window " << k + 1;
    }
    if (c.rate2) {
      RateOpts second = PerSecond(c.rate2);
      g.SetRate(second);
      // The sleepers wake at the end of the old window and take from the new size at once.
      clock.Advance(first.Interval);
      settle();
      want += second.Size;
      ASSERT_EQ(dst.total.load(), want) << "first window at the new rate";
      for (int k = 0; k < c.windows2; ++k) {
        clock.Advance(second.Interval);
        settle();
        want += second.Size;
        ASSERT_EQ(dst.total.load(), want) << "window " << k + 1 << " at the new rate";
      }
    }
    stop = true;
    g.SetRate(Unlimited);
    clock.Advance(1s);
    for (auto& t : ts) t.join();
  }
}

TEST(IocapReader, FillsTheBufferAcrossWindowsAndStopsAtTheEnd) {
  FakeClock clock;
  Group g({100ms, 1'000}, clock);
  Source src(1'500);
  Reader r = g.NewReader(src);
  std::vector<char> buf(4'000);
  Result<size_t> got;
  std::thread t([&] { got = r.Read(buf); });
  // The second window admits 1,000 bytes of which 500 arrive; the unused rest lets the read that
  // finds the end pass in the same window.
  ASSERT_TRUE(clock.BlockUntil(1, 10s));
  clock.Advance(100ms);
  t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1'500u);
  EXPECT_EQ(src.asked, (std::vector<size_t>{1'000, 1'000, 500}));
  EXPECT_EQ(r.Read(buf).value(), 0u);
  EXPECT_EQ(r.Read(std::span<char>()).value(), 0u);
}

// Many small files read through one capped group with large buffers: each read is charged what
// arrived, so a thousand 4 KiB files under a 5 MB window pass without a single wait.
TEST(IocapReader, ShortReadsAreChargedOnlyForTheBytesThatArrived) {
  FakeClock clock;
  const Time start = clock.Now();
  Group g(PerSecond(50 * 1024 * 1024), clock);
  // A read that had to wait for a window would sleep on the fake clock, which nothing advances.
  auto all = std::async(std::launch::async, [&] {
    std::vector<char> buf(1 << 20);
    int64_t total = 0;
    for (int i = 0; i < 1'000; ++i) {
      Source src(4'096);
      Reader r = g.NewReader(src);
      for (;;) {
        auto k = r.Read(buf);
        if (!k || *k == 0) break;
        total += static_cast<int64_t>(*k);
      }
    }
    return total;
  });
  if (all.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "a small read waited for a window";
    g.SetRate(Unlimited);
    while (all.wait_for(10ms) != std::future_status::ready) clock.Advance(1s);
  }
  EXPECT_EQ(all.get(), 4'096 * 1'000);
  EXPECT_EQ(clock.Now(), start);
}

TEST(IocapReader, FailureAfterSomeBytesComesWithTheNextRead) {
  Error reset = errors::New("connection reset");
  Source src(700, reset);
  Group g(Unlimited, concurrent::RealClock());
  Reader r = g.NewReader(src);
  std::vector<char> buf(1'000);
  EXPECT_EQ(r.Read(buf).value(), 700u);
  auto second = r.Read(buf);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().SameAs(reset));
}

// The one check on the real clock: a 1 MB/s cap moves 5 MB in about 4.9 s (fifty windows, the
// first at once). It cannot be faster. Sleeps overshoot on a busy machine, by more than 10 ms a
// window under heavy load, so the lower bound only catches waits in the wrong unit or windows
// that are never refilled, which are off by far more than a loaded scheduler.
TEST(IocapRealTime, OneMegabytePerSecondIsNeverExceededOverFiveSeconds) {
  constexpr int64_t kRate = 1'000'000, kTotal = 5 * kRate;
  Group g(Unlimited, concurrent::RealClock());
  g.SetRate(PerSecond(kRate));
  Writer w = g.NewWriter(io::Discard());
  const std::string chunk(64 * 1024, 'q');
  auto start = std::chrono::steady_clock::now();
  for (int64_t done = 0; done < kTotal;) {
    std::string_view piece(chunk.data(), static_cast<size_t>(std::min<int64_t>(chunk.size(), kTotal - done)));
    auto put = w.Write(piece);
    ASSERT_TRUE(put);
    done += static_cast<int64_t>(*put);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double rate = static_cast<double>(kTotal) / seconds;
  EXPECT_GE(seconds, 4.9 - 0.01);
  EXPECT_LE(rate, 1.1 * kRate);
  EXPECT_GE(rate, 0.25 * kRate);
}

}  // namespace iocap_test
}  // namespace
}  // namespace qorsa::iocap

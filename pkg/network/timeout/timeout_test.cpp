#include "pkg/network/timeout/timeout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>

#include "pkg/log/capturedlog.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::timeout {
namespace {
namespace timeout_test {

using namespace std::chrono_literals;
using concurrent::FakeClock;

// Counts the loop's "checked" lines, so a test knows a tick has been handled.
struct Lines final : trace::Tracer {
  // Guards checks, which the loop's thread raises and the test's thread waits for.
  std::mutex mu;
  std::condition_variable cv;
  int checks = 0;
  void ErrorLine(std::string) override {}
  void Line(std::string line) override {
    std::lock_guard lock(mu);
    if (line.starts_with("timeoutloop.checked.")) ++checks;
    cv.notify_all();
  }
  bool WaitChecks(int n) {
    std::unique_lock lock(mu);
    // Ten seconds of real time, so a check that never comes fails the test instead of hanging it.
    return cv.wait_for(lock, 10s, [&] { return checks >= n; });
  }
};

// A network body fed by the test; a cancelled request makes its read fail.
struct Body final : io::Reader {
  concurrent::Chan<std::string> in = concurrent::Chan<std::string>::Make();
  concurrent::Chan<concurrent::Unit> cancelled = concurrent::Chan<concurrent::Unit>::Make();
  Result<size_t> Read(std::span<char> buf) override {
    std::optional<std::string> got;
    bool closed = false, stop = false;
    concurrent::Select()
        .Recv(in, [&](std::string s, bool ok) {
          if (ok) got = std::move(s);
          else closed = true;
        })
        .Recv(cancelled, [&] { stop = true; })
        .Wait();
    if (stop) return errors::Fail(errors::New("context canceled"));
    // Zero bytes is how a source reports its end; closing the channel thus ends the body normally.
    if (closed) return 0;
    // The piece has to fit buf: the pump offers 1 MiB and the tests send single bytes.
    std::copy(got->begin(), got->end(), buf.begin());
    return got->size();
  }
};

// clock and lines are declared before loop, which uses them until its destructor has joined its
// threads.
struct Fixture {
  FakeClock clock;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  TimeoutLoop loop{clock, lines};
  std::atomic<int> cancels{0};
  // Borrowed: the source belongs to the reader made last.
  Body* body = nullptr;

  std::shared_ptr<PipeReader> Make(concurrent::Duration timeout) {
    auto b = std::make_unique<Body>();
    body = b.get();
    // The callback closes its own copy of the channel, so it need not touch the body, which may be
    // gone by then.
    auto c = body->cancelled;
    return NewReader(
        std::move(b), timeout,
        [this, c] {
          ++cancels;
          c.Close();
        },
        {"download: [x1]", "movie.mkv"}, loop);
  }
  // One tick of the loop, handled.
  void Tick(int& n) {
    clock.Advance(1s);
    // Returns only when the check for this second is logged, so the next advance cannot overtake
    // it.
    ASSERT_TRUE(lines->WaitChecks(++n));
  }
};

// The stamp drops the 300 ms and reads second 0. 1500 ms counts as 1 s: the first check has 1 > 1,
// false, and the second 2 > 1, true. 500 ms counts as 0, so the first check cancels; 60 s needs 61
// > 60.
TEST(PipeReader, SilentSourceIsCancelledAfterTheWholeSecondsOfItsTimeout) {
  struct Case {
    concurrent::Duration timeout;
    int cancelledAtCheck;  // the reader is made 300 ms into a second; checks follow each second
  } cases[] = {{60s, 61}, {1500ms, 2}, {500ms, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cancelledAtCheck);
    log::CapturedLog logged;
    Fixture f;
    f.clock.Advance(300ms);
    auto r = f.Make(c.timeout);
    Result<size_t> got;
    // The source stays silent, so the read would block the test's own thread.
    std::thread consumer([&] {
      char buf[16];
      got = r->Read(buf);
    });
    int checks = 0;
    for (int i = 1; i < c.cancelledAtCheck; ++i) f.Tick(checks);
    EXPECT_EQ(f.cancels.load(), 0);
    f.Tick(checks);
    // The join ends only if the cancel released the waiting read, and the callback has counted by
    // then, since it runs before either side is let go.
    consumer.join();
    EXPECT_EQ(f.cancels.load(), 1);
    // The consumer's read ends either with the cancelled request's failure or at the end.
    EXPECT_TRUE(!got || *got == 0);
    // Logged right after the cancel, on the loop's task.
    EXPECT_TRUE(testsupport::Eventually([&] { return logged.Has("request timed out"); }, 10s));
    EXPECT_TRUE(logged.Has("request timed out download: [x1] movie.mkv\n"));
    EXPECT_FALSE(r->Close());  // already cancelled: no second callback
    EXPECT_EQ(f.cancels.load(), 1);
  }
}

// Four rounds of 30 seconds make 120, twice the time-out, yet no gap between reads exceeds 30.
TEST(PipeReader, ReadsEveryThirtySecondsKeepItAlive) {
  Fixture f;
  auto r = f.Make(60s);
  std::string received;
  int checks = 0;
  for (int round = 0; round < 4; ++round) {
    f.body->in.Send(std::string(1, static_cast<char>('a' + round)));
    char buf[4];
    auto got = r->Read(buf);
    ASSERT_TRUE(got);
    received.append(buf, *got);
    for (int s = 0; s < 30; ++s) f.Tick(checks);
  }
  EXPECT_EQ(received, "abcd");
  EXPECT_EQ(f.cancels.load(), 0);
  f.body->in.Close();
  char buf[4];
  EXPECT_EQ(r->Read(buf).value(), 0u);
  EXPECT_FALSE(r->Close());
  EXPECT_EQ(f.cancels.load(), 1);  // closing always cancels, also after a complete body
  for (int s = 0; s < 70; ++s) f.Tick(checks);
  EXPECT_EQ(f.cancels.load(), 1);  // and the loop has forgotten it
}

// Fails after a piece, the way a broken connection does.
struct Broken final : io::Reader {
  Error err;
  bool sent = false;
  explicit Broken(Error e) : err(std::move(e)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (sent) return errors::Fail(err);
    // The first read gives "abc"; those after it fail with the same error.
    sent = true;
    std::copy_n("abc", 3, buf.begin());
    return 3;
  }
};

TEST(PipeReader, SourceFailureReachesTheConsumerAndStays) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "pumped");
    FakeClock clock;
    TimeoutLoop loop(clock, std::make_shared<Lines>());
    Error reset = errors::New("connection reset by peer");
    auto src = std::make_unique<Broken>(reset);
    auto r = held ? NewHeldReader(std::move(src), 3, 60s, [] {}, {"upload"}, loop)
                  : NewReader(std::move(src), 60s, [] {}, {"upload"}, loop);
    std::string got;
    Error failed;
    // Bounded, so a failure that never shows up ends in the assertion below and not in an endless
    // loop.
    for (int i = 0; i < 10 && !failed; ++i) {
      char buf[8];
      auto n = r->Read(buf);
      if (!n) failed = n.error();
      else got.append(buf, *n);
    }
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed.SameAs(reset));
    if (held) {
      EXPECT_EQ(got, "abc");  // what the source gave before failing was read whole
    } else {
      EXPECT_TRUE(std::string("abc").starts_with(got));  // bytes read as the failure arrived are dropped
    }
    char buf[8];
    auto again = r->Read(buf);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().SameAs(reset));
    EXPECT_FALSE(r->Close());
  }
}

// Gives its text a few bytes per read.
struct Trickle final : io::Reader {
  std::string text;
  size_t at = 0;
  explicit Trickle(std::string t) : text(std::move(t)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Becomes 0 when the text is used up, which is the end of the source.
    const size_t n = std::min({buf.size(), text.size() - at, size_t(3)});
    std::copy_n(text.data() + at, n, buf.data());
    at += n;
    return n;
  }
};

TEST(HeldReader, HandsOutTheWholeSourceWhateverTheSizeItWasToldThenItsEnd) {
  const std::string text = "a body held whole";
  // The text has 17 bytes. Told 0, the buffer grows from 1 to 32 by doubling; told 5, to 20; the
  // exact 17 still doubles once, for the read that finds the end; 1000 never grows.
  for (size_t size : {size_t(0), size_t(5), text.size(), size_t(1000)}) {
    SCOPED_TRACE(size);
    FakeClock clock;
    TimeoutLoop loop(clock, std::make_shared<Lines>());
    int cancels = 0;
    auto r = NewHeldReader(std::make_unique<Trickle>(text), size, 60s, [&] { ++cancels; }, {"upload"}, loop);
    std::string got;
    for (int i = 0; i < 100; ++i) {
      char buf[4];
      auto n = r->Read(buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, text);
    char buf[4];
    EXPECT_EQ(r->Read(buf).value(), 0u);
    EXPECT_FALSE(r->Close());
    EXPECT_EQ(cancels, 1);
  }
}

// The one read at second 0 leaves "cdef" in the pipe. 1500 ms counts as 1 s, so the check at
// second 1 passes and the one at second 2 cancels.
TEST(HeldReader, ATimeOutCancelsItAndEndsWhatIsLeft) {
  Fixture f;
  f.clock.Advance(300ms);
  auto r =
      NewHeldReader(std::make_unique<Trickle>("abcdef"), 6, 1500ms, [&] { ++f.cancels; }, {"upload: [x2]"}, f.loop);
  char buf[2];
  ASSERT_EQ(r->Read(buf).value(), 2u);
  int checks = 0;
  f.Tick(checks);
  EXPECT_EQ(f.cancels.load(), 0);
  f.Tick(checks);
  // The check line is logged before the cancel runs, so Tick alone does not prove that it has.
  EXPECT_TRUE(testsupport::Eventually([&] { return f.cancels > 0; }, 10s));
  EXPECT_EQ(f.cancels.load(), 1);
  EXPECT_EQ(r->Read(buf).value(), 0u);  // the rest is not handed out after the cancel
  EXPECT_FALSE(r->Close());
  EXPECT_EQ(f.cancels.load(), 1);
}

TEST(CancelIfNotStartedAfter, CancelsOnlyWhenTheAnswerIsLate) {
  struct Case {
    concurrent::Duration startsAfter;
    bool cancelled;
  } cases[] = {{59s, false}, {61s, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.startsAfter.count());
    FakeClock clock;
    TimeoutLoop loop(clock, trace::NewDevnullTracer());
    std::atomic<int> cancels{0};
    StartGuard g = CancelIfNotStartedAfter([&] { ++cancels; }, 60s, clock, loop);
    clock.Advance(c.startsAfter);
    if (c.cancelled) {
      EXPECT_TRUE(testsupport::Eventually([&] { return cancels > 0; }, 10s));
    }
    g.Started.Close();
    EXPECT_EQ(g.TimedOut(), c.cancelled);
    (void)testsupport::Eventually([&] { return clock.Pending() == 0; }, 10s);
    EXPECT_EQ(clock.Pending(), 0u);  // the timer is stopped on the way out
    clock.Advance(10s);
    std::this_thread::sleep_for(10ms);  // a timer left armed would have cancelled again by now
    EXPECT_EQ(cancels.load(), c.cancelled ? 1 : 0);
  }
}

}  // namespace timeout_test
}  // namespace
}  // namespace qorsa::timeout

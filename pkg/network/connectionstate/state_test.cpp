#include "pkg/network/connectionstate/state.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "tools/testsupport/eventually.h"

#include "pkg/log/capturedlog.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/rpcerror/rpcerror.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"

namespace qorsa::connectionstate {
namespace {
namespace state_test {

using namespace std::chrono_literals;

using testsupport::Eventually;

Error Status(int code, std::string text) {
  return Error(std::make_shared<rpcerror::StatusError>(grpc::StatusCode(code), std::move(text)));
}

// A scripted service: pings answer from a list (then succeed), the stream stays open until the
// test ends it or the context ends.
class ScriptService final : public Service {
 public:
  // Returns the same stored result to both tasks of the tracker until FailPings replaces it, and
  // counts the calls of both.
  Error Ping() override {
    std::lock_guard lock(mu_);
    pings_++;
    return pingError_;
  }
  // Stays inside until the context ends or EndStream has set a result, delivering a requested
  // change on the way. The open_ count lets a test wait for the stream to start and to end.
  Error StreamCustomerChanges(const concurrent::Context& ctx, const CustomerChange& fn) override {
    std::unique_lock lock(mu_);
    streams_++;
    open_++;
    fn_ = fn;
    cv_.notify_all();
    while (!ctx.Err() && !end_) {
      // Change, EndStream and a cancelled context do not signal cv_, so the 2 ms limit is what
      // makes the loop notice them.
      cv_.wait_for(lock, 2ms);
      if (change_) {
        change_ = false;
        // The callback runs tracker code, so it is called without the lock; otherwise a test
        // asking for pings() or open() would be held up meanwhile.
        lock.unlock();
        Customer c;
        c.set_username("alice");
        fn(c, PaymentInfo());
        lock.lock();
      }
    }
    open_--;
    // The context comes first: after a logout end_ may be empty, and it is only dereferenced when
    // the context is still live and the loop can have stopped for no other reason.
    Error e = ctx.Err() ? ctx.Err() : *end_;
    // Uses up the scripted end, so that the next stream stays open again.
    end_.reset();
    return e;
  }

  // Every ping fails with e until cleared with a nil error.
  void FailPings(Error e) {
    std::lock_guard lock(mu_);
    pingError_ = e;
  }
  // Called while no stream is open, this ends the next one as soon as it starts.
  void EndStream(Error e) {
    std::lock_guard lock(mu_);
    end_ = e;
  }
  // Only a flag: calls made before the stream looks at it merge into one change.
  void Change() {
    std::lock_guard lock(mu_);
    change_ = true;
  }
  int pings() {
    std::lock_guard lock(mu_);
    return pings_;
  }
  int streams() {
    std::lock_guard lock(mu_);
    return streams_;
  }
  int open() {
    std::lock_guard lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Error pingError_;
  std::optional<Error> end_;
  bool change_ = false;
  int pings_ = 0, streams_ = 0, open_ = 0;
  CustomerChange fn_;
};

// Writes down callbacks as words, so one list can be compared for both kinds of subscriber. They
// arrive from the tracker's own threads, hence the lock and the copy that seen() returns.
class Recorder final : public Subscriber, public CustomerStateSubscriber {
 public:
  void ConnectionStateChanged(bool c) override { Add(c ? "connected" : "disconnected"); }
  void Http2ConnectionStateChanged(bool f) override { Add(f ? "http2-failed" : "http2-ok"); }
  void CustomerStateChanged(const Customer& c, const PaymentInfo&) override { Add("customer " + c.username()); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t count(const std::string& what) {
    auto s = seen();
    return std::count(s.begin(), s.end(), what);
  }

 private:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Mixed case on purpose, as IsHttp2Failure has to match it regardless of case.
const std::string kAlpn = "failed to connect: Cannot check peer: missing selected ALPN property.";

// Each row scripts one course of a login: some failed pings, then an open stream that may deliver
// a change or end with an error. The two HTTP/2 rows differ: a refusal at the ping notifies
// subscribers each time and is forgotten once a ping succeeds, while one that ends the stream only
// sets the flag, which then stays.
TEST(ConnectionState, Transitions) {
  struct Case {
    std::string name;
    Error pingError;  // of the pings of the first cycles
    int failedCycles;
    std::optional<Error> streamEnd;  // then the stream ends so, or stays open
    bool change;
    bool connected, http2;
    std::vector<std::string> events;  // counted, in no fixed order
  } cases[] = {
      {"reachable", {}, 0, std::nullopt, false, true, false, {"connected"}},
      {"unreachable then reachable", Status(14, "down"), 2, std::nullopt, false, true, false, {"connected"}},
      {"HTTP/2 refused twice", Status(14, kAlpn), 2, std::nullopt, false, true, false,
       {"http2-failed", "http2-failed", "connected"}},
      {"stream fails", {}, 0, Status(13, "stream broke"), false, false, false, {"connected", "disconnected"}},
      {"stream refused HTTP/2", {}, 0, Status(14, kAlpn), false, false, true, {"connected", "disconnected"}},
      {"customer changed", {}, 0, std::nullopt, true, true, false, {"connected", "customer alice"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    concurrent::FakeClock clock;
    auto svc = std::make_shared<ScriptService>();
    // Set before the login, because the first ping follows at once.
    svc->FailPings(c.pingError);
    auto rec = std::make_shared<Recorder>();
    auto st = NewState(svc, clock);
    st->OnStateChanges(rec);
    st->StreamCustomerChanges(rec);
    EXPECT_FALSE(st->CustomerInfo().Customer);
    st->OnLoggedIn();
    // Each failed ping waits one second on the clock before the next.
    // Each failed ping of the stream task waits one second on the clock before the next; the
    // ping task sleeps its 30 s meanwhile.
    for (int i = 0; i < c.failedCycles; ++i) {
      // Two sleepers are the ping task in its 30 s and the stream task in its 1 s, so the failed
      // ping has been handled by now and the flags can be read.
      ASSERT_TRUE(clock.BlockUntil(2, 5s));
      EXPECT_FALSE(st->Connected());
      EXPECT_EQ(st->Http2StateFailed(), IsHttp2Failure(c.pingError));
      // Cleared before the clock moves, so the ping woken by the last advance succeeds. With two
      // failed cycles the clock moves 2 s in all, too little to wake the ping task.
      if (i == c.failedCycles - 1) svc->FailPings({});
      clock.Advance(1s);
    }
    ASSERT_TRUE(Eventually([&] { return svc->open() == 1; }));
    if (c.change) svc->Change();
    if (c.streamEnd) {
      svc->EndStream(*c.streamEnd);
      ASSERT_TRUE(Eventually([&] { return svc->open() == 0; }));
    }
    ASSERT_TRUE(Eventually([&] {
      size_t want = 0;
      for (const auto& e : c.events) want += rec->count(e) > 0;
      return rec->seen().size() >= c.events.size() && want > 0;
    }));
    for (const auto& e : c.events) {
      // Counts have to match exactly: the row that lists "http2-failed" twice fails with one
      // notice as well as with three.
      EXPECT_EQ(rec->count(e), size_t(std::count(c.events.begin(), c.events.end(), e))) << e;
    }
    EXPECT_TRUE(Eventually([&] { return st->Connected() == c.connected; }));
    // Needs no waiting of its own: the tracker settles this flag before it reports the lost
    // connection.
    EXPECT_EQ(st->Http2StateFailed(), c.http2);
    if (c.change) {
      ASSERT_TRUE(st->CustomerInfo().Customer);
      EXPECT_EQ(st->CustomerInfo().Customer->username(), "alice");
    }
    st->OnLoggedOut();
    // Checked without waiting, since the logout clears the data before it returns.
    EXPECT_FALSE(st->CustomerInfo().Customer);
  }
}

// Logs in twice and expects one set of tasks. The pings go from 2 at the start, one for each task,
// to 3 after 30 s, as the stream task does not ping while its stream is open.
TEST(ConnectionState, KeepAliveEveryThirtySecondsAndOnePairPerLogin) {
  concurrent::FakeClock clock;
  auto svc = std::make_shared<ScriptService>();
  auto st = NewState(svc, clock);
  st->OnLoggedIn();
  st->OnLoggedIn();
  ASSERT_TRUE(Eventually([&] { return svc->open() == 1; }));
  // The open stream tells only of the stream task's ping; the ping task has surely pinged once
  // it sleeps on the clock.
  ASSERT_TRUE(clock.BlockUntil(1, 5s));
  EXPECT_EQ(svc->pings(), 2);  // the ping task's and the stream task's
  EXPECT_EQ(clock.Pending(), 1u);  // one ping task: the second login started none
  clock.Advance(29s);
  // At 29 s the ping task is still asleep; the next second completes its period.
  EXPECT_EQ(svc->pings(), 2);
  clock.Advance(1s);
  EXPECT_TRUE(Eventually([&] { return svc->pings() == 3; }));
  ASSERT_TRUE(clock.BlockUntil(1, 5s));
  EXPECT_EQ(svc->pings(), 3);
  EXPECT_EQ(svc->streams(), 1);
}

// Three streams end with the same error and a fourth with code 16, UNAUTHENTICATED. One log line
// is expected, and none that mentions the fourth.
TEST(ConnectionState, RepeatedAndUnauthenticatedFailuresAreNotLogged) {
  log::CapturedLog logs;
  concurrent::FakeClock clock;
  auto svc = std::make_shared<ScriptService>();
  auto st = NewState(svc, clock);
  st->OnLoggedIn();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Eventually([&] { return svc->open() == 1; })) << i;
    svc->EndStream(Status(13, "same"));
    ASSERT_TRUE(Eventually([&] { return svc->open() == 0 && svc->streams() == i + 1; }));
    // Waits for the retry sleep beside the ping task's, which shows that the failure has been
    // handled and that the advance will wake the stream task.
    ASSERT_TRUE(clock.BlockUntil(2, 5s));
    clock.Advance(1s);
  }
  ASSERT_TRUE(Eventually([&] { return svc->open() == 1; }));
  svc->EndStream(Status(16, "expired"));
  ASSERT_TRUE(Eventually([&] { return svc->streams() == 4 && svc->open() == 0; }));
  // Destroys the tracker, which joins its threads, so nothing can be logged after the text is
  // read.
  st.reset();
  std::string text = logs.lines();
  size_t n = 0;
  // Steps one character past each match, so that find moves on to the next line instead of
  // returning the same one.
  for (size_t p = 0; (p = text.find("connection-state.stream => ", p)) != std::string::npos; ++p) n++;
  EXPECT_EQ(n, 1u) << text;
  EXPECT_EQ(text.find("expired"), std::string::npos);
}

class AgainstFake : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecloud::Account a;
    a.Username = "alice";
    a.Tokens = {"tok"};
    // A fatal assertion inside the helper only leaves the helper; this wrapper makes it stop the
    // set-up too.
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_, a));
  }
  void TearDown() override { httputil::SetExtraRootsPem(""); }

  // Presents the token that SetUp registered for the account.
  class Auth final : public qftp::Auth {
   public:
    Error Authorize(httputil::Request& r) override {
      r.Header.Set("Authorization", "Bearer tok");
      return {};
    }
    std::string Token() override { return "tok"; }
    std::string Username() override { return "alice"; }
  };

  std::shared_ptr<Service> Api(endpoints::Endpoints e) {
    auto c = qftp::NewClients(std::make_shared<Auth>(), e, concurrent::RealClock());
    return FromClients(c.push, c.account);
  }
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
};

TEST_F(AgainstFake, LogoutAndLoginGiveOneNotificationPerChange) {
  auto st = NewState(Api(cloud_->Endpoints()), concurrent::RealClock());
  auto rec = std::make_shared<Recorder>();
  st->OnStateChanges(rec);
  st->StreamCustomerChanges(rec);
  st->OnLoggedIn();
  ASSERT_TRUE(cloud_->customerStreams().WaitOpen("alice", 1));
  EXPECT_TRUE(Eventually([&] { return st->Connected(); }));
  cloud_->customerStreams().Change("alice");
  ASSERT_TRUE(Eventually([&] { return rec->count("customer alice") == 1; }));

  st->OnLoggedOut();
  ASSERT_TRUE(cloud_->customerStreams().WaitOpen("alice", 0));
  st->OnLoggedIn();
  ASSERT_TRUE(cloud_->customerStreams().WaitOpen("alice", 1));
  cloud_->customerStreams().Change("alice");
  ASSERT_TRUE(Eventually([&] { return rec->count("customer alice") == 2; }));
  std::this_thread::sleep_for(100ms);  // a doubled notification or stream would show by now
  EXPECT_EQ(rec->count("customer alice"), 2u);
  EXPECT_EQ(cloud_->customerStreams().Open("alice"), 1u);
}

TEST_F(AgainstFake, ServerWithoutHttp2IsReportedAsSuch) {
  endpoints::Endpoints e = cloud_->Endpoints();
  // Cuts the scheme off the REST address, as the gRPC endpoint is given without one.
  e.Grpc = cloud_->RestBase().substr(std::string("https://").size());  // TLS without h2
  concurrent::FakeClock clock;
  auto st = NewState(Api(e), clock);
  auto rec = std::make_shared<Recorder>();
  st->OnStateChanges(rec);
  st->OnLoggedIn();
  // The fake clock is never advanced, so no retry happens and the first pings alone must reveal
  // the refusal. The long limit allows for a real connection attempt.
  ASSERT_TRUE(Eventually([&] { return st->Http2StateFailed(); }, 20s));
  EXPECT_FALSE(st->Connected());
  EXPECT_GE(rec->count("http2-failed"), 1u);
}

}  // namespace state_test
}  // namespace
}  // namespace qorsa::connectionstate

#include "pkg/events/qnote/qnote.h"

#include <algorithm>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "tools/testsupport/eventually.h"

#include "pkg/proto/settings/settings.pb.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"

namespace qorsa::qnote {
namespace {
namespace qnote_test {

using namespace std::chrono_literals;

class TestAuth final : public Auth {
 public:
  bool LoggedIn() override { return true; }
  std::string Token() override {
    std::lock_guard lock(mu);
    return token;
  }
  std::string Username() override { return "alice"; }
  std::mutex mu;
  std::string token = "sekrit-token";
};

class Lines final : public trace::Tracer {
 public:
  void ErrorLine(std::string l) override { Add("E " + l); }
  void Line(std::string l) override { Add(l); }
  bool Has(const std::string& part) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  void Add(std::string l) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(l));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

using testsupport::Eventually;

class QNoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecloud::Account a;
    a.Username = "alice";
    a.Tokens = {"sekrit-token"};
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_, a));
    cloud_->push().SetLastUuid("uuid-7");
    auth_ = std::make_shared<TestAuth>();
    lines_ = std::make_shared<Lines>();
    q_ = std::make_unique<QNote>(cloud_->Endpoints().Push, auth_, "Qorsa/1.0 (\"cli\")", lines_, clock_);
  }
  void TearDown() override {
    q_.reset();
    (void)httputil::SetManualProxy(nullptr);
    httputil::SetExtraRootsPem("");
  }

  // Runs Wait on its own task, collecting events until it returns.
  std::future<Error> StartWait(std::function<Error(const Event&)> each = nullptr) {
    return std::async(std::launch::async, [this, each] {
      return q_->Wait([this, each](const events::RemoteEvent& ev) -> Error {
        const auto& e = static_cast<const Event&>(ev);
        {
          std::lock_guard lock(mu_);
          got_.push_back(e);
        }
        return each ? each(e) : Error();
      });
    });
  }
  // Connects, and ends a Wait by refusing the first event, which the service sends.
  void ConnectAndRefuseAnEvent() {
    ASSERT_FALSE(q_->Connect());
    auto first = StartWait([](const Event&) { return errors::New("consumer busy"); });
    ASSERT_TRUE(cloud_->push().WaitOpen("alice", 1));
    cloud_->push().Send("alice", R"({"EVENT":{"T":"PATH","ST":"COPY","uuid":"1"}})");
    EXPECT_EQ(first.get().Message(), "consumer busy");
  }
  size_t Got() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

  concurrent::FakeClock clock_;
  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::shared_ptr<TestAuth> auth_;
  std::shared_ptr<Lines> lines_;
  std::unique_ptr<QNote> q_;
  std::mutex mu_;
  std::vector<Event> got_;
};

TEST_F(QNoteTest, SubscribesWithTheExactLineAndKeepsTheLastUuid) {
  ASSERT_FALSE(q_->Connect());
  EXPECT_EQ(q_->Subscription(), "uuid-7");
  auto frames = cloud_->push().Received("alice");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], "{\"SUBSCRIBE\":{\"PATH\":\"ALL\",\"UA\":\"Qorsa/1.0 (\\\"cli\\\")\"}}\n");
  // A healthy connection is kept.
  ASSERT_FALSE(q_->Connect());
  EXPECT_EQ(cloud_->push().Received("alice").size(), 1u);
}

TEST_F(QNoteTest, SubscriptionAnswersThatAreRefused) {
  for (std::string answer : {R"({"SUBSCRIBE":{"PATH":"ALL","LAST_UUID":""}})", R"({"SUBSCRIBE":{"PATH":"ALL"}})",
                             R"({"EVENT":{}})", "not json"}) {
    cloud_->push().SetAnswer(answer);
    Error e = q_->Connect();
    ASSERT_TRUE(e) << answer;
    EXPECT_EQ(e.Message(), "subscribe: websocket invalid subscription response") << answer;
  }
}

TEST_F(QNoteTest, TheTokenNeverShows) {
  auth_->token = "wrong-sekrit";
  Error e = q_->Connect();
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().starts_with("connect: websocket.dial: ")) << e.Message();
  EXPECT_EQ(e.Message().find("sekrit"), std::string::npos) << e.Message();
  EXPECT_EQ(cloud_->push().Rejected(), 1);
  EXPECT_EQ(lines_->All().find("sekrit"), std::string::npos);
}

TEST_F(QNoteTest, PingsEveryTenSecondsAndPongsKeepItOpen) {
  ASSERT_FALSE(q_->Connect());
  auto done = StartWait();
  ASSERT_TRUE(clock_.BlockUntil(2, 5s));  // the ping ticker and the read deadline
  for (size_t pings = 1; pings <= 6; ++pings) {
    // The last ping's write limit must be gone first, or this step would also expire it.
    ASSERT_TRUE(Eventually([&] { return clock_.Pending() == 2; })) << clock_.Pending();
    clock_.Advance(10s);
    ASSERT_TRUE(Eventually([&] { return cloud_->push().Received("alice").size() == 1 + pings; }))
        << pings << " pings, received " << cloud_->push().Received("alice").size() << ", done " << (done.wait_for(0ms) == std::future_status::ready);
    EXPECT_EQ(cloud_->push().Received("alice").back(), R"({"PING":"Ok"})");
    // The pong moves the read deadline when the reader takes it; the clock may go on only then,
    // or three steps without a taken frame would end the connection.
    ASSERT_TRUE(Eventually([&] {
      auto due = clock_.Due();
      return std::find(due.begin(), due.end(), clock_.Now() + 30s) != due.end();
    })) << pings << " pings: the pong did not move the read deadline";
  }
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(q_->Close());
  EXPECT_FALSE(done.get());
}

TEST_F(QNoteTest, ThirtySilentSecondsEndTheConnection) {
  cloud_->push().SetSilent(true);
  ASSERT_FALSE(q_->Connect());
  auto done = StartWait();
  ASSERT_TRUE(clock_.BlockUntil(2, 5s));
  clock_.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return cloud_->push().Received("alice").size() == 2; }));  // a ping, no answer
  // The ping's write limit must be gone first, or this step would expire it instead.
  ASSERT_TRUE(Eventually([&] { return clock_.Pending() == 2; })) << clock_.Pending();
  clock_.Advance(19s);
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(1s);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  Error e = done.get();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("i/o timeout"), std::string::npos) << e.Message();
  EXPECT_TRUE(lines_->Has("E websocket read exit on:"));

  // A new Connect subscribes again.
  cloud_->push().SetSilent(false);
  cloud_->push().SetLastUuid("uuid-8");
  ASSERT_FALSE(q_->Connect());
  EXPECT_EQ(q_->Subscription(), "uuid-8");
  auto frames = cloud_->push().Received("alice");
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const std::string& f) { return f.starts_with("{\"SUBSCRIBE\""); }),
            2);
}

TEST_F(QNoteTest, EventsArriveInOrderAndBadFramesAreSkipped) {
  ASSERT_FALSE(q_->Connect());
  auto done = StartWait();
  ASSERT_TRUE(cloud_->push().WaitOpen("alice", 1));
  auto& p = cloud_->push();
  p.Send("alice", R"({"EVENT":{"T":"PATH","ST":"DELETE_DIR","U":"alice","D":{"FROM":"/alice/Qorsa/Sync/d"}}})");
  p.Send("alice", "not json");
  p.Send("alice", R"({"EVENT":{"D":{"size":5}}})");
  p.Send("alice", R"({"PONG":"ok"})");
  p.Send("alice", R"({"PONG":"OK"})");
  p.Send("alice", R"({"EVENT":{"T":"META","ST":"ACCOUNT_UNLOCKED","U":"alice"}})");
  p.Send("alice", R"({"EVENT":{"T":"PHOTOS","ST":"AlbumAdded","U":"alice","uuid":"u-3"}})");
  ASSERT_TRUE(Eventually([&] { return Got() == 4; }));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(got_[0].Type_, 3);
    EXPECT_TRUE(got_[0].IsDelete());
    EXPECT_EQ(got_[0].Path(), QnotePath("/alice/Qorsa/Sync/d"));
    EXPECT_FALSE(got_[1].Valid());  // {"PONG":"OK"} is not the pong
    EXPECT_EQ(got_[2].Family, FamilyMeta);
    EXPECT_EQ(got_[3].UUID, "u-3");
  }
  EXPECT_TRUE(lines_->Has("E Error unmarshal json message:"));
  ASSERT_FALSE(q_->Close());
  EXPECT_FALSE(done.get());  // after Close, no error
  EXPECT_EQ(q_->Close().Message(), "websocket close while not connected");
}

TEST_F(QNoteTest, ConsumerErrorsEndWaitButNotTheConnection) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndRefuseAnEvent());
  ASSERT_FALSE(q_->Connect());  // still healthy: nothing new
  EXPECT_EQ(cloud_->push().Received("alice").size(), 1u);
  auto second = StartWait();
  cloud_->push().Send("alice", R"({"EVENT":{"T":"PATH","ST":"COPY","uuid":"2"}})");
  ASSERT_TRUE(Eventually([&] { return Got() == 2; }));
  cloud_->push().Drop("alice");
  Error e = second.get();
  EXPECT_TRUE(e);  // a dropped connection is an error for Wait
  EXPECT_TRUE(lines_->Has("websocket read exit on:"));
}

// More events than the client reads ahead, sent while the consumer holds the first, then the
// end of the connection: every event reaches the consumer once, in order, and the end after
// the last of them.
TEST_F(QNoteTest, ABurstFasterThanTheConsumerArrivesWholeAndInOrderBeforeTheEnd) {
  ASSERT_FALSE(q_->Connect());
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  auto done = StartWait([open](const Event&) {
    open.wait();
    return Error();
  });
  ASSERT_TRUE(cloud_->push().WaitOpen("alice", 1));
  const int n = 4 * 32 + 5;
  for (int i = 0; i < n; ++i) {
    cloud_->push().Send("alice", R"({"EVENT":{"T":"PATH","ST":"COPY","uuid":")" + std::to_string(i) + R"("}})");
  }
  cloud_->push().End("alice");
  ASSERT_TRUE(Eventually([&] { return Got() >= 1; }));
  gate.set_value();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  Error e = done.get();
  EXPECT_TRUE(e);
  std::lock_guard lock(mu_);
  ASSERT_EQ(got_.size(), size_t(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(got_[size_t(i)].UUID, std::to_string(i));
}

// A connection that ends while no Wait reads is seen as ended by the next Connect, which opens
// a new one, and the events of the new one reach the next Wait.
TEST_F(QNoteTest, AConnectionThatEndsBetweenWaitsIsOpenedAgain) {
  ASSERT_NO_FATAL_FAILURE(ConnectAndRefuseAnEvent());
  cloud_->push().Drop("alice");
  auto subscriptions = [&] {
    auto frames = cloud_->push().Received("alice");
    return std::count_if(frames.begin(), frames.end(), [](const std::string& f) { return f.starts_with("{\"SUBSCRIBE\""); });
  };
  ASSERT_TRUE(Eventually([&] { return !q_->Connect() && subscriptions() == 2; })) << subscriptions();
  auto second = StartWait();
  ASSERT_TRUE(cloud_->push().WaitOpen("alice", 1));
  cloud_->push().Send("alice", R"({"EVENT":{"T":"PATH","ST":"COPY","uuid":"2"}})");
  ASSERT_TRUE(Eventually([&] { return Got() == 2; }));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(got_[1].UUID, "2");
  }
  ASSERT_FALSE(q_->Close());
  EXPECT_FALSE(second.get());
}

TEST_F(QNoteTest, GoesThroughTheConfiguredProxy) {
  auto proxy = fakecloud::ConnectProxy::Start(cloud_->pki(), "u", "p");
  ASSERT_TRUE(proxy) << proxy.error().Message();
  settings::ProxySettings s;
  s.set_host("127.0.0.1");
  s.set_port((*proxy)->Port());
  s.set_username("u");
  s.set_password("p");
  ASSERT_FALSE(httputil::SetManualProxy(&s));
  ASSERT_FALSE(q_->Connect());
  EXPECT_EQ((*proxy)->Tunnels(), 1);
  ASSERT_FALSE(q_->Close());
}

// Without a proxy the socket goes to the service itself, named by a host name or by an address
// of either family; TLS checks that name or address.
TEST_F(QNoteTest, DialsTheServiceByNameOrAddress) {
  struct Case {
    std::string listenOn, urlHost;
  } cases[] = {{"127.0.0.1", "localhost"}, {"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}};
  for (const auto& c : cases) {
    auto server = fakecloud::PushServer::Start(cloud_.get(), c.listenOn);
    ASSERT_TRUE(server) << server.error().Message();
    std::string push = "wss://" + c.urlHost + ":" + std::to_string((*server)->Port()) + "/push";
    QNote q(push, auth_, "ua", lines_, clock_);
    ASSERT_FALSE(q.Connect()) << push;
    EXPECT_EQ((*server)->Received("alice").size(), 1u) << push;
    auto done = std::async(std::launch::async, [&] { return q.Wait([](const events::RemoteEvent&) { return Error(); }); });
    EXPECT_TRUE((*server)->WaitOpen("alice", 1)) << push;
    EXPECT_FALSE(q.Close()) << push;
    EXPECT_FALSE(done.get()) << push;
  }
}

// Whether a proxy applies is asked at each connect: one set later is used, one cleared later no
// longer is.
TEST_F(QNoteTest, TheProxyIsAskedAtEachConnect) {
  auto proxy = fakecloud::ConnectProxy::Start(cloud_->pki(), "", "");
  ASSERT_TRUE(proxy) << proxy.error().Message();
  settings::ProxySettings s;
  s.set_host("127.0.0.1");
  s.set_port((*proxy)->Port());
  struct Step {
    bool proxied;
    int tunnels;
  } steps[] = {{false, 0}, {true, 1}, {false, 1}, {true, 2}};
  for (const auto& step : steps) {
    ASSERT_FALSE(httputil::SetManualProxy(step.proxied ? &s : nullptr));
    ASSERT_FALSE(q_->Connect()) << step.tunnels;
    EXPECT_EQ((*proxy)->Tunnels(), step.tunnels);
    auto done = StartWait();
    ASSERT_FALSE(q_->Close());
    EXPECT_FALSE(done.get());
  }
  EXPECT_EQ(cloud_->push().Received("alice").size(), 4u);  // four subscriptions, each answered
}

// A close while the subscription waits for its answer ends the connect, though no time passes
// on the clock: a stop never waits out the answer's limit.
TEST_F(QNoteTest, CloseDuringTheSubscriptionEndsTheConnect) {
  cloud_->push().SetAnswerDelay(std::chrono::hours(1));
  auto connected = std::async(std::launch::async, [&] { return q_->Connect(); });
  ASSERT_TRUE(Eventually([&] { return !cloud_->push().Received("alice").empty(); }));
  // The dial's limit has stopped by now; the one left is the answer's.
  ASSERT_TRUE(Eventually([&] { return clock_.Pending() == 1; })) << clock_.Pending();
  Error closed = q_->Close();
  if (closed) clock_.Advance(31s);  // frees the connect, so that the failure shows instead of a hang
  EXPECT_FALSE(closed) << closed.Message();
  Error err = connected.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("subscribe: websocket.subscription.read")) << err.Message();
}

}  // namespace qnote_test
}  // namespace
}  // namespace qorsa::qnote

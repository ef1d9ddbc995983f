#include "pkg/events/qnote/wsclient.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/events/qnote/qnote.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::qnote::internal {
namespace {
namespace wsclient_test {

using testsupport::Eventually;

// A subscribed connection to the fake's push socket, so that the fake's Send reaches it.
class WsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecloud::Account a;
    a.Username = "alice";
    a.Tokens = {"sekrit-token"};
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_, a));
    auto u = endpoints::ParseUrl(cloud_->Endpoints().Push);
    ASSERT_TRUE(u);
    ASSERT_FALSE(ws_.Dial(u->Host + ":" + u->Port, *u, u->Rest + "/ws/alice/sekrit-token", "ua"));
    ASSERT_FALSE(ws_.Write(SubscriptionLine("ua")));
    auto answer = ws_.Read();
    ASSERT_TRUE(answer) << answer.error().Message();
    ASSERT_TRUE(ParseSubscriptionAnswer(*answer));
    ASSERT_TRUE(cloud_->push().WaitOpen("alice", 1));
  }
  void TearDown() override { httputil::SetExtraRootsPem(""); }

  void SendNumbered(int n) {
    for (int i = 0; i < n; ++i) cloud_->push().Send("alice", "frame " + std::to_string(i));
  }

  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  WsClient ws_;
};

TEST_F(WsClientTest, FramesComeInOrderAndTheErrorAfterThem) {
  SendNumbered(10);
  // All ten are read ahead before the connection drops: the error must wait behind them.
  ASSERT_TRUE(Eventually([&] { return ws_.Buffered() == 10; })) << ws_.Buffered();
  cloud_->push().Drop("alice");
  for (int i = 0; i < 10; ++i) {
    auto f = ws_.Read();
    ASSERT_TRUE(f) << i << ": " << f.error().Message();
    EXPECT_EQ(*f, "frame " + std::to_string(i));
  }
  auto end = ws_.Read();
  ASSERT_FALSE(end);
  auto again = ws_.Read();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), end.error().Message());
}

// A slow reader holds the read-ahead at its limit, and taking frames lets it go on: every frame
// still comes, in order.
TEST_F(WsClientTest, AFullQueueStopsReadingUntilFramesAreTaken) {
  constexpr int n = int(WsClient::kReadAhead) * 4 + 3;
  SendNumbered(n);
  ASSERT_TRUE(Eventually([&] { return ws_.Buffered() == WsClient::kReadAhead; })) << ws_.Buffered();
  for (int i = 0; i < n; ++i) {
    ASSERT_LE(ws_.Buffered(), WsClient::kReadAhead) << i;
    auto f = ws_.Read();
    ASSERT_TRUE(f) << i << ": " << f.error().Message();
    ASSERT_EQ(*f, "frame " + std::to_string(i));
  }
  // The pings still go out and their answers still come in.
  ASSERT_FALSE(ws_.Write(R"({"PING":"Ok"})"));
  auto pong = ws_.Read();
  ASSERT_TRUE(pong) << pong.error().Message();
  EXPECT_EQ(*pong, R"({"PONG":"ok"})");
}

TEST_F(WsClientTest, ShutdownEndsAReadThatWaitsAndDropsWhatIsQueued) {
  auto blocked = std::async(std::launch::async, [&] { return ws_.Read(); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  ws_.Shutdown();
  EXPECT_FALSE(blocked.get());

  // Frames read ahead before a Shutdown are not handed out after it.
  WsClient other;
  auto u = endpoints::ParseUrl(cloud_->Endpoints().Push);
  ASSERT_FALSE(other.Dial(u->Host + ":" + u->Port, *u, u->Rest + "/ws/alice/sekrit-token", "ua"));
  ASSERT_FALSE(other.Write(SubscriptionLine("ua")));
  ASSERT_TRUE(other.Read());
  ASSERT_TRUE(cloud_->push().WaitOpen("alice", 1));  // the first connection is gone
  SendNumbered(3);
  ASSERT_TRUE(Eventually([&] { return other.Buffered() == 3; })) << other.Buffered();
  other.Shutdown();
  EXPECT_FALSE(other.Read());
}

// A Feed takes the frames read ahead first, on its own task, then each later one on the io
// task as it comes; the frame its take refuses is the last it takes, and those after it, with
// the error that ends the reads, come to Read in order.
TEST_F(WsClientTest, AFeedTakesEveryFrameInOrderAndLeavesThoseAfterARefusalForRead) {
  SendNumbered(5);
  ASSERT_TRUE(Eventually([&] { return ws_.Buffered() == 5; })) << ws_.Buffered();
  const auto feeder = std::this_thread::get_id();
  constexpr int kRefused = 12, kSent = 20;
  std::vector<std::string> taken;
  std::vector<bool> onFeeder;
  const std::function<bool(std::string&)> take = [&](std::string& frame) {
    taken.push_back(frame);
    onFeeder.push_back(std::this_thread::get_id() == feeder);
    // The rest are sent only once the early ones are taken, so that they come to the io task.
    if (taken.size() == 5) {
      for (int i = 5; i < kSent; ++i) cloud_->push().Send("alice", "frame " + std::to_string(i));
    }
    return taken.size() <= kRefused;
  };
  ASSERT_TRUE(ws_.Feed(take));
  ASSERT_EQ(taken.size(), size_t(kRefused + 1));
  for (int i = 0; i <= kRefused; ++i) EXPECT_EQ(taken[size_t(i)], "frame " + std::to_string(i));
  // A frame the io task reads while this task still takes those read ahead is read ahead too:
  // the five, and perhaps some after them, come here; once one comes on the io task, every later
  // one does.
  const auto firstOnIo = std::find(onFeeder.begin(), onFeeder.end(), false);
  EXPECT_GE(firstOnIo - onFeeder.begin(), 5);
  EXPECT_EQ(std::find(firstOnIo, onFeeder.end(), true), onFeeder.end()) << testing::PrintToString(onFeeder);
  ASSERT_TRUE(Eventually([&] { return ws_.Buffered() == size_t(kSent - kRefused - 1); })) << ws_.Buffered();
  cloud_->push().Drop("alice");
  for (int i = kRefused + 1; i < kSent; ++i) {
    auto f = ws_.Read();
    ASSERT_TRUE(f) << i << ": " << f.error().Message();
    EXPECT_EQ(*f, "frame " + std::to_string(i));
  }
  EXPECT_FALSE(ws_.Read());
  // Once the reads have ended a Feed takes nothing and says so.
  EXPECT_FALSE(ws_.Feed(take));
  EXPECT_EQ(taken.size(), size_t(kRefused + 1));
}

// A Shutdown while the io task is in take ends the Feed only once take has returned, since take
// lives on the feeding task; the frames after it are not handed out.
TEST_F(WsClientTest, AShutdownEndsAFeedOnceItsTakeHasReturned) {
  std::promise<void> inTake, letGo;
  std::shared_future<void> go = letGo.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
  const std::function<bool(std::string&)> take = [&](std::string&) {
    if (++calls == 1) {
      inTake.set_value();
      go.wait();
      returned = true;
    }
    return true;
  };
  auto fed = std::async(std::launch::async, [&] { return ws_.Feed(take); });
  SendNumbered(3);
  inTake.get_future().wait();
  ws_.Shutdown();
  EXPECT_EQ(fed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  letGo.set_value();
  EXPECT_FALSE(fed.get());
  EXPECT_TRUE(returned);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(ws_.Read());
}

}  // namespace wsclient_test
}  // namespace
}  // namespace qorsa::qnote::internal

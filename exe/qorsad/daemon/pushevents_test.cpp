/*
 * Tests the push events in two ways. The fixture connects to a fake cloud and checks that a stop
 * leaves no connection open, whether it comes before or after the subscription is answered. The
 * subscriber tests never call Start, so their connect function is not used; they pass events to
 * Deliver directly and see who gets them and on which task.
 */
#include "exe/qorsad/daemon/pushevents.h"

#include <future>

#include <gtest/gtest.h>

#include "pkg/network/httputil/httputil.h"
#include "tools/fakecloud/cloudtest/cloudtest.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::daemon {
namespace {
namespace pushevents_test {

using namespace std::chrono_literals;

// Being logged in is needed by both kinds of test: without it the loop would not connect and
// Deliver would refuse the event. The fake cloud is asked about its connections under the same
// user name.
struct Auth final : qnote::Auth {
  bool LoggedIn() override { return true; }
  std::string Token() override { return "tok-1"; }
  std::string Username() override { return "alice"; }
};

class PushEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper only leaves the helper, so it is checked here before cloud_
    // is used.
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_));
    auto auth = std::make_shared<Auth>();
    std::string base = cloud_->Endpoints().Push;
    push_ = std::make_unique<PushEvents>(
        [auth, base] {
          return std::make_unique<qnote::QNote>(base, auth, "Qorsa/1.0", trace::NewDevnullTracer(),
                                                concurrent::RealClock());
        },
        auth, concurrent::RealClock());
  }
  void TearDown() override {
    // Goes first, so that the loop is joined while the cloud it talks to still exists.
    push_.reset();
    httputil::SetExtraRootsPem("");
  }
  // Stop within a limit; a stop that hangs is released by dropping the connection, so the
  // test fails instead of hanging.
  bool StopsInTime() {
    // The future of std::async waits in its destructor until the task has ended. Returning after
    // the time limit alone would therefore still hang, so the connection is dropped first.
    auto stopped = std::async(std::launch::async, [this] { push_->Stop(); });
    if (stopped.wait_for(10s) == std::future_status::ready) return true;
    cloud_->push().Drop("alice");
    stopped.wait();
    return false;
  }

  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  std::unique_ptr<PushEvents> push_;
};

TEST_F(PushEventsTest, AStopEndsAnOpenConnection) {
  push_->Start();
  // Waits for the open connection, so that the stop finds a client already waiting for events.
  ASSERT_TRUE(cloud_->push().WaitOpen("alice", 1, 10s));
  EXPECT_TRUE(StopsInTime());
  EXPECT_TRUE(cloud_->push().WaitOpen("alice", 0, 10s));
}

// The stop comes while the subscription is still being answered: there is nothing to close
// yet, and the connection that comes up afterwards must be closed by the loop itself.
TEST_F(PushEventsTest, AStopDuringTheConnectClosesTheConnectionOnceItIsUp) {
  // The delay makes a gap of half a second between the arrival of the subscription and its answer,
  // in which the stop can fall.
  cloud_->push().SetAnswerDelay(500ms);
  push_->Start();
  ASSERT_TRUE(testsupport::Eventually([&] { return !cloud_->push().Received("alice").empty(); }, 5s))
      << "no subscription arrived";
  // Guards the premise: with the answer already given, this would only repeat the test above.
  ASSERT_EQ(cloud_->push().Open("alice"), 0u) << "answered already";
  EXPECT_TRUE(StopsInTime());
  EXPECT_TRUE(cloud_->push().WaitOpen("alice", 0, 10s));
}

TEST(PushEventsSubscriberTest, RemovingAnIdTakesOnlyItsFirstSubscriber) {
  auto push = std::make_unique<PushEvents>([] { return std::unique_ptr<qnote::QNote>(); }, std::make_shared<Auth>(),
                                           concurrent::RealClock());
  std::mutex mu;
  std::vector<std::string> got;
  auto sub = [&](int id, std::string name) {
    return PushSubscriber{.Id = id,
                          .Accept = [](const qnote::Event&) { return true; },
                          .Callback = [&, name](const qnote::Event&) {
                            std::lock_guard lock(mu);
                            got.push_back(name);
                          }};
  };
  push->AddSubscriber(sub(5, "first"));
  push->AddSubscriber(sub(7, "other"));
  push->AddSubscriber(sub(5, "second"));
  push->RemoveSubscriber(5);
  // Nobody has this id, so the call must leave the list as it is.
  push->RemoveSubscriber(9);
  qnote::Event e;
  // The family matters, as Deliver drops photo events before asking any subscriber.
  e.Family = qnote::FamilyPath;
  e.Type_ = qnote::TypeNewUpload;
  ASSERT_FALSE(push->Deliver(e));
  push.reset();  // joins the deliveries
  // Each delivery has its own task, so the names may arrive in either order. After the reset no
  // task is left, and the lock is not needed.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"other", "second"}));
}

TEST(PushEventsSubscriberTest, AQuickSubscriberHasTheEventWhenDeliverReturnsAndAnotherWaitsOnATask) {
  auto push = std::make_unique<PushEvents>([] { return std::unique_ptr<qnote::QNote>(); }, std::make_shared<Auth>(),
                                           concurrent::RealClock());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> slowGot;
  std::vector<std::string> quickGot;  // written on the delivering task only
  // Added before the quick one, to show that a callback that waits does not hold up the
  // subscribers behind it.
  push->AddSubscriber({.Id = 1,
                       .Accept = [](const qnote::Event&) { return true; },
                       .Callback = [&, released](const qnote::Event&) {
                         slowGot.set_value();
                         released.wait();
                       }});
  push->AddSubscriber({.Id = 2,
                       .Accept = [](const qnote::Event&) { return true; },
                       .Callback = [&](const qnote::Event& e) { quickGot.push_back(e.UUID); },
                       .Quick = true});
  qnote::Event e;
  e.Family = qnote::FamilyPath;
  e.Type_ = qnote::TypeNewUpload;
  e.UUID = "ev-1";
  // Were the slow callback run on this thread, the call would never return, because its release
  // comes only further down.
  ASSERT_FALSE(push->Deliver(e));  // returns although the slow subscriber still holds its event
  EXPECT_EQ(quickGot, std::vector<std::string>{"ev-1"});
  EXPECT_EQ(slowGot.get_future().wait_for(10s), std::future_status::ready);
  // Has to come before the reset, whose destructor waits for the slow delivery and would hang.
  release.set_value();
  push.reset();
}

}  // namespace pushevents_test
}  // namespace
}  // namespace qorsa::daemon

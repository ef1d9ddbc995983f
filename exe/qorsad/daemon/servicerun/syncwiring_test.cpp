#include "exe/qorsad/daemon/servicerun/syncwiring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

namespace qorsa::servicerun {
namespace {
namespace syncwiring_test {

using namespace std::chrono_literals;

qnote::Event pathEvent(std::string uuid = "before") {
  qnote::Event e;
  e.UUID = std::move(uuid);
  e.Family = qnote::FamilyPath;
  e.Type_ = qnote::TypeNewUpload;
  e.D.From = qnote::QnotePath("/alice/Qorsa/Sync/a.txt");
  return e;
}

// Through the daemon's own push wiring: a sync subscriber that fails is gone for the next event.
TEST(SyncWiringTest, ARemoteProviderSubscribesToThePushEventsUntilItsCallbackFails) {
  auto push = std::make_shared<daemon::PushEvents>([] { return std::unique_ptr<qnote::QNote>(); },
                                                   [] { return true; }, [] { return std::string("alice"); },
                                                   concurrent::RealClock());
  syncevents::Providers providers = SyncEventProviders(nullptr, push);
  auto remote = providers.RemoteEvents();
  std::mutex mu;
  std::vector<std::string> seen;
  auto waited = std::async(std::launch::async, [&] {
    return remote->Wait([&](const events::RemoteEvent& e) {
      std::lock_guard lock(mu);
      seen.push_back(static_cast<const qnote::Event&>(e).UUID);
      return errors::New("restart");
    });
  });
  // The subscription is in place once an event reaches the callback.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       waited.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until;) {
    ASSERT_FALSE(push->Deliver(pathEvent()));
    waited.wait_for(10ms);
  }
  ASSERT_EQ(waited.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(waited.get().Message(), "restart");
  ASSERT_FALSE(push->Deliver(pathEvent("after")));
  push.reset();  // joins the deliveries
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "after"), 0) << "a removed subscriber got an event";
}

TEST(SyncWiringTest, WithoutPushWiringTheRemoteProviderFindsNoConnection) {
  auto remote = SyncEventProviders(nullptr, nullptr).RemoteEvents();
  EXPECT_TRUE(errors::Is(remote->Wait([](const events::RemoteEvent&) { return Error(); }), errors::ErrNotExist()));
}

}  // namespace syncwiring_test
}  // namespace
}  // namespace qorsa::servicerun

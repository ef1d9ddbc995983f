/*
 * Checks the adapters between the daemon and sync against the daemon's own push events and
 * application-state watchers. The push test delivers events by hand while a second thread sits in
 * Wait; the state test flips two shared flags and pokes the application state to make it look
 * again. Both prove the same rule, that a callback which returns an error gets no further events.
 * What the callbacks record is guarded by a mutex, since they may run on other threads than the
 * test.
 */
#include "exe/qorsad/daemon/servicerun/syncwiring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "exe/qorsad/daemon/appstate.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::servicerun {
namespace {
namespace syncwiring_test {

using namespace std::chrono_literals;

// The UUID tells the phases of a test apart: "before" while the subscriber is alive, "after" once
// it has failed. The path lies under /alice, the user name that AliceAuth gives.
qnote::Event pathEvent(std::string uuid = "before") {
  qnote::Event e;
  e.UUID = std::move(uuid);
  e.Family = qnote::FamilyPath;
  e.Type_ = qnote::TypeNewUpload;
  e.D.From = qnote::QnotePath("/alice/Qorsa/Sync/a.txt");
  return e;
}

struct AliceAuth final : qnote::Auth {
  bool LoggedIn() override { return true; }
  std::string Token() override { return "tok-1"; }
  std::string Username() override { return "alice"; }
};

// Through the daemon's own push wiring: a sync subscriber that fails is gone for the next event.
TEST(SyncWiringTest, ARemoteProviderSubscribesToThePushEventsUntilItsCallbackFails) {
  // The connection factory yields null, so the events in this test come from Deliver and not from
  // a server.
  auto push = std::make_shared<daemon::PushEvents>([] { return std::unique_ptr<qnote::QNote>(); },
                                                   std::make_shared<AliceAuth>(), concurrent::RealClock());
  auto remote = SyncEventProviders(nullptr, push)->Remote();
  std::mutex mu;
  std::vector<std::string> seen;
  // Wait blocks until the callback fails, so it needs a thread of its own while this one delivers.
  auto waited = std::async(std::launch::async, [&] {
    return remote->Wait([&](const events::RemoteEvent& e) {
      std::lock_guard lock(mu);
      // The cast holds because every event delivered in this test is made by pathEvent.
      seen.push_back(static_cast<const qnote::Event&>(e).UUID);
      return errors::New("restart");
    });
  });
  // The subscription is in place once an event reaches the callback.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       waited.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until;) {
    // An event delivered before Wait has subscribed reaches nobody, so delivery is repeated about
    // every 10 ms for at most 10 s.
    ASSERT_FALSE(push->Deliver(pathEvent()));
    waited.wait_for(10ms);
  }
  ASSERT_EQ(waited.wait_for(0s), std::future_status::ready);
  // The callback's error ends Wait and comes out as its result, unchanged.
  EXPECT_EQ(waited.get().Message(), "restart");
  ASSERT_FALSE(push->Deliver(pathEvent("after")));
  push.reset();  // joins the deliveries
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "after"), 0) << "a removed subscriber got an event";
}

TEST(SyncWiringTest, WithoutPushWiringTheRemoteProviderFindsNoConnection) {
  auto remote = SyncEventProviders(nullptr, nullptr)->Remote();
  // Wait returns at once with ErrNotExist and does not block for a connection, which leaves the
  // retry to the caller.
  EXPECT_TRUE(errors::Is(remote->Wait([](const events::RemoteEvent&) { return Error(); }), errors::ErrNotExist()));
}

// The connection never changes, so every state change in the test comes from the Inputs flags.
class Online final : public connectionstate::State {
 public:
  bool Connected() override { return true; }
  bool Http2Fail() override { return false; }
  void OnLoggedIn() override {}
  void Add(std::shared_ptr<connectionstate::Subscriber>) override {}
};

// Only the pause and sync's errors change.
class Inputs final : public daemon::AppStateInputs {
 public:
  // The flags are shared with the test, which flips them after the inputs have been handed to the
  // application state.
  Inputs(std::shared_ptr<std::atomic<bool>> paused, std::shared_ptr<std::atomic<bool>> syncErr)
      : paused_(std::move(paused)), syncErr_(std::move(syncErr)) {}
  bool Paused() override { return paused_->load(); }
  bool Working() override { return false; }
  bool Maintenance() override { return false; }
  status::User User() override { return status::User(); }
  daemon::appStateError Error() override { return daemon::appStateError{.syncErr = syncErr_->load()}; }

 private:
  std::shared_ptr<std::atomic<bool>> paused_, syncErr_;
};

// The sync service, built before the daemon, watches at once; it hears of the daemon's
// application state entering and leaving Error, through the watchers StreamAppState follows too,
// until its callback fails.
TEST(SyncWiringTest, TheAppStateFeedPassesOnTheDaemonsChangesUntilTheWatcherFails) {
  using S = api::StreamAppStateResponse;
  auto watchers = std::make_shared<daemon::AppStateWatchers>();
  // The watch is registered before the application state exists. The two meet through the shared
  // watchers object, which is given to the configuration further down.
  auto feed = AppStateFeed(watchers);
  std::mutex mu;
  std::vector<std::pair<S::State, S::State>> seen;
  // Atomic because the test sets it without taking the mutex that the callback holds while reading
  // it.
  std::atomic<bool> failNext{false};
  feed->WatchForChange([](S::State from, S::State to) { return from == S::Error || to == S::Error; },
                       [&](S::State from, S::State to) -> Error {
                         std::lock_guard lock(mu);
                         seen.emplace_back(from, to);
                         return failNext ? errors::New("close me please") : Error();
                       });

  auto syncErr = std::make_shared<std::atomic<bool>>(false);
  auto paused = std::make_shared<std::atomic<bool>>(false);
  daemon::ApplicationStateConfig ac;
  ac.Inputs = std::make_shared<Inputs>(paused, syncErr);
  ac.State = std::make_shared<Online>();
  ac.Watchers = watchers;
  auto state = daemon::NewApplicationState(std::move(ac));
  state->Poke("start");
  ASSERT_EQ(state->Current(), S::Updated);

  auto seenCount = [&] {
    std::lock_guard lock(mu);
    return seen.size();
  };
  *paused = true;
  state->Poke("paused");  // no Error on either side: filtered out
  *paused = false;
  state->Poke("resumed");
  *syncErr = true;
  state->Poke("sync error");
  // The first change has to be recorded before failNext is set; otherwise its callback could
  // already see the flag and end the watch one change too early.
  ASSERT_TRUE(testsupport::Eventually([&] { return seenCount() >= 1; }));
  failNext = true;
  *syncErr = false;
  state->Poke("sync healthy");
  ASSERT_TRUE(testsupport::Eventually([&] { return seenCount() >= 2; }));
  *syncErr = true;
  // This change and the next would both pass the filter, as Updated to Error and Error to Updated.
  // If the failed watch were still in place, the list would hold four pairs and not two.
  state->Poke("sync error again");
  *syncErr = false;
  state->Poke("healthy again");
  state->Shutdown();  // waits for the deliveries under way
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::pair<S::State, S::State>>{{S::Updated, S::Error}, {S::Error, S::Updated}}));
}

}  // namespace syncwiring_test
}  // namespace
}  // namespace qorsa::servicerun

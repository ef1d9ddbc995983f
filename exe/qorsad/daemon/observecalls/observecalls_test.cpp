/*
 * Checks the two filters that drop repeated idle messages, then runs both observe streams on a
 * second thread under a fake clock. The test thread advances the clock while the stream thread
 * calls back into a send function, which stores the messages under a mutex. The streams end in
 * three ways here: a cancelled context, a failing send and a closed request channel. Each time the
 * future must become ready and hold no error.
 */
#include "exe/qorsad/daemon/observecalls/observecalls.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace qorsa::observecalls {
namespace {

using namespace std::chrono_literals;

// Three files in the upload totals are enough to make this batch differ from an idle one.
observation::Batch Busy() {
  observation::Batch b;
  b.mutable_alluploads()->set_totalfiles(3);
  return b;
}

TEST(ObserveFilters, IdleBatchesAndQuietStatisticsAreSentOnce) {
  observation::Batch idle, busy = Busy();
  EXPECT_TRUE(BatchWorthSending(nullptr, idle));
  EXPECT_FALSE(BatchWorthSending(&idle, idle));
  EXPECT_TRUE(BatchWorthSending(&idle, busy));
  EXPECT_TRUE(BatchWorthSending(&busy, idle));  // the end of the activity is shown
  // Calling the mutable accessor creates the submessage with default fields, so its presence alone
  // must make the batch count as activity.
  observation::Batch checksums;
  checksums.mutable_syncchecksums();
  EXPECT_TRUE(BatchWorthSending(&idle, checksums));

  observation::IOStats quiet, reading;
  reading.mutable_all()->mutable_networkread()->set_totalfiles(1);
  EXPECT_TRUE(StatsWorthSending(nullptr, quiet));
  EXPECT_FALSE(StatsWorthSending(&quiet, quiet));
  EXPECT_TRUE(StatsWorthSending(&quiet, reading));
}

// Messages of one stream, written by the stream thread and read by the test, so both go through
// mu. The sender captures this, so the object must outlive the stream.
struct Collected {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<api::ObserveResponse> msgs;
  bool fail = false;
  localapi::Sender<api::ObserveResponse> Sender() {
    return [this](const api::ObserveResponse& m) -> Error {
      std::lock_guard lock(mu);
      // A failing send returns before storing, so msgs holds accepted messages only.
      if (fail) return errors::New("client gone");
      msgs.push_back(m);
      cv.notify_all();
      return {};
    };
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return msgs.size();
  }
};

// Sources that these streams never read.
class Unread final : public MatcherSources, public DeviceNameSource {
 public:
  std::vector<transfer::TransferState> Downloads() override { return unread<std::vector<transfer::TransferState>>(); }
  std::vector<transfer::TransferState> Uploads() override { return unread<std::vector<transfer::TransferState>>(); }
  Result<std::vector<status::Backup>> Backups() override { return unread<std::vector<status::Backup>>(); }
  Result<std::vector<std::string>> DeviceNames() override { return unread<std::vector<std::string>>(); }

 private:
  template <class T>
  T unread() {
    // ADD_FAILURE marks the test as failed but does not return, so it fits a function with a
    // result; the caller then goes on with an empty value.
    ADD_FAILURE() << "a source was read";
    return T{};
  }
};

class ObserveTest : public ::testing::Test {
 protected:
  // The order of the members matters: the clock is built before the statistics and the observer
  // that use it, and calls comes last because it refers to them. Destruction runs the other way
  // round.
  Unread unread;
  concurrent::FakeClock clock;
  iostats::IOStats stats{clock};
  std::unique_ptr<observe::Observer> observer = observe::New(clock, stats);
  ObserveCalls calls{ObserveDeps{observer.get(), unread, nullptr, unread, &clock}};

  // Drives the observer's clock a report period at a time until cond holds; false after the limit.
  bool AdvanceUntil(const std::function<bool()>& cond) {
    std::mutex mu;
    std::condition_variable cv;
    // At most 200 rounds, which is 1000 seconds of fake time but about 10 seconds of real time.
    for (int i = 0; i < 200; ++i) {
      if (cond()) return true;
      clock.Advance(5s);
      std::unique_lock lock(mu);
      // Nothing notifies this local variable; the wait merely gives the stream thread up to 50ms
      // of real time to react to the advance. Its mutex is separate from the one cond may lock, so
      // cond can lock its own here.
      cv.wait_for(lock, 50ms, cond);
    }
    return cond();
  }
};

TEST_F(ObserveTest, SendsTheFirstBatchAndEndsAtOnceWhenCancelled) {
  Collected c;
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  api::ObserveRequest req;
  // The future is declared after the locals the task captures. One made by std::async waits for
  // its task when destroyed, so those locals outlive the stream.
  auto done = std::async(std::launch::async, [&] { return calls.Observe(ctx, req, c.Sender()); });
  // Two messages are enough because the first batch and the first statistics pass the filters even
  // when idle.
  ASSERT_TRUE(AdvanceUntil([&] { return c.Size() >= 2; }));
  {
    std::lock_guard lock(c.mu);
    EXPECT_TRUE(c.msgs[0].has_batch());
    EXPECT_TRUE(c.msgs[1].has_iostats());
  }
  // An idle daemon sends nothing more.
  for (int i = 0; i < 5; ++i) clock.Advance(1s);
  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(done.get());
}

TEST_F(ObserveTest, AFailedSendEndsTheStreamWithoutError) {
  Collected c;
  // Set before the stream thread starts, so no lock is needed.
  c.fail = true;
  api::ObserveRequest req;
  auto done = std::async(std::launch::async, [&] { return calls.Observe(concurrent::Background(), req, c.Sender()); });
  // A wait of zero only asks for the state, so the clock keeps moving until the stream has ended.
  ASSERT_TRUE(AdvanceUntil([&] { return done.wait_for(0s) == std::future_status::ready; }));
  EXPECT_FALSE(done.get());
}

TEST_F(ObserveTest, RemotePathEventsGoOutAtTheFlushAndTheStreamEndsWithTheClient) {
  eventsubscriber::EventManager events;
  // The fixture's calls object has no event manager, so this test builds its own.
  ObserveCalls paths{ObserveDeps{observer.get(), unread, &events, unread, &clock}};
  std::mutex mu;
  std::vector<std::string> sent;
  concurrent::Chan<api::ObserveRemotePathEventsRequest> incoming = concurrent::Chan<api::ObserveRemotePathEventsRequest>::Make();
  auto receive = [&](api::ObserveRemotePathEventsRequest* r) {
    // Blocks until a request arrives or the channel is closed; an empty result becomes false, the
    // sign that the client has gone.
    auto got = incoming.Recv();
    if (!got) return false;
    *r = *got;
    return true;
  };
  auto send = [&](const api::ObserveRemotePathEventsResponse& m) -> Error {
    std::lock_guard lock(mu);
    sent.push_back(m.path());
    return {};
  };
  auto done = std::async(std::launch::async,
                         [&] { return paths.ObserveRemotePathEvents(concurrent::Background(), receive, send); });
  api::ObserveRemotePathEventsRequest watch;
  auto* w = watch.add_watches();
  w->set_path("/sync/docs");
  incoming.Send(watch);
  // The watch is in place once the receive loop waits again.
  incoming.Send(watch);
  // Both files lie in the watched folder and are offered before the clock moves, so they collapse
  // into one reported path.
  events.Offer(remotepath::RPath(remotepath::Sync, "/docs/a.txt"));
  events.Offer(remotepath::RPath(remotepath::Sync, "/docs/b.txt"));
  ASSERT_TRUE(AdvanceUntil([&] {
    std::lock_guard lock(mu);
    return !sent.empty();
  }));
  // Wakes the pending receive with an empty result, which ends the stream without cancelling its
  // context.
  incoming.Close();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  std::lock_guard lock(mu);
  EXPECT_EQ(sent, std::vector<std::string>{"/sync/docs"});
}

}  // namespace
}  // namespace qorsa::observecalls

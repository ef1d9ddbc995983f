/*
 * Drives the application state through fake inputs and checks what it evaluates, stores, announces
 * to watchers and sends to streams. Inputs holds the values a test sets; FakeInputs and FakeState
 * hand them to the state, and Recorder or Client collects what comes out. A changed input has no
 * effect until something pokes the state, so the tests set inputs first and poke afterwards.
 * Deliveries run on other tasks, so results are awaited with a time limit before they are checked.
 * The Run tests add a clock that can jump and sources that keep the registered callbacks for the
 * test to fire.
 */
#include "exe/qorsad/daemon/appstate.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tools/testsupport/eventually.h"

#include "pkg/log/capturedlog.h"
#include "pkg/log/log.h"
#include "pkg/errors/coded/coded.h"

namespace qorsa::daemon {
namespace {
namespace appstate_test {

using namespace std::chrono_literals;
using Response = api::StreamAppStateResponse;

using testsupport::Eventually;

using log::CapturedLog;

// Stands in for the connection tracker. It keeps its subscribers strongly, so a test can fire a
// notification even after the state itself is gone.
class FakeState final : public connectionstate::State {
 public:
  bool Connected() override { return connected; }
  bool Http2Fail() override {
    // An evaluation asks for this before anything else, so the counter also covers evaluations
    // that end early, such as those that find the connection down.
    ++evaluations;
    return http2;
  }
  void OnLoggedIn() override {}
  void Add(std::shared_ptr<connectionstate::Subscriber> s) override {
    std::lock_guard lock(mu);
    subscribers.push_back(std::move(s));
  }
  // The subscriber added last, or null when there is none. NewApplicationState adds one, so with a
  // single state per fake this is that state's subscriber.
  std::shared_ptr<connectionstate::Subscriber> subscriber() {
    std::lock_guard lock(mu);
    return subscribers.empty() ? nullptr : subscribers.back();
  }

  // Atomic because tests change them while other threads may be evaluating. The defaults describe
  // a healthy connection, so a fresh fixture evaluates to Updated.
  std::atomic<bool> connected{true}, http2{false};
  std::atomic<int> evaluations{0};
  std::mutex mu;
  std::vector<std::shared_ptr<connectionstate::Subscriber>> subscribers;
};

qerror::Error Record(int code, std::string message, std::vector<std::string> info = {}) {
  return coded::MakeRecord(code, std::move(message), std::move(info));
}

// Inputs a test sets; shared with the config's callables, which may outlive a test's stack.
struct Inputs {
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  std::atomic<bool> paused{false}, working{false}, maintenance{false}, throws{false};
  std::atomic<int> userCalls{0};
  std::mutex mu;
  // Holds strings and optional records, which cannot be atomic, so reads and writes go through mu.
  appStateError err;

  void SetError(appStateError e) {
    std::lock_guard lock(mu);
    err = std::move(e);
  }
};

// The state's inputs as the test sets them.
class FakeInputs final : public AppStateInputs {
 public:
  explicit FakeInputs(std::shared_ptr<Inputs> in) : in_(std::move(in)) {}
  bool Paused() override { return in_->paused.load(); }
  bool Working() override {
    // Reached only while the connection is up and http2 has not failed, since the evaluation
    // returns before asking for Working otherwise.
    if (in_->throws) throw std::runtime_error("boom");
    return in_->working.load();
  }
  bool Maintenance() override { return in_->maintenance.load(); }
  status::User User() override {
    status::User u;
    // Numbers the calls, so a response's user name tells how many records had been fetched by
    // then. The first response carries user1, the next user2, and a superfluous call would shift
    // the numbers.
    u.set_username(fmt::format("user{}", ++in_->userCalls));
    return u;
  }
  appStateError Error() override {
    std::lock_guard lock(in_->mu);
    return in_->err;
  }

 private:
  std::shared_ptr<Inputs> in_;
};

// The state shares ownership of the inputs, so a test can go on changing them through its own
// pointer.
std::shared_ptr<ApplicationState> New(const std::shared_ptr<Inputs>& in) {
  ApplicationStateConfig cfg;
  cfg.State = in->state;
  cfg.Inputs = std::make_shared<FakeInputs>(in);
  return NewApplicationState(std::move(cfg));
}

// The arguments of one callback call, copied so they can be checked after the callback has
// returned.
struct Note {
  AppState old, now;
  std::string reason;
  std::optional<qerror::Error> record;
};

// A watcher that records every change it is told of. Its record outlives the recorder, so a
// late notification cannot reach a later test.
class Recorder {
 public:
  ApplicationState::Callback Callback() {
    // The lambda owns the shared record and not the Recorder, so it stays valid for as long as the
    // watcher is registered.
    return [s = s_](AppState old, AppState now, const std::string& reason,
                    const std::optional<qerror::Error>& rec) -> Error {
      std::lock_guard lock(s->mu);
      s->notes.push_back({old, now, reason, rec});
      s->cv.notify_all();
      return {};
    };
  }
  // The notes so far, once there are at least n.
  std::vector<Note> Wait(size_t n) {
    std::unique_lock lock(s_->mu);
    // A timeout is not reported: after two seconds the notes are returned as they are. Callers
    // therefore check the size before they index.
    s_->cv.wait_for(lock, 2s, [&] { return s_->notes.size() >= n; });
    return s_->notes;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Note> notes;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

auto All() {
  return [](AppState, AppState) { return true; };
}

// The first response of a stream, i.e. one fresh evaluation.
Response Evaluate(ApplicationState& app) {
  Response got;
  // Refusing the first response ends the call at once, so this neither blocks nor leaves a live
  // watcher behind. The lambda may refer to the local got because the stream does not use its
  // sender after returning.
  Error err = app.StreamAppState(concurrent::Background(), [&](const Response& r) {
    got = r;
    return errors::New("gone");
  });
  EXPECT_EQ(err.Message(), "gone");
  return got;
}

TEST(MakeAppStateError, Members) {
  account::Account none;
  auto nothing = MakeAppStateError(false, false, {}, "laptop", false, none);
  EXPECT_FALSE(nothing.syncErr);
  EXPECT_FALSE(nothing.deviceDeletedErr);
  EXPECT_FALSE(nothing.sessionRevokedErr);
  EXPECT_FALSE(nothing.accountErr);

  EXPECT_TRUE(MakeAppStateError(true, false, {}, "", false, none).syncErr);
  // Errors seen while the sync service restarts are not reported: syncErr needs errors and no
  // restart under way.
  EXPECT_FALSE(MakeAppStateError(true, true, {}, "", false, none).syncErr);

  auto deleted = MakeAppStateError(false, false, errors::New("device deleted"), "laptop", false, none);
  ASSERT_TRUE(deleted.deviceDeletedErr);
  EXPECT_EQ(deleted.deviceDeletedErr->code(), 1000);
  EXPECT_EQ(deleted.deviceDeletedErr->message(), "device was deleted remotely. Qorsad cannot continue");
  ASSERT_EQ(deleted.deviceDeletedErr->info_size(), 1);
  EXPECT_EQ(deleted.deviceDeletedErr->info(0), "laptop");

  auto revoked = MakeAppStateError(false, false, {}, "", true, none);
  ASSERT_TRUE(revoked.sessionRevokedErr);
  EXPECT_EQ(revoked.sessionRevokedErr->code(), 10);
  EXPECT_EQ(revoked.sessionRevokedErr->message(), "auth.session.revoked");
  EXPECT_EQ(revoked.sessionRevokedErr->info_size(), 0);
}

// Which record, if any, an account snapshot gives. A stored error is taken before a lock, so code
// 40 is expected over the read lock's 21.
TEST(MakeAppStateError, AccountErrorRecord) {
  const Error readLock = coded::Errorf(21, "account is readlocked: {}", "payment");
  const Error writeLock = coded::Errorf(32, "account is writelocked: {}", "expired");
  struct Case {
    const char* name;
    Result<account::Account> snapshot;
    int wantCode;  // -1: no record
  };
  auto with = [](Error stored, Error read, Error write) {
    account::Account a;
    a.StoredError = std::move(stored);
    a.ReadLock = std::move(read);
    a.WriteLock = std::move(write);
    return a;
  };
  // A failed snapshot is treated as an empty account and so gives no record. The last case does
  // hold an error, but one without a code, and for that no record is expected either.
  std::vector<Case> cases = {
      {"no snapshot", errors::Fail(errors::New("AccountInfo has updated yet")), -1},
      {"healthy", account::Account{}, -1},
      {"stored coded error", with(coded::Errorf(40, "out of space"), {}, {}), 40},
      {"stored error wins over lock", with(coded::Errorf(40, "out of space"), readLock, {}), 40},
      {"read lock", with({}, readLock, {}), 21},
      {"read lock before write lock", with({}, readLock, writeLock), 21},
      {"write lock", with({}, {}, writeLock), 32},
      {"stored error without record", with(errors::New("network down"), {}, {}), -1},
  };
  for (const auto& c : cases) {
    auto got = MakeAppStateError(false, false, {}, "", false, c.snapshot).accountErr;
    if (c.wantCode < 0) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->code(), c.wantCode) << c.name;
    }
  }
}

// Checks the order in which the evaluation tests its conditions: http2, connection, working,
// maintenance, paused, then the errors. The rows named "beats" or "wins" switch on weaker
// conditions too, so moving a test in the evaluation breaks one of them. Sync errors carry no
// record, so with sync and deleted both set the state is Error but the expected code is -1, not
// 1000.
TEST(ApplicationState, Rules) {
  const auto session = Record(10, "auth.session.revoked");
  const auto account = Record(21, "account is readlocked: payment");
  const auto device = Record(1000, "device was deleted remotely. Qorsad cannot continue", {"laptop"});
  struct Case {
    const char* name;
    bool http2, connected, working, maintenance, paused, revoked, locked, sync, deleted;
    AppState want;
    int wantCode;  // -1: no record
  };
  // http2 connected working maintenance paused | revoked locked sync deleted
  const std::vector<Case> cases = {
      {"idle", 0, 1, 0, 0, 0, 0, 0, 0, 0, Response::Updated, -1},
      {"http2 failure wins", 1, 0, 1, 1, 1, 1, 1, 1, 1, Response::InvalidNetworkSetup, -1},
      {"disconnected", 0, 0, 0, 0, 0, 0, 0, 0, 0, Response::Disconnected, -1},
      {"disconnected while working and paused", 0, 0, 1, 0, 1, 0, 0, 0, 0, Response::Disconnected, -1},
      {"working", 0, 1, 1, 0, 0, 0, 0, 0, 0, Response::Working, -1},
      {"working beats paused", 0, 1, 1, 0, 1, 0, 0, 0, 0, Response::Working, -1},
      {"working beats errors", 0, 1, 1, 0, 0, 1, 1, 1, 1, Response::Working, -1},
      {"maintenance", 0, 1, 0, 1, 0, 0, 0, 0, 0, Response::Maintenance, -1},
      {"maintenance beats paused", 0, 1, 0, 1, 1, 0, 0, 0, 0, Response::Maintenance, -1},
      {"paused", 0, 1, 0, 0, 1, 0, 0, 0, 0, Response::Paused, -1},
      {"paused beats errors", 0, 1, 0, 0, 1, 1, 1, 1, 1, Response::Paused, -1},
      {"session revoked", 0, 1, 0, 0, 0, 1, 0, 0, 0, Response::Error, 10},
      {"revoked beats locked account", 0, 1, 0, 0, 0, 1, 1, 0, 0, Response::Error, 10},
      {"locked account", 0, 1, 0, 0, 0, 0, 1, 0, 0, Response::Error, 21},
      {"locked account beats sync errors", 0, 1, 0, 0, 0, 0, 1, 1, 0, Response::Error, 21},
      {"sync errors", 0, 1, 0, 0, 0, 0, 0, 1, 0, Response::Error, -1},
      {"sync errors beat deleted device", 0, 1, 0, 0, 0, 0, 0, 1, 1, Response::Error, -1},
      {"deleted device", 0, 1, 0, 0, 0, 0, 0, 0, 1, Response::Error, 1000},
  };
  auto in = std::make_shared<Inputs>();
  // One state serves all rows. The value stored by the row before does not matter, as an
  // evaluation reads only the inputs and the connection.
  auto app = New(in);
  for (const auto& c : cases) {
    in->state->http2 = c.http2;
    in->state->connected = c.connected;
    in->working = c.working;
    in->maintenance = c.maintenance;
    in->paused = c.paused;
    appStateError e;
    e.syncErr = c.sync;
    if (c.revoked) e.sessionRevokedErr = session;
    if (c.locked) e.accountErr = account;
    if (c.deleted) e.deviceDeletedErr = device;
    // A fresh e per row replaces the whole error side, so no record is left over from an earlier
    // row.
    in->SetError(e);

    Response got = Evaluate(*app);
    EXPECT_EQ(AppStateName(got.state()), AppStateName(c.want)) << c.name;
    EXPECT_EQ(got.has_error(), c.wantCode >= 0) << c.name;
    if (c.wantCode >= 0) {
      EXPECT_EQ(got.error().code(), c.wantCode) << c.name;
    }
    if (c.wantCode == 1000) {
      EXPECT_EQ(got.error().info(0), "laptop") << c.name;
    }

    // The stream above evaluated without storing, so Current shows this row's value only after a
    // poke.
    app->Poke("test");
    EXPECT_EQ(app->Current(), c.want) << c.name;
  }
}

TEST(ApplicationState, StartsDisconnectedAndAStreamSeesTheFreshValue) {
  auto in = std::make_shared<Inputs>();
  auto app = New(in);
  EXPECT_EQ(app->Current(), Response::Disconnected);
  // The inputs are healthy, so the stream reports Updated although the stored value is still the
  // initial Disconnected.
  Response first = Evaluate(*app);
  EXPECT_EQ(first.state(), Response::Updated);
  EXPECT_EQ(first.user().username(), "user1");
  // Streaming evaluates without storing.
  EXPECT_EQ(app->Current(), Response::Disconnected);
}

// Five pokes make three changes: Disconnected to Updated, Updated to Paused, Paused to
// Disconnected. The two in between evaluate to the stored value and are not announced.
TEST(ApplicationState, OneNotificationPerChange) {
  auto in = std::make_shared<Inputs>();
  auto app = New(in);
  Recorder rec;
  app->WatchForChange(All(), rec.Callback());

  app->Poke("first");
  app->Poke("same value again");
  in->paused = true;
  app->Poke("pause");
  app->Poke("still paused");
  in->state->connected = false;
  app->Poke("lost");

  // Delivery to one watcher is in order, so a surplus note from a repeated poke would come before
  // "lost" and shift the entries checked below.
  auto notes = rec.Wait(3);
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0].old, Response::Disconnected);
  EXPECT_EQ(notes[0].now, Response::Updated);
  EXPECT_EQ(notes[0].reason, "first");
  EXPECT_EQ(notes[1].now, Response::Paused);
  EXPECT_EQ(notes[1].reason, "pause");
  EXPECT_EQ(notes[2].old, Response::Paused);
  EXPECT_EQ(notes[2].now, Response::Disconnected);
  EXPECT_EQ(notes[2].reason, "lost");
}

// Evaluating, storing and queueing happen under one lock in Poke. If they did not, two threads
// could announce the same change twice or out of order, and the chain of old and new values
// checked at the end would break.
TEST(ApplicationState, ConcurrentPokesAnnounceEachChangeOnceAndInOrder) {
  auto in = std::make_shared<Inputs>();
  auto app = New(in);
  Recorder rec;
  app->WatchForChange(All(), rec.Callback());
  std::vector<std::thread> pokers;
  for (int t = 0; t < 4; ++t) {
    pokers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Two of the four threads change the input and the others only poke. Toggles of the two
        // threads may overlap, so the final value is not predictable; the test relies on the chain
        // of notes alone.
        if (t % 2 == 0) in->paused = !in->paused;
        app->Poke("race");
      }
    });
  }
  for (auto& t : pokers) t.join();
  app->Poke("settle");
  // With the threads joined nobody pokes any more, so this value is final. The notes may still be
  // on their way, which is why the check below is repeated until the last one has arrived.
  const AppState last = app->Current();

  // Every announcement continues from the one before, and the last one is the stored value.
  ASSERT_TRUE(Eventually([&] {
    auto notes = rec.Wait(1);
    return !notes.empty() && notes.back().now == last && notes.front().old == Response::Disconnected;
  }));
  auto notes = rec.Wait(1);
  for (size_t i = 0; i < notes.size(); ++i) {
    EXPECT_NE(notes[i].old, notes[i].now) << i;
    if (i > 0) {
      EXPECT_EQ(notes[i].old, notes[i - 1].now) << i;
    }
  }
}

// Poke compares states and not records. Going from a locked account to a revoked session changes
// the record from 21 to 10, but the state stays Error, so watchers hear of neither the poke nor
// the new record.
TEST(ApplicationState, ChangedRecordUnderErrorTellsNobody) {
  auto in = std::make_shared<Inputs>();
  auto app = New(in);
  Recorder rec;
  app->WatchForChange(All(), rec.Callback());

  appStateError e;
  e.accountErr = Record(21, "account is readlocked: payment");
  in->SetError(e);
  app->Poke("locked");
  e.sessionRevokedErr = Record(10, "auth.session.revoked");
  in->SetError(e);
  app->Poke("revoked");
  // Clearing the errors gives a real change again. Its note directly follows the first one, which
  // shows that the poke in between was silent.
  in->SetError({});
  app->Poke("clear");

  auto notes = rec.Wait(2);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].now, Response::Error);
  ASSERT_TRUE(notes[0].record);
  EXPECT_EQ(notes[0].record->code(), 21);
  EXPECT_EQ(notes[1].old, Response::Error);
  EXPECT_EQ(notes[1].now, Response::Updated);
  EXPECT_EQ(notes[1].reason, "clear");
  EXPECT_FALSE(notes[1].record);
}

TEST(ApplicationState, FiltersSelectChanges) {
  auto in = std::make_shared<Inputs>();
  auto app = New(in);
  // Both watchers see the same three changes. The filtered one accepts the first and the last, as
  // Disconnected is on one side of each, and misses Updated to Paused.
  Recorder disconnected, all;
  app->WatchForChange([](AppState o, AppState n) { return o == Response::Disconnected || n == Response::Disconnected; },
                      disconnected.Callback());
  app->WatchForChange(All(), all.Callback());

  app->Poke("a");  // Disconnected -> Updated
  in->paused = true;
  app->Poke("b");  // Updated -> Paused
  in->state->connected = false;
  app->Poke("c");  // Paused -> Disconnected

  ASSERT_EQ(all.Wait(3).size(), 3u);
  auto notes = disconnected.Wait(2);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].reason, "a");
  EXPECT_EQ(notes[1].reason, "c");
}

// An error from the callback marks the watcher as stopped, and the next change drops it before any
// filter is asked. A filter count that no longer grows therefore shows that the watcher is gone
// from the list.
TEST(ApplicationState, StoppedWatcherIsDroppedAndNeverCalledAgain) {
  auto in = std::make_shared<Inputs>();
  auto app = New(in);
  std::atomic<int> filterCalls{0}, callbackCalls{0};
  app->WatchForChange(
      [&](AppState, AppState) {
        ++filterCalls;
        return true;
      },
      [&](AppState, AppState, const std::string&, const std::optional<qerror::Error>&) -> Error {
        ++callbackCalls;
        return errors::New("client gone");
      });
  Recorder other;
  app->WatchForChange(All(), other.Callback());

  app->Poke("first");
  // The counter rises before the callback has returned its error, so the watcher may not be marked
  // as stopped yet. Further changes can still reach its filter for a moment, though not its
  // callback.
  ASSERT_TRUE(Eventually([&] { return callbackCalls == 1; }));
  // Keep changing until a change no longer consults the stopped watcher.
  int changes = 1;
  ASSERT_TRUE(Eventually([&] {
    // Filters run inside Poke on the calling thread, so comparing the count right after the poke
    // needs no waiting.
    const int before = filterCalls;
    in->paused = !in->paused;
    app->Poke("toggle");
    ++changes;
    return filterCalls == before;
  }));
  const int settled = filterCalls;
  in->paused = !in->paused;
  app->Poke("after");
  ++changes;
  EXPECT_EQ(filterCalls, settled);
  // Each poke since the start was a change: the first to Updated, then toggles between Paused and
  // Updated. The healthy watcher has to have heard of every one, whatever happened to its
  // neighbour.
  EXPECT_EQ(other.Wait(changes).size(), static_cast<size_t>(changes));
  EXPECT_EQ(callbackCalls, 1);
}

// An exception thrown by an input must not escape from Poke, which may be running on any source's
// thread. It becomes the state Error with a record whose single info entry is a stack, and the
// exception's text goes to the log.
TEST(ApplicationState, CrashInEvaluationYieldsUnknownRecord) {
  CapturedLog log;
  auto in = std::make_shared<Inputs>();
  auto app = New(in);
  Recorder rec;
  app->WatchForChange(All(), rec.Callback());
  in->throws = true;
  app->Poke("crash");

  auto notes = rec.Wait(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].now, Response::Error);
  ASSERT_TRUE(notes[0].record);
  EXPECT_EQ(notes[0].record->code(), 0);
  EXPECT_EQ(notes[0].record->message(), "panic in appstate.resolve");
  ASSERT_EQ(notes[0].record->info_size(), 1);
  EXPECT_NE(notes[0].record->info(0).find("[running]:"), std::string::npos) << notes[0].record->info(0);
  EXPECT_TRUE(log.Has("panic in appstate.resolve boom thread ")) << log.lines();

  // Still usable afterwards.
  in->throws = false;
  // The exception was caught inside the evaluation and the lock released as usual, so this poke
  // neither hangs nor sees anything left over from the failure.
  app->Poke("recovered");
  EXPECT_EQ(app->Current(), Response::Updated);
  notes = rec.Wait(2);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_FALSE(notes[1].record);
}

TEST(ApplicationState, ConnectionSubscriberPokesAndDoesNotKeepTheObject) {
  auto in = std::make_shared<Inputs>();
  auto app = New(in);
  auto sub = in->state->subscriber();
  ASSERT_TRUE(sub);
  Recorder rec;
  app->WatchForChange(All(), rec.Callback());

  // The argument is ignored: the notification only causes an evaluation, which reads the
  // connection itself. Here that is the change from the initial Disconnected to Updated.
  sub->ConnectionStateChanged(true);
  in->state->http2 = true;
  sub->Http2ConnectionStateChanged(true);
  auto notes = rec.Wait(2);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].reason, "connected changed");
  EXPECT_EQ(notes[1].reason, "http2ConnectionStateChanged");
  EXPECT_EQ(notes[1].now, Response::InvalidNetworkSetup);

  std::weak_ptr<ApplicationState> weak = app;
  app.reset();
  // Expiry shows that neither the subscriber nor the registered watcher holds the state strongly.
  EXPECT_TRUE(weak.expired());
  // The tracker still holds the subscriber; a late change must be harmless.
  const int evals = in->state->evaluations;
  sub->ConnectionStateChanged(false);
  sub->Http2ConnectionStateChanged(false);
  // An unchanged count means the subscriber found its weak pointer empty and did not evaluate.
  EXPECT_EQ(in->state->evaluations, evals);
}

// A channel of responses that a test reads at its own pace; Fail makes later sends fail.
class Client {
 public:
  ApplicationState::Sender Sender() {
    // Counts a send as soon as it starts and stores the response only when it succeeds. The wait
    // releases mu_, so a second send that overlapped the first would get in and raise maxInFlight_
    // to 2; that is how tests notice overlapping sends.
    return [this](const Response& r) -> Error {
      std::unique_lock lock(mu_);
      ++inFlight_;
      maxInFlight_ = std::max(maxInFlight_, inFlight_);
      ++sends_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !blocked_; });
      --inFlight_;
      // Looked at after the wait, so a send that was hanging when Fail was called fails too. The
      // error is never reset, and later sends fail as well.
      if (failWith_) return failWith_;
      got_.push_back(r);
      cv_.notify_all();
      return {};
    };
  }
  std::vector<Response> Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 2s, [&] { return got_.size() >= n; });
    return got_;
  }
  // Sends begun, including one that hangs or fails, whereas Wait counts responses accepted. Tests
  // use it to know that a blocked send is really under way.
  bool WaitSends(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 2s, [&] { return sends_ >= n; });
  }
  void Block() {
    std::lock_guard lock(mu_);
    blocked_ = true;
  }
  void Fail(Error err) {
    std::lock_guard lock(mu_);
    // Set together with the unblocking under one lock; a send woken before the error was in place
    // would succeed instead.
    failWith_ = std::move(err);
    blocked_ = false;
    cv_.notify_all();
  }
  int sends() {
    std::lock_guard lock(mu_);
    return sends_;
  }
  int maxInFlight() {
    std::lock_guard lock(mu_);
    return maxInFlight_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Response> got_;
  bool blocked_ = false;
  Error failWith_;
  int inFlight_ = 0, maxInFlight_ = 0, sends_ = 0;
};

TEST(StreamAppState, FirstResponseAtOnceThenEveryChange) {
  CapturedLog log;
  auto in = std::make_shared<Inputs>();
  in->paused = true;
  auto app = New(in);
  // Stores Paused before the stream starts. Without it the first change would be logged as coming
  // from Disconnected and not from Paused.
  app->Poke("start");
  Client client;
  std::promise<Error> done;
  // StreamAppState blocks until a send fails or its context is done, so it needs a thread of its
  // own.
  std::thread t([&] { done.set_value(app->StreamAppState(concurrent::Background(), client.Sender())); });

  // The first response has to be in before the inputs change, or the stream's own evaluation could
  // already see the new values.
  auto got = client.Wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].state(), Response::Paused);
  EXPECT_FALSE(got[0].has_error());
  EXPECT_EQ(got[0].user().username(), "user1");

  in->paused = false;
  appStateError e;
  e.accountErr = Record(31, "account is writelocked: payment");
  in->SetError(e);
  app->Poke("am.update");
  in->SetError({});
  app->Poke("poll");
  got = client.Wait(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].state(), Response::Error);
  EXPECT_EQ(got[1].error().code(), 31);
  EXPECT_EQ(got[1].user().username(), "user2");
  EXPECT_EQ(got[2].state(), Response::Updated);
  EXPECT_FALSE(got[2].has_error());
  EXPECT_EQ(got[2].user().username(), "user3");
  EXPECT_TRUE(log.Has("Sending appstate update Paused => Error  (am.update) \n")) << log.lines();
  EXPECT_TRUE(log.Has("Sending appstate update Error => Updated  (poll) \n")) << log.lines();

  // The stream does not notice this by itself: it takes another change, and so another send, to
  // fail and end the call.
  client.Fail(errors::New("stream closed"));
  in->paused = true;
  app->Poke("pause");
  t.join();
  EXPECT_EQ(done.get_future().get().Message(), "stream closed");
}

TEST(StreamAppState, FailedFirstSendReturnsAtOnceAndIsDropped) {
  auto in = std::make_shared<Inputs>();
  auto app = New(in);
  int sends = 0;
  // The first send happens on the calling thread and its failure ends the wait at once, so no
  // second thread is needed. The plain int is enough because nothing calls the sender after the
  // return.
  Error err = app->StreamAppState(concurrent::Background(), [&](const Response&) -> Error {
    ++sends;
    return errors::New("no client");
  });
  EXPECT_EQ(err.Message(), "no client");
  // The stream's watcher was stopped before the call returned, so this change drops it instead of
  // calling it.
  app->Poke("a");
  in->paused = true;
  app->Poke("b");
  EXPECT_EQ(sends, 1);
}

// Each stream's changes are queued and delivered by a task of its own. A hanging send must
// therefore delay neither Poke nor the other stream.
TEST(StreamAppState, StuckClientHoldsUpNobodyAndIsDroppedOnFailure) {
  auto in = std::make_shared<Inputs>();
  auto app = New(in);
  Client stuck, live;
  std::promise<Error> stuckDone, liveDone;
  std::thread ts([&] { stuckDone.set_value(app->StreamAppState(concurrent::Background(), stuck.Sender())); });
  std::thread tl([&] { liveDone.set_value(app->StreamAppState(concurrent::Background(), live.Sender())); });
  // Both first responses must have gone through before the block, or the stuck client would hang
  // in its first send and not in a change.
  ASSERT_EQ(stuck.Wait(1).size(), 1u);
  ASSERT_EQ(live.Wait(1).size(), 1u);

  stuck.Block();
  app->Poke("a");  // Disconnected -> Updated
  ASSERT_TRUE(stuck.WaitSends(2));
  // Pokes go on while that send hangs; the other client keeps hearing of them.
  for (int i = 0; i < 3; ++i) {
    // Goes from Updated to Paused, Updated and Paused. With its first response and the change "a"
    // the live client receives five, the last one Paused, while for the stuck one these three wait
    // in the queue.
    in->paused = !in->paused;
    app->Poke("toggle");
  }
  auto got = live.Wait(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4].state(), Response::Paused);
  EXPECT_EQ(stuck.sends(), 2);

  // The hung send fails: the call returns that error once and sends nothing more.
  stuck.Fail(errors::New("client stopped reading"));
  ts.join();
  EXPECT_EQ(stuckDone.get_future().get().Message(), "client stopped reading");
  in->paused = false;
  app->Poke("after");
  ASSERT_EQ(live.Wait(6).size(), 6u);
  // The failure stopped the watcher, so the three queued changes were thrown away. The count stays
  // at 2: the first response and the send that hung.
  EXPECT_EQ(stuck.sends(), 2);
  EXPECT_EQ(stuck.maxInFlight(), 1);

  // The live stream is still waiting and has to be ended the same way before its thread can be
  // joined.
  live.Fail(errors::New("bye"));
  in->paused = true;
  app->Poke("end");
  tl.join();
  EXPECT_EQ(liveDone.get_future().get().Message(), "bye");
}

// Rapid changes are neither merged nor reordered: six responses are expected, the first evaluation
// and then one for each of the five steps.
TEST(StreamAppState, ClientEndsWithTheLastChange) {
  auto in = std::make_shared<Inputs>();
  auto app = New(in);
  Client client;
  std::promise<Error> done;
  std::thread t([&] { done.set_value(app->StreamAppState(concurrent::Background(), client.Sender())); });
  ASSERT_EQ(client.Wait(1).size(), 1u);
  const AppState states[] = {Response::Paused, Response::Working, Response::Maintenance, Response::Disconnected,
                             Response::Updated};
  for (AppState s : states) {
    // At most one condition is set per step, so the evaluation's precedence plays no part. Updated
    // is the step with none set, and each step differs from the one before, which makes every poke
    // a change.
    in->paused = s == Response::Paused;
    in->working = s == Response::Working;
    in->maintenance = s == Response::Maintenance;
    in->state->connected = s != Response::Disconnected;
    app->Poke("step");
  }
  auto got = client.Wait(6);
  ASSERT_EQ(got.size(), 6u);
  // Shifted by one because got[0] is the response sent before the first step.
  for (size_t i = 0; i < std::size(states); ++i) EXPECT_EQ(got[i + 1].state(), states[i]) << i;
  EXPECT_EQ(client.maxInFlight(), 1);
  client.Fail(errors::New("done"));
  in->paused = true;
  app->Poke("end");
  t.join();
}

TEST(StreamAppState, EndsWhenItsContextIsDoneWithoutAChangeAndSendsNothingAfter) {
  // A client that went away, or a server that stops, while nothing changes: the call must not
  // wait for a change that may never come.
  for (bool blockedInSend : {false, true}) {
    SCOPED_TRACE(blockedInSend ? "cancelled during a send" : "cancelled while waiting");
    auto in = std::make_shared<Inputs>();
    auto app = New(in);
    Client client;
    auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
    std::promise<Error> done;
    std::thread t([&, ctx = ctx] { done.set_value(app->StreamAppState(ctx, client.Sender())); });
    ASSERT_EQ(client.Wait(1).size(), 1u);
    // Blocked only after the first response, so it is the delivery of the change "a" that hangs,
    // on the watcher's task, while the call itself waits for its context.
    if (blockedInSend) {
      client.Block();
      app->Poke("a");
      ASSERT_TRUE(client.WaitSends(2));
    }
    auto ended = done.get_future();
    cancel();
    if (blockedInSend) {
      // The call waits for the send under way, never beyond it.
      EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout);
      client.Fail(errors::New("write on a cancelled call"));
    }
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    Error err = ended.get();
    t.join();
    if (blockedInSend) {
      // The failed send recorded its error before the call got the lock back, and an error already
      // recorded is not replaced by the context's.
      EXPECT_EQ(err.Message(), "write on a cancelled call");
    } else {
      EXPECT_TRUE(errors::Is(err, concurrent::Canceled())) << err.Message();
    }
    const int sends = client.sends();
    in->paused = !in->paused;
    app->Poke("after the end");
    // Waits for deliveries under way, so a send made wrongly after the end would be in the count
    // by the time it is compared.
    app->Shutdown();
    EXPECT_EQ(client.sends(), sends) << "sent to a stream that had ended";
  }
}

// Timers from a FakeClock, wall time from it plus a jump the test sets: what a machine that
// slept through a timer looks like.
class SleepyClock final : public concurrent::Clock {
 public:
  // The jump affects only the wall time. Timers still follow the fake clock, so a 5-second sleep
  // ends on time while the time read around it has moved further.
  concurrent::Time Now() override { return fake.Now() + jump.load(); }
  concurrent::Timer NewTimer(concurrent::Duration d) override { return fake.NewTimer(d); }
  concurrent::Ticker NewTicker(concurrent::Duration d) override { return fake.NewTicker(d); }
  concurrent::Timer AfterFunc(concurrent::Duration d, std::function<void()> fn) override {
    return fake.AfterFunc(d, std::move(fn));
  }
  concurrent::FakeClock fake;
  std::atomic<concurrent::Duration> jump{concurrent::Duration{0}};
};

// The registrations Run makes, kept so the test can fire them.
struct Sources {
  // Names in the order of registration, so a test can check the sequence and not just that each
  // callback was set.
  std::vector<std::string> order;
  std::function<bool()> maintenance, account, deleted;
  std::function<void(std::string_view)> hint;
  std::function<void()> work, transfers;

  struct Gate final : ready::BoolEvent {
    // f refers to one of the function members of the enclosing Sources, and Do fills it. The
    // references stay with the original object, so a Sources must not be copied once tests use it.
    Gate(Sources& s, const char* name, std::function<bool()>& f) : s(s), name(name), f(f) {}
    void Do(std::function<bool()> task) override {
      s.order.push_back(name);
      f = std::move(task);
    }
    Sources& s;
    const char* name;
    std::function<bool()>& f;
  };
  struct Backup final : backupapp::Unavailable {
    explicit Backup(Sources& s) : s(s) {}
    void AddUpdateListener(std::function<void(std::string_view)> f) override {
      s.order.push_back("hint");
      s.hint = std::move(f);
    }
    Sources& s;
  };
  struct Accounts final : account::Unavailable {
    explicit Accounts(Sources& s) : s(s) {}
    void Subscribe(std::function<bool(const account::Account&)> f) override {
      s.order.push_back("account");
      // Supplies an empty account, so the test can call this like the other gates and look only at
      // the answer.
      s.account = [f = std::move(f)] { return f(account::Account{}); };
    }
    Sources& s;
  };
  struct Work final : workingtree::Unavailable {
    explicit Work(Sources& s) : s(s) {}
    void Subscribe(std::function<void()> f) override {
      s.order.push_back("work");
      s.work = std::move(f);
    }
    Sources& s;
  };
  struct Transfers final : transfer::Unavailable {
    explicit Transfers(Sources& s) : s(s) {}
    void AddObserver(std::function<void()> f) override {
      s.order.push_back("transfers");
      s.transfers = std::move(f);
    }
    Sources& s;
  };
  Gate maintenanceGate{*this, "maintenance", maintenance};
  Backup backup{*this};
  Accounts accounts{*this};
  Gate deletedGate{*this, "deleted", deleted};
  Work workWatcher{*this};
  Transfers transferManager{*this};

  // The events refer to members of this object, which therefore has to outlive Run.
  AppStateEvents Events() {
    return AppStateEvents{.Maintenance = maintenanceGate,
                          .Backup = backup,
                          .Accounts = accounts,
                          .DeviceDeleted = deletedGate,
                          .Work = workWatcher,
                          .Transfers = transferManager};
  }
};

class RunTest : public ::testing::Test {
 protected:
  void Start() {
    thread_ = std::thread([this] { app->Run(sources.Events(), clock, ctx); });
    // Run has registered and is asleep.
    ASSERT_TRUE(clock.fake.BlockUntil(1, 2s));
  }
  void TearDown() override {
    // Cancelling ends the sleep and with it Run. The join must come before the members are
    // destroyed, as the thread uses them; a test that has already joined leaves nothing to join.
    cancel();
    if (thread_.joinable()) thread_.join();
  }
  // Flips the state between Updated and Paused so that the next evaluation is a change.
  void Flip() { in->paused = !in->paused; }

  Recorder rec;
  std::shared_ptr<Inputs> in = std::make_shared<Inputs>();
  // Built from in, so it has to be declared after it: members are initialised in the order of
  // declaration.
  std::shared_ptr<ApplicationState> app = New(in);
  Sources sources;
  SleepyClock clock;
  concurrent::Context ctx;
  concurrent::CancelFunc cancel;
  std::thread thread_;

 public:
  RunTest() { std::tie(ctx, cancel) = concurrent::WithCancel(concurrent::Background()); }
};

TEST_F(RunTest, RegistersInOrderAndPokesWithEachReason) {
  app->WatchForChange(All(), rec.Callback());
  Start();
  EXPECT_EQ(sources.order, (std::vector<std::string>{"maintenance", "hint", "account", "deleted", "work", "transfers"}));

  std::vector<std::string> want;
  auto fire = [&](const std::string& reason, const std::function<void()>& f) {
    // Without the flip the evaluation would match the stored value and no note would carry the
    // reason. The first one goes from Disconnected to Paused, the later ones alternate.
    Flip();
    f();
    want.push_back(reason);
  };
  fire("maintenance", [&] { EXPECT_TRUE(sources.maintenance()); });
  fire("BackupScanning", [&] { sources.hint("BackupScanning"); });
  fire("BackupStart", [&] { sources.hint("BackupStart"); });
  fire("BackupExistsChange", [&] { sources.hint("BackupExistsChange"); });
  fire("am.update", [&] { EXPECT_TRUE(sources.account()); });
  fire("device.deleted", [&] { EXPECT_TRUE(sources.deleted()); });
  fire("ww", [&] { sources.work(); });
  fire("transfers", [&] { sources.transfers(); });

  auto notes = rec.Wait(want.size());
  ASSERT_EQ(notes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(notes[i].reason, want[i]) << i;

  // Other hints do not even evaluate.
  const int evals = in->state->evaluations;
  Flip();
  sources.hint("BackupDone");
  sources.hint("BackupProgress");
  EXPECT_EQ(in->state->evaluations, evals);

  // Once stopped, the subscriptions poke nothing and the gates ask to be removed.
  cancel();
  // With Run over, only the calls below could still cause an evaluation, and the count compared at
  // the end must not have moved.
  thread_.join();
  sources.work();
  sources.hint("BackupStart");
  EXPECT_FALSE(sources.maintenance());
  EXPECT_FALSE(sources.account());
  EXPECT_FALSE(sources.deleted());
  EXPECT_EQ(in->state->evaluations, evals);
}

TEST_F(RunTest, PollsEveryFiveSecondsAndSkipsAPassAfterSleep) {
  CapturedLog log;
  app->WatchForChange(All(), rec.Callback());
  Start();

  clock.fake.Advance(5s);
  auto notes = rec.Wait(1);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].reason, "poll");
  EXPECT_EQ(notes[0].now, Response::Updated);

  // The 5-second sleep takes 11 seconds of wall time.
  ASSERT_TRUE(clock.fake.BlockUntil(1, 2s));
  // Run is asleep again, so it has already read its start time without the jump. Set earlier, the
  // jump would be in both readings and the pass would look like an ordinary one.
  Flip();
  const int evals = in->state->evaluations;
  clock.jump = 6s;
  // The timer fires after 5 seconds, but the wall time has moved by 5 + 6 = 11, above the limit of
  // 10. The pass is skipped although the flipped input would have been a change.
  clock.fake.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return log.Has("waking?\n"); })) << log.lines();
  // The next pass has now read its start time with the jump included. The advance that follows
  // therefore measures 5 seconds, and the pass polls.
  ASSERT_TRUE(clock.fake.BlockUntil(1, 2s));
  EXPECT_EQ(in->state->evaluations, evals);
  EXPECT_EQ(app->Current(), Response::Updated);

  // The next ordinary pass polls again.
  clock.fake.Advance(5s);
  notes = rec.Wait(2);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].reason, "poll");
  // The change missed by the skipped pass is not lost: it is announced by the next poll, as the
  // inputs still differ from the stored value.
  EXPECT_EQ(notes[1].now, Response::Paused);
}

}  // namespace appstate_test
}  // namespace
}  // namespace qorsa::daemon

#include "sync/app/eventsource.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "pkg/concurrent/executors.h"
#include "pkg/events/fswatch/fswatch.h"
#include "pkg/events/qnote/event.h"
#include "sync/errors/errors.h"
#include "sync/shared/shared.h"
#include "sync/sync.h"
#include "sync/synctest/synctest.h"

namespace qorsa::sync::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;  // real time a test waits for another task at most

// A file-system event as the daemon's watcher reports it.
fswatch::Event FileEvent(const std::string& path, fswatch::EventType type = fswatch::EventType::Path) {
  return fswatch::Event(0, relativepath::New(path), type);
}

// A push event of the PATH family; paths relative to the sync area unless they start with "!".
qnote::Event push(std::string from, std::string to = "", qnote::EventType type = qnote::TypeNewUpload,
                  qnote::EventFamily family = qnote::FamilyPath) {
  auto full = [](const std::string& p) { return p[0] == '!' ? p.substr(1) : "/u1/Qorsa/Sync" + p; };
  qnote::Event e;
  e.Family = family;
  e.Type_ = type;
  e.D.From = qnote::QnotePath(full(from));
  if (!to.empty()) e.D.To = qnote::QnotePath(full(to));
  return e;
}

std::vector<std::string> texts(const std::vector<Path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.String());
  return out;
}

// A loop served on executor, as the application serves its own.
std::shared_ptr<loop::Loop> servedOn(concurrent::Executor& executor) {
  auto l = std::make_shared<loop::Loop>();
  l->Serve(executor, {});
  return l;
}

std::int64_t nanos(concurrent::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Counts calls and lets a test wait for them.
class Calls {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  int Count() {
    std::lock_guard lock(mu_);
    return n_;
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLimit, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

class FakeLocal final : public LocalEventProvider {
 public:
  std::shared_ptr<LocalEventProvider> New(const localpath::LPath&) override { return nullptr; }
  void SetCallback(events::LocalCallback cb) override {
    std::lock_guard lock(mu_);
    cb_ = std::move(cb);
  }
  Error Start() override {
    starts.Add();
    return startErr;
  }
  void Stop() override {}
  void Emit(const events::LocalEvent& e) {
    events::LocalCallback cb;
    {
      std::lock_guard lock(mu_);
      cb = cb_;
    }
    ASSERT_TRUE(cb);
    cb(e);
  }

  Calls starts;
  Error startErr;

 private:
  std::mutex mu_;
  events::LocalCallback cb_;
};

// Each wait fails at once, returns at once without an error, or blocks until stopped.
class FakeRemote final : public RemoteEventProvider {
 public:
  enum class Mode { Fail, Succeed, Block };
  explicit FakeRemote(Mode m) : mode_(m) {}
  Error Wait(RemoteCallback cb) override { return WaitOrStop(std::move(cb), {}); }
  Error WaitOrStop(RemoteCallback cb, std::stop_token stop) override {
    {
      std::lock_guard lock(mu_);
      cb_ = std::move(cb);
    }
    waits.Add();
    switch (mode_) {
      case Mode::Fail: return errors::New("no push connection");
      case Mode::Succeed: return {};
      case Mode::Block: break;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    return errors::New("stopped");
  }
  RemoteCallback Callback() {
    std::lock_guard lock(mu_);
    return cb_;
  }

  Calls waits;

 private:
  Mode mode_;
  std::mutex mu_;
  RemoteCallback cb_;
};

class FakeShared final : public shared::SharedFolders {
 public:
  void Check() override {}
  void OnRemoteEvent(int type) override {
    std::lock_guard lock(mu_);
    types.push_back(type);
  }
  std::optional<shared::SharedFolder> HasSharedFolderParent(const relativepath::Path&) override { return {}; }
  std::optional<shared::SharedFolder> IsSharedFolder(const relativepath::Path&) override { return {}; }
  std::vector<int> Types() {
    std::lock_guard lock(mu_);
    return types;
  }

 private:
  std::mutex mu_;
  std::vector<int> types;
};

class EventStoreTest : public ::testing::Test {
 protected:
  concurrent::FakeClock clock_;
  EventStore store_{clock_};
};

TEST_F(EventStoreTest, EventsOfOneFolderComeOnceWhenTheSideHasBeenQuietForTheSettleTime) {
  EXPECT_FALSE(store_.SettlesAt(kSettle));
  store_.AddLocal(FileEvent("/a/1"));
  clock_.Advance(500ms);
  store_.AddLocal(FileEvent("/a/2"));
  clock_.Advance(500ms);
  store_.AddLocal(FileEvent("/a/3"));
  EventIndex last = nanos(clock_.Now());
  EXPECT_EQ(store_.Index(), last);
  // The application times its pass by this: the newest event, not the first, sets it.
  EXPECT_EQ(store_.SettlesAt(kSettle), clock_.Now() + kSettle);

  clock_.Advance(kSettle - 1ms);
  auto [early, earlyIndex] = store_.GetEvents(kSettle);
  EXPECT_TRUE(early.empty());
  EXPECT_EQ(earlyIndex, last);

  clock_.Advance(1ms);
  auto [paths, index] = store_.GetEvents(kSettle);
  EXPECT_EQ(texts(paths), (std::vector<std::string>{"/a"}));
  EXPECT_EQ(index, last);
  // What was handed out is gone; the index stays until a clear.
  EXPECT_TRUE(store_.GetEvents(kSettle).first.empty());
  EXPECT_EQ(store_.Index(), last);
  EXPECT_FALSE(store_.SettlesAt(kSettle));
}

TEST_F(EventStoreTest, ANewEventInAnotherFolderHoldsBackTheWholeSide) {
  store_.AddLocal(FileEvent("/a/1"));
  clock_.Advance(kSettle + 1s);
  store_.AddLocal(FileEvent("/b/1"));
  clock_.Advance(1s);
  EXPECT_TRUE(store_.GetEvents(kSettle).first.empty());
  clock_.Advance(1s);
  EXPECT_EQ(texts(store_.GetEvents(kSettle).first), (std::vector<std::string>{"/a", "/b"}));
}

TEST_F(EventStoreTest, EachLocalPathStoresItsFolder) {
  struct Case {
    std::string path, folder;
  } cases[] = {
      {"/top.txt", "/"},
      {"/", "/"},
      {"/a/b/c.txt", "/a/b"},
      {"/a/b", "/a"},
  };
  for (const auto& c : cases) {
    store_.AddLocal(FileEvent(c.path));
    auto [paths, _] = store_.GetEvents(0ns);
    EXPECT_EQ(texts(paths), (std::vector<std::string>{c.folder})) << c.path;
  }
}

TEST_F(EventStoreTest, ARemoteEventStoresTheFoldersOfItsPathsInTheSyncAreaInOrder) {
  struct Case {
    qnote::Event event;
    std::vector<std::string> folders;
  } cases[] = {
      {push("/a/x", "/b/y"), {"/a", "/b"}},
      {push("/top"), {"/"}},
      {push("!/u1/Qorsa/Photos/p.jpg", "/in/p.jpg"), {"/in"}},
      {push("!/u1/Qorsa/Photos/p.jpg"), {}},
  };
  for (auto& c : cases) {
    store_.AddRemote(c.event);
    auto [paths, _] = store_.GetEvents(0ns);
    EXPECT_EQ(texts(paths), c.folders) << c.event.String();
  }
  // An event whose paths all lie outside leaves the index alone.
  store_.Clear();
  store_.AddRemote(push("!/u1/Qorsa/Photos/p.jpg"));
  EXPECT_EQ(store_.Index(), 0);
}

TEST_F(EventStoreTest, FoldersAreHandedOutOnceInTheOrderFirstStored) {
  store_.AddRemote(push("/b/1", "/a/1"));
  store_.AddLocal(FileEvent("/a/2"));
  store_.AddRemote(push("/c/1", "/b/2"));
  EXPECT_EQ(texts(store_.GetEvents(0ns).first), (std::vector<std::string>{"/b", "/a", "/c"}));
}

TEST_F(EventStoreTest, AVanishedRootOrLostEventsSetTheErrorUntilAClearAndStoreNoPath) {
  store_.AddLocal(FileEvent("/", fswatch::EventType::RootDisappeared));
  const auto* blocking = syncerrors::IsBlockingError(store_.Error());
  ASSERT_NE(blocking, nullptr);
  EXPECT_EQ(blocking->Code(), ::qerror::RootDeleted);
  EXPECT_EQ(store_.Error().Message(), "the sync root has been deleted");
  EXPECT_EQ(store_.Index(), 0);
  clock_.Advance(kSettle);
  EXPECT_TRUE(store_.GetEvents(kSettle).first.empty());
  EXPECT_TRUE(store_.Error());

  store_.Clear();
  EXPECT_FALSE(store_.Error());

  EventStore remote(clock_);
  remote.AddRemote(push("!/u1/Qorsa/Sync", "", qnote::TypeMissed, qnote::FamilyMissed));
  EXPECT_TRUE(errors::Is(remote.Error(), sync::ErrMissingEvents()));
  store_.AddLocal(FileEvent("", fswatch::EventType::EventsMissing));
  EXPECT_TRUE(errors::Is(store_.Error(), sync::ErrMissingEvents()));
  EXPECT_EQ(store_.Index(), 0);
}

TEST_F(EventStoreTest, AClearDropsEventsAndTheIndex) {
  store_.AddLocal(FileEvent("/a/1"));
  store_.Clear();
  EXPECT_EQ(store_.Index(), 0);
  EXPECT_FALSE(store_.SettlesAt(kSettle));
  EXPECT_TRUE(store_.GetEvents(0ns).first.empty());
  // A folder dropped by the clear is stored again by its next event.
  store_.AddLocal(FileEvent("/a/2"));
  EXPECT_EQ(texts(store_.GetEvents(0ns).first), (std::vector<std::string>{"/a"}));
}

class EventSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override { setup(FakeRemote::Mode::Block); }

  void setup(FakeRemote::Mode mode) {
    es_.reset();
    remote_ = std::make_shared<FakeRemote>(mode);
    auto es = EventSources::Setup({.local = local_,
                                   .remote = remote_,
                                   .sharedFolders = shared_,
                                   .rt = {.env = nullptr, .clock = clockOf_, .executor = &executor_},
                                   .loop = loop_,
                                   .filter = filterOf({"/Excluded"}),
                                   .log = log_});
    ASSERT_TRUE(es) << es.error().Message();
    es_ = *es;
    ASSERT_TRUE(local_->starts.WaitFor(1));
    ASSERT_TRUE(remote_->waits.WaitFor(1));
  }

  static std::shared_ptr<pathfilter::Filter> filterOf(const std::vector<std::string>& excluded) {
    return pathfilter::New(trace::NewDiscardTracer(), relativepath::New("/.qorsaclouddownload"), nullptr,
                           pathfilter::SelectiveEntriesFromPaths(excluded));
  }
  std::vector<std::string> drain(const std::shared_ptr<sync::EventSource>& s) { return texts(s->GetEvents(0ns).first); }

  concurrent::FakeClock clock_;
  concurrent::Clock* clockOf_ = &clock_;  // what the sources are given
  concurrent::ThreadExecutor executor_{4};
  std::shared_ptr<loop::Loop> loop_ = servedOn(executor_);
  std::shared_ptr<FakeLocal> local_ = std::make_shared<FakeLocal>();
  std::shared_ptr<FakeRemote> remote_;
  std::shared_ptr<FakeShared> shared_ = std::make_shared<FakeShared>();
  std::shared_ptr<synctest::LineLog> log_ = std::make_shared<synctest::LineLog>();
  std::shared_ptr<EventSources> es_;
};

TEST_F(EventSourcesTest, LocalEventsPassTheFilterExceptNamesThatCannotBeSynced) {
  local_->Emit(FileEvent("/Excluded/a/x"));
  local_->Emit(FileEvent("/ok/x"));
  local_->Emit(FileEvent("/.qorsaclouddownload/part"));
  local_->Emit(FileEvent("/bad/name?"));
  EXPECT_EQ(drain(es_->Local()), (std::vector<std::string>{"/ok", "/bad"}));
  // A filter never hides a vanished root.
  local_->Emit(FileEvent("/", fswatch::EventType::RootDisappeared));
  EXPECT_NE(syncerrors::IsBlockingError(es_->Local()->Error()), nullptr);
}

TEST_F(EventSourcesTest, ARemoteEventIsKeptWhenEitherOfItsPathsIsInScope) {
  struct Case {
    qnote::Event event;
    std::vector<std::string> folders;
  } cases[] = {
      {push("/Excluded/a", "/in/a"), {"/Excluded", "/in"}},
      {push("/in/a", "/Excluded/a"), {"/in", "/Excluded"}},
      {push("/Excluded/a", "/Excluded/b"), {}},
      {push("/Excluded/a"), {}},
      {push("!/u1/Qorsa/Photos/a", "/Excluded/a"), {}},
      {push("!/u1/Qorsa/Photos/a", "/in/a"), {"/in"}},
      {push("!/u1/Qorsa/Photos/a"), {}},
  };
  for (auto& c : cases) {
    EXPECT_FALSE(es_->HandleRemote(c.event));
    EXPECT_EQ(drain(es_->Remote()), c.folders) << c.event.String();
  }
  EXPECT_TRUE(log_->Has("pf.event.remote => ignore:"));
}

TEST_F(EventSourcesTest, AcceptedRemoteEventsReachTheSharedFoldersAndOthersAreDropped) {
  RemoteCallback cb = remote_->Callback();
  ASSERT_TRUE(cb);
  EXPECT_FALSE(cb(push("/a/x", "", 39)));
  EXPECT_FALSE(cb(push("/Excluded/x", "", 40)));
  class Other final : public events::RemoteEvent {
   public:
    Error Load(std::string_view) override { return {}; }
    std::vector<qnotepath::QnotePath> Paths() const override { return {qnotepath::QnotePath("/u1/Qorsa/Sync/o/p")}; }
    std::string Save() const override { return {}; }
    std::string String() const override { return "other"; }
    events::EventType Type() const override { return events::EventType::Path; }
  } other;
  EXPECT_FALSE(cb(other));
  EXPECT_EQ(drain(es_->Remote()), (std::vector<std::string>{"/a"}));
  EXPECT_EQ(shared_->Types(), (std::vector<int>{39}));

  // The events-missing marker of a reconnect.
  EXPECT_FALSE(cb(push("!/u1/Qorsa/Sync", "", qnote::TypeMissed, qnote::FamilyMissed)));
  EXPECT_TRUE(errors::Is(es_->Remote()->Error(), sync::ErrMissingEvents()));
}

TEST_F(EventSourcesTest, ClosedSourcesDropEventsAndAStartForgetsWhatCameBefore) {
  local_->Emit(FileEvent("/a/x"));
  EXPECT_FALSE(es_->HandleRemote(push("/b/x")));
  es_->Close();
  local_->Emit(FileEvent("/c/x"));
  EXPECT_FALSE(es_->HandleRemote(push("/d/x")));
  EXPECT_EQ(drain(es_->Local()), (std::vector<std::string>{"/a"}));
  EXPECT_EQ(drain(es_->Remote()), (std::vector<std::string>{"/b"}));

  local_->Emit(FileEvent("/e/x"));
  es_->TriggerRootMissing();
  ASSERT_TRUE(es_->Local()->Error());
  es_->Start();
  EXPECT_FALSE(es_->Local()->Error());
  EXPECT_EQ(es_->Local()->Index(), 0);
  local_->Emit(FileEvent("/f/x"));
  EXPECT_EQ(drain(es_->Local()), (std::vector<std::string>{"/f"}));
  EXPECT_TRUE(log_->Has("stopping sync events"));
  EXPECT_TRUE(log_->Has("(re)starting sync events"));
}

TEST_F(EventSourcesTest, ANewFilterJudgesTheNextEvents) {
  es_->SetFilter(filterOf({"/ok"}));
  local_->Emit(FileEvent("/ok/x"));
  local_->Emit(FileEvent("/Excluded/x"));
  EXPECT_EQ(drain(es_->Local()), (std::vector<std::string>{"/Excluded"}));
}

// A realtime pass drains from another task while the providers go on delivering: an event that
// arrives during a drain is in that drain or a later one, never in two and never dropped, and
// the index the pass compares after its diff already counts an event handed over before.
TEST_F(EventSourcesTest, AnEventThatArrivesWhileAPassDrainsIsInThatPassOrALaterOne) {
  const EventIndex before = es_->Local()->GetEvents(0ns).second;
  clock_.Advance(1ms);
  local_->Emit(FileEvent("/late/x"));
  EXPECT_NE(es_->Local()->Index(), before);

  constexpr int kEach = 300;
  std::vector<std::string> wantLocal{"/late"}, wantRemote;
  for (int i = 0; i < kEach; ++i) {
    wantLocal.push_back("/l" + std::to_string(i));
    wantRemote.push_back("/r" + std::to_string(i));
  }
  std::atomic<bool> delivered{false};
  std::vector<std::string> gotLocal, gotRemote;
  std::thread pass([&] {
    for (bool last = false; !last;) {
      last = delivered.load();
      for (auto [source, got] : {std::pair{es_->Local(), &gotLocal}, std::pair{es_->Remote(), &gotRemote}}) {
        for (auto& p : drain(source)) got->push_back(std::move(p));
      }
    }
  });
  for (int i = 0; i < kEach; ++i) {
    local_->Emit(FileEvent(wantLocal[i + 1] + "/x"));
    EXPECT_FALSE(es_->HandleRemote(push(wantRemote[i] + "/x")));
  }
  delivered = true;
  pass.join();
  EXPECT_EQ(gotLocal, wantLocal);
  EXPECT_EQ(gotRemote, wantRemote);
}

// Events go into the store on the tasks that deliver them: several at once, beside drains and
// while the loop is busy with something else, lose none and keep each task's order; the loop
// only serves the drains.
TEST_F(EventSourcesTest, EventsHandedOverFromSeveralTasksAtOnceAreAllStoredInEachTasksOrder) {
  // The loop is held until every event has been handed over: no hand-over waits for it.
  auto release = concurrent::Chan<concurrent::Unit>::Make();
  ASSERT_TRUE(loop_->Post([release] { (void)release.Recv(); }));
  constexpr int kTasks = 4, kEach = 200;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_FALSE(es_->HandleRemote(push(fmt::format("/t{}/{:03}/x", t, i))));
        local_->Emit(FileEvent(fmt::format("/t{}/{:03}/x", t, i)));
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_FALSE(es_->HandleRemote(push("!/u1/Qorsa/Sync", "", qnote::TypeMissed, qnote::FamilyMissed)));
  // The error is there before the loop has run anything.
  EXPECT_TRUE(errors::Is(es_->Remote()->Error(), sync::ErrMissingEvents()));
  release.Close();

  for (const auto& got : {drain(es_->Remote()), drain(es_->Local())}) {
    ASSERT_EQ(got.size(), size_t(kTasks * kEach));
    std::vector<int> next(kTasks, 0);
    for (const auto& folder : got) {
      int t = folder[2] - '0';
      ASSERT_EQ(folder, fmt::format("/t{}/{:03}", t, next[t])) << "out of its task's order";
      ++next[t];
    }
  }
}

TEST_F(EventSourcesTest, AfterShutdownTheHandlersRefuseAndTheBlockedWaitEnds) {
  es_->Shutdown();
  es_->Join();
  local_->Emit(FileEvent("/a/x"));
  EXPECT_TRUE(drain(es_->Local()).empty());
  EXPECT_TRUE(log_->Has("Should i stop it????"));
  EXPECT_EQ(es_->HandleRemote(push("/a/x")).Message(), "Stopped");
  EXPECT_EQ(remote_->waits.Count(), 1);
}

TEST_F(EventSourcesTest, AFailingWaitIsRetriedEveryFiveSecondsOnTheClock) {
  setup(FakeRemote::Mode::Fail);
  ASSERT_TRUE(clock_.BlockUntil(1, kLimit));
  clock_.Advance(5s - 1ms);
  EXPECT_EQ(remote_->waits.Count(), 1);
  clock_.Advance(1ms);
  ASSERT_TRUE(remote_->waits.WaitFor(2));
  ASSERT_TRUE(clock_.BlockUntil(1, kLimit));
  EXPECT_TRUE(log_->Has("fs.remote.wait.err => no push connection"));
  // Destruction ends the sleeping task.
  es_.reset();
  EXPECT_EQ(remote_->waits.Count(), 2);
}

// The fake clock, but the task that arms the first timer of AfterFunc is held just after, until
// released.
class HoldingClock final : public concurrent::Clock {
 public:
  explicit HoldingClock(concurrent::FakeClock& c) : c_(c) {}
  concurrent::Time Now() override { return c_.Now(); }
  concurrent::Timer NewTimer(concurrent::Duration d) override { return c_.NewTimer(d); }
  concurrent::Ticker NewTicker(concurrent::Duration d) override { return c_.NewTicker(d); }
  concurrent::Timer AfterFunc(concurrent::Duration d, std::function<void()> fn) override {
    concurrent::Timer t = c_.AfterFunc(d, std::move(fn));
    if (!held_.exchange(true)) {
      armed.set_value();
      (void)go_.wait_for(std::chrono::seconds(30));
    }
    return t;
  }
  std::promise<void> armed, release;

 private:
  concurrent::FakeClock& c_;
  std::atomic<bool> held_{false};
  std::shared_future<void> go_ = release.get_future().share();
};

// A retry can fire, and the wait it posts fail, before the task that armed the retry is through
// with the sources: they end only after that task.
TEST_F(EventSourcesTest, TheSourcesEndOnlyAfterTheTaskWhoseRetryFiredEarly) {
  HoldingClock held(clock_);
  clockOf_ = &held;
  setup(FakeRemote::Mode::Fail);
  ASSERT_EQ(held.armed.get_future().wait_for(kLimit), std::future_status::ready);
  clock_.Advance(5s);
  ASSERT_TRUE(remote_->waits.WaitFor(2));
  std::atomic<bool> ended{false};
  std::thread end([&] {
    es_.reset();
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // an end that did not wait would be done by now
  EXPECT_FALSE(ended.load()) << "the sources ended while the first wait's task was still under way";
  held.release.set_value();
  end.join();
  EXPECT_TRUE(ended.load());
}

TEST_F(EventSourcesTest, AWaitThatEndsWithoutAnErrorEndsTheRemoteListening) {
  setup(FakeRemote::Mode::Succeed);
  es_->Join();
  EXPECT_EQ(clock_.Pending(), 0u);
  EXPECT_EQ(remote_->waits.Count(), 1);
}

// No task is held through the retry wait: each failed wait's task returns, and the retry posts
// the next one. A shutdown during the wait posts nothing more and lets Join return.
// A clock whose first AfterFunc runs a step of the test after it armed its timer and before it
// returns: what the caller does with the timer then comes after that step.
class ArmThenClock final : public concurrent::Clock {
 public:
  ArmThenClock(concurrent::FakeClock& fake, std::function<void()> step) : fake_(fake), step_(std::move(step)) {}
  concurrent::Time Now() override { return fake_.Now(); }
  concurrent::Timer NewTimer(concurrent::Duration d) override { return fake_.NewTimer(d); }
  concurrent::Ticker NewTicker(concurrent::Duration d) override { return fake_.NewTicker(d); }
  concurrent::Timer AfterFunc(concurrent::Duration d, std::function<void()> fn) override {
    concurrent::Timer t = fake_.AfterFunc(d, std::move(fn));
    if (auto step = std::exchange(step_, nullptr)) step();
    return t;
  }

 private:
  concurrent::FakeClock& fake_;
  std::function<void()> step_;
};

// Event sources over the remote whose tasks run on the manual executor.
Result<std::shared_ptr<EventSources>> onManualExecutor(std::shared_ptr<FakeRemote> remote, concurrent::Clock& clock,
                                                       concurrent::ManualExecutor& executor) {
  return EventSources::Setup({.local = std::make_shared<FakeLocal>(),
                              .remote = std::move(remote),
                              .rt = {.env = nullptr, .clock = &clock, .executor = &executor},
                              .loop = servedOn(executor),
                              .log = std::make_shared<synctest::LineLog>()});
}

// A wait task slow to note its retry: the retry fires, and the next wait fails and arms its own
// retry, before the first task notes its one. A shutdown still takes back the armed retry.
TEST(EventSourcesRetryTest, AShutdownTakesBackTheArmedRetryWhenTheTaskBeforeNotedItsOwnLate) {
  concurrent::FakeClock fake;
  concurrent::ManualExecutor executor;
  ArmThenClock clock(fake, [&] {
    fake.Advance(5s);
    executor.RunAll();
  });
  auto remote = std::make_shared<FakeRemote>(FakeRemote::Mode::Fail);
  auto es = onManualExecutor(remote, clock, executor);
  ASSERT_TRUE(es) << es.error().Message();
  executor.RunAll();
  ASSERT_EQ(remote->waits.Count(), 2);
  ASSERT_EQ(fake.Pending(), 1u) << "the second wait's retry is armed";
  (*es)->Shutdown();
  EXPECT_EQ(fake.Pending(), 0u) << "the shutdown left the armed retry";
  // Without the take-back, the retry's firing ends the listening, so Join returns either way.
  fake.Advance(5s);
  executor.RunAll();
  (*es)->Join();
  EXPECT_EQ(remote->waits.Count(), 2);
}

// A shutdown between the arming of a retry and its noting: the wait's task finds the sources shut
// and takes its retry back itself.
TEST(EventSourcesRetryTest, AWaitThatNotesItsRetryAfterAShutdownTakesItBack) {
  concurrent::FakeClock fake;
  concurrent::ManualExecutor executor;
  std::shared_ptr<EventSources> sources;
  ArmThenClock clock(fake, [&] { sources->Shutdown(); });
  auto remote = std::make_shared<FakeRemote>(FakeRemote::Mode::Fail);
  auto es = onManualExecutor(remote, clock, executor);
  ASSERT_TRUE(es) << es.error().Message();
  sources = *es;
  executor.RunAll();
  EXPECT_EQ(remote->waits.Count(), 1);
  EXPECT_EQ(fake.Pending(), 0u) << "the retry armed before the shutdown is still armed";
  // Without the take-back, only the retry's firing would end the listening.
  fake.Advance(5s);
  executor.RunAll();
  sources->Join();
  EXPECT_EQ(remote->waits.Count(), 1);
}

TEST(EventSourcesRetryTest, EachFailedWaitEndsItsTaskAndTheRetryPostsTheNext) {
  concurrent::FakeClock clock;
  concurrent::ManualExecutor executor;
  auto local = std::make_shared<FakeLocal>();
  auto remote = std::make_shared<FakeRemote>(FakeRemote::Mode::Fail);
  auto log = std::make_shared<synctest::LineLog>();
  auto es = EventSources::Setup({.local = local,
                                 .remote = remote,
                                 .rt = {.env = nullptr, .clock = &clock, .executor = &executor},
                                 .loop = servedOn(executor),
                                 .log = log});
  ASSERT_TRUE(es) << es.error().Message();
  ASSERT_EQ(executor.Pending(), 2u);
  // Both tasks return on this task: neither waits on the clock.
  EXPECT_EQ(executor.RunAll(), 2u);
  EXPECT_EQ(remote->waits.Count(), 1);
  EXPECT_EQ(clock.Pending(), 1u) << "the retry is armed";
  for (int wait = 2; wait <= 3; ++wait) {
    clock.Advance(5s - 1ms);
    EXPECT_EQ(executor.Pending(), 0u);
    clock.Advance(1ms);
    ASSERT_EQ(executor.Pending(), 1u);
    EXPECT_EQ(executor.RunAll(), 1u);
    EXPECT_EQ(remote->waits.Count(), wait);
  }
  (*es)->Shutdown();
  EXPECT_EQ(clock.Pending(), 0u) << "the shutdown took back the armed retry";
  clock.Advance(5s);
  EXPECT_EQ(executor.Pending(), 0u);
  (*es)->Join();
  EXPECT_EQ(remote->waits.Count(), 3);
}

TEST(EventSourcesSetupTest, ALocalProviderThatCannotStartIsLoggedAndMissingPartsAreRefused) {
  concurrent::FakeClock clock;
  concurrent::ThreadExecutor executor(2);
  auto local = std::make_shared<FakeLocal>();
  local->startErr = errors::New("watch limit reached");
  auto remote = std::make_shared<FakeRemote>(FakeRemote::Mode::Succeed);
  auto log = std::make_shared<synctest::LineLog>();
  runtime::Runtime rt{.env = nullptr, .clock = &clock, .executor = &executor};
  auto loop = servedOn(executor);
  {
    auto es = EventSources::Setup({.local = local, .remote = remote, .rt = rt, .loop = loop, .log = log});
    ASSERT_TRUE(es);
    (*es)->Shutdown();
    (*es)->Join();
  }
  EXPECT_TRUE(log->Has("Could not start localEventProvider watch limit reached"));

  EXPECT_FALSE(EventSources::Setup({.local = nullptr, .remote = remote, .rt = rt, .loop = loop, .log = log}));
  EXPECT_FALSE(EventSources::Setup({.local = local, .remote = remote, .rt = {.clock = &clock}, .loop = loop, .log = log}));
  EXPECT_FALSE(EventSources::Setup({.local = local, .remote = remote, .rt = rt, .log = log}));
  EXPECT_FALSE(EventSources::Setup({.local = local, .remote = remote, .rt = rt, .loop = loop}));
  executor.Stop();
  EXPECT_FALSE(EventSources::Setup({.local = local, .remote = remote, .rt = rt, .loop = loop, .log = log}));

  // Without event sources only the root-missing trigger says anything.
  Clear(nullptr);
  SetFilter(nullptr, nullptr);
  TriggerRootMissing(nullptr, log.get());
  EXPECT_TRUE(log->Has("sync.RootMissing but eventListener is inactive..."));
}

}  // namespace
}  // namespace qorsa::sync::app

#include "exe/qorsad/daemon/syncapp/events/syncevents.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "pkg/concurrent/executors.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "sync/app/eventsource.h"
#include "sync/synctest/synctest.h"

namespace qorsa::syncevents {
namespace {

using namespace std::chrono_literals;

// Bounds the waits, so that a missing subscriber or event fails the test instead of hanging it.
constexpr auto kLimit = 10s;

LPath path(const char* p) { return localpath::NewFromAbsolute(p); }

class FakeWatch final : public events::Watcher {
 public:
  explicit FakeWatch(LPath root) : root(std::move(root)) {}
  // Only counted, so that a watch stopped twice would show.
  void Stop() override { ++stops; }
  Error Watch(events::LocalCallback cb) override {
    callback = std::move(cb);
    return err;
  }
  LPath root;
  int stops = 0;
  Error err;
  events::LocalCallback callback;
};

class FakeWatcher final : public FileWatcher {
 public:
  std::shared_ptr<events::Watcher> NewWatch(const LPath& root) override {
    auto w = std::make_shared<FakeWatch>(root);
    // The error is fixed when the watch is made, so a test sets nextErr before calling Start.
    w->err = nextErr;
    watches.push_back(w);
    return w;
  }
  // Keeping the watches here lets a test inspect one after its provider has let go of it.
  std::vector<std::shared_ptr<FakeWatch>> watches;
  Error nextErr;
};

class LocalProviderTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeWatcher> watcher_ = std::make_shared<FakeWatcher>();
  std::shared_ptr<synctest::LineLog> log_ = std::make_shared<synctest::LineLog>();
};

TEST_F(LocalProviderTest, StartWatchesTheRootWithTheCallbackAndRestartsReplaceTheWatch) {
  auto fresh = NewLocalEventProvider(watcher_, log_);
  auto p = fresh->New(path("/home/u/Qorsa"));
  int calls = 0;
  p->SetCallback([&](const events::LocalEvent&) { ++calls; });
  ASSERT_FALSE(p->Start());
  ASSERT_EQ(watcher_->watches.size(), 1u);
  EXPECT_EQ(watcher_->watches[0]->root, path("/home/u/Qorsa"));
  EXPECT_TRUE(log_->Has("syncLocalEventProvider start @ /home/u/Qorsa"));
  fswatch::Event e(1, relativepath::New("/a"), fswatch::EventType::Path);
  watcher_->watches[0]->callback(e);
  EXPECT_EQ(calls, 1);

  ASSERT_FALSE(p->Start());
  // The provider drops a watch once it has stopped it, so the Stop below reaches only the second.
  EXPECT_EQ(watcher_->watches[0]->stops, 1);
  ASSERT_EQ(watcher_->watches.size(), 2u);
  p->Stop();
  EXPECT_EQ(watcher_->watches[1]->stops, 1);

  watcher_->nextErr = errors::New("inotify watch limit reached");
  EXPECT_EQ(p->Start().Message(), "inotify watch limit reached");
}

TEST_F(LocalProviderTest, NewStopsTheOldWatchOnlyForAnotherRoot) {
  struct Case {
    const char* to;
    int stops;
  } cases[] = {
      {"/home/u/Other", 1},
      {"/home/u/Qorsa", 0},
      {"/home/u/Qorsa/", 0},
  };
  for (const auto& c : cases) {
    auto p = NewLocalEventProvider(watcher_, log_)->New(path("/home/u/Qorsa"));
    int calls = 0;
    p->SetCallback([&](const events::LocalEvent&) { ++calls; });
    ASSERT_FALSE(p->Start());
    // The watcher is shared by all rows, so this row's watch is the last one made.
    auto old = watcher_->watches.back();
    // Root and Watching are declared on the concrete class, hence the cast.
    auto next = std::static_pointer_cast<SyncLocalEventProvider>(p->New(path(c.to)));
    // Checked while p is alive, because its destructor stops the watch it still holds in the two
    // same-root rows.
    EXPECT_EQ(old->stops, c.stops) << c.to;
    EXPECT_FALSE(next->Watching());
    EXPECT_EQ(next->Root(), path(c.to));
    // The callback goes with the provider.
    ASSERT_FALSE(next->Start());
    watcher_->watches.back()->callback(fswatch::Event(1, relativepath::New("/a"), fswatch::EventType::Path));
    EXPECT_EQ(calls, 1) << c.to;
  }
}

// A connection that delivers on tasks of its own, as the daemon's does.
class FakeConnection final : public PushConnection {
 public:
  ~FakeConnection() override {
    // Destroying a std::thread that is still joinable would end the process.
    for (auto& t : tasks_) t.join();
  }
  void AddSubscriber(Subscriber s) override {
    std::lock_guard lock(mu_);
    subs_.push_back(std::move(s));
    cv_.notify_all();
  }
  void RemoveSubscriber(int id) override {
    std::lock_guard lock(mu_);
    // Noted even when the id is absent, so that tests see each attempt.
    removed.push_back(id);
    for (auto it = subs_.begin(); it != subs_.end(); ++it) {
      if (it->Id == id) {
        subs_.erase(it);
        return;
      }
    }
  }
  // Hands the event to every accepting subscriber; how many took it.
  int Deliver(const qnote::Event& e) {
    // The lock is held for the whole round, so a callback that unsubscribes waits on its own
    // thread until the loop over subs_ is done. Run in place, it would block on mu_ for good.
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& s : subs_) {
      if (!s.Accept(e)) continue;
      ++n;
      tasks_.emplace_back([cb = s.Callback, e] { cb(e); });
    }
    return n;
  }
  bool WaitSubscribers(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is checked before the first wait, so a subscriber added earlier is not missed.
    return cv_.wait_for(lock, kLimit, [&] { return subs_.size() >= n; });
  }
  std::vector<int> Ids() {
    std::lock_guard lock(mu_);
    std::vector<int> out;
    for (const auto& s : subs_) out.push_back(s.Id);
    return out;
  }
  std::vector<int> removed;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Subscriber> subs_;
  std::vector<std::thread> tasks_;
};

qnote::Event event(qnote::EventFamily family, qnote::EventType type) {
  qnote::Event e;
  e.Family = family;
  e.Type_ = type;
  e.D.From = qnote::QnotePath("/u1/Qorsa/Sync/a");
  return e;
}

TEST(QNoteWrapperTest, AFailingCallbackEndsTheWaitUnsubscribedAndTheNextWaitUsesTheNextId) {
  auto conn = std::make_shared<FakeConnection>();
  auto w = NewQNoteWrapper(conn, trace::NewDiscardTracer());
  EXPECT_EQ(w->SubscriberID(), 0);

  std::atomic<int> seen{0};
  Error result;
  std::thread waiter([&] {
    result = w->Wait([&](const events::RemoteEvent&) -> Error {
      return ++seen == 2 ? errors::New("sync is restarting") : Error();
    });
  });
  ASSERT_TRUE(conn->WaitSubscribers(1));
  EXPECT_EQ(conn->Ids(), std::vector<int>{1});
  EXPECT_EQ(conn->Deliver(event(qnote::FamilyPath, qnote::TypeNewUpload)), 1);
  EXPECT_EQ(conn->Deliver(event(qnote::FamilyPath, qnote::TypeNewUpload)), 1);
  waiter.join();
  EXPECT_EQ(result.Message(), "sync is restarting");
  EXPECT_TRUE(conn->Ids().empty());
  EXPECT_EQ(conn->removed, std::vector<int>{1});

  std::stop_source stop;
  std::thread again([&] { result = w->WaitOrStop([](const events::RemoteEvent&) { return Error(); }, stop.get_token()); });
  ASSERT_TRUE(conn->WaitSubscribers(1));
  EXPECT_EQ(conn->Ids(), std::vector<int>{2});
  stop.request_stop();
  again.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(conn->Ids().empty());
}

TEST(QNoteWrapperTest, WithoutAConnectionTheWaitFailsAtOnceWithNotExist) {
  auto log = std::make_shared<synctest::LineLog>();
  auto w = NewQNoteWrapper(nullptr, log);
  Error err = w->Wait([](const events::RemoteEvent&) { return Error(); });
  EXPECT_TRUE(errors::Is(err, errors::ErrNotExist()));
  EXPECT_TRUE(log->Has("qnote was nil"));
  EXPECT_EQ(w->SubscriberID(), 1);
}

TEST(QNoteWrapperTest, SyncTakesPathEventsTheMissedEventsMarkerAndShareEvents) {
  struct Case {
    qnote::EventFamily family;
    qnote::EventType type;
    bool accepted;
  } cases[] = {
      {qnote::FamilyPath, qnote::TypeNewUpload, true},
      {qnote::FamilyPath, 6, true},
      {qnote::FamilyMissed, qnote::TypeMissed, true},
      {qnote::FamilyMissed, 43, false},
      {qnote::FamilyMeta, qnote::TypeMissed, false},
      {qnote::FamilyMeta, 43, false},
      {qnote::FamilyMeta, 33, true},
      {qnote::FamilyMissed, 42, true},
      {qnote::FamilyMeta, 32, false},
      {qnote::FamilyMeta, 43, false},
      {qnote::FamilyPhotos, 1, false},
  };
  // TypeMissed passes under FamilyMissed but not under FamilyMeta, so the marker needs both family
  // and type. Types 33 and 42 pass under families that do not pass by themselves, which leaves the
  // share-event test to accept them; 43 is refused under both.
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptsForSync(event(c.family, c.type)), c.accepted)
        << "family " << int(c.family) << " type " << int(c.type);
  }
}

// A notifier that reports only what the test sends.
class QuietNotifier final : public fswatch::Notifier {
 public:
  Error Add(const LPath&) override { return {}; }
  Error Remove(const LPath&) override { return {}; }
  concurrent::Chan<fswatch::NotifierEvent> Events() override { return events; }
  concurrent::Chan<Error> Errors() override { return errs; }
  void Close() override {
    // A second Close does nothing, so the channels are closed just once.
    std::call_once(once, [&] {
      events.Close();
      errs.Close();
    });
  }
  concurrent::Chan<fswatch::NotifierEvent> events = concurrent::Chan<fswatch::NotifierEvent>::Make();
  concurrent::Chan<Error> errs = concurrent::Chan<Error>::Make();
  std::once_flag once;
};

TEST(LocalProviderWiringTest, AFileChangeUnderTheRootReachesTheSyncApplicationsLocalStore) {
  // The runtime outlives the watcher, whose event task may be delivering into the sources.
  concurrent::FakeClock clock;
  concurrent::ThreadExecutor executor(2);
  memenv::MemEnv env;
  ASSERT_FALSE(fsenv::MakeDirAll(env, path("/home/u/Qorsa/docs"), 0700));
  auto notifier = std::make_unique<QuietNotifier>();
  auto events = notifier->events;
  auto fsw = std::make_shared<fswatch::FSWatch>(trace::NewDiscardTracer(), env, std::move(notifier));
  auto local = NewLocalEventProvider(WatcherOf(fsw), trace::NewDiscardTracer())->New(path("/home/u/Qorsa"));
  auto remote = NewQNoteWrapper(nullptr, trace::NewDiscardTracer());
  auto loop = std::make_shared<loop::Loop>();
  loop->Serve(executor, {});
  auto es = sync::app::EventSources::Setup({.local = local,
                                            .remote = remote,
                                            .rt = {.clock = &clock, .executor = &executor},
                                            .loop = loop,
                                            .log = trace::NewDiscardTracer()});
  ASSERT_TRUE(es);
  auto store = (*es)->Local();

  std::vector<relativepath::Path> got;
  for (auto until = std::chrono::steady_clock::now() + kLimit; got.empty() && std::chrono::steady_clock::now() < until;) {
    // Until the watch is registered the watcher finds no root for the event and drops it.
    events.Send({.path = path("/home/u/Qorsa/docs/a.txt"), .kinds = fswatch::Write, .text = "WRITE"});
    got = store->GetEvents(0ns).first;
    if (got.empty()) std::this_thread::yield();
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().String(), "/docs");
  (*es)->Shutdown();
  (*es)->Join();
  local->Stop();
}

}  // namespace
}  // namespace qorsa::syncevents

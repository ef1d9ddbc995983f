/*
 * Drives FSWatch with hand-made notifier events over a real temporary folder tree. A test changes
 * the tree, pushes an event into the fake notifier's channel, and the event thread handles it
 * against the file system; the callback puts what it was given into seen, where the test reads it
 * back. Push returns only after its event has been handled, which lets tests check results without
 * sleeping. Trace lines are collected by the fixture's tracer, and tests that need the general log
 * capture it themselves.
 */
#include "pkg/events/fswatch/fswatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <stdexcept>

#include "pkg/log/capturedlog.h"
#include "pkg/path/files/files.h"

namespace qorsa::fswatch {
namespace {
namespace fswatch_test {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A notifier the test drives by hand.
class FakeNotifier : public Notifier {
 public:
  // Refuses a single chosen folder, with the error number inside a path error as a real failure
  // would carry it. A refused folder is not recorded in added.
  Error Add(const LPath& dir) override {
    std::lock_guard lock(mu);
    if (dir.String() == failAt) return errors::PathError("inotify_add_watch", dir.String(), failCode);
    added.push_back(dir.String());
    return {};
  }
  Error Remove(const LPath& path) override {
    std::lock_guard lock(mu);
    removed.push_back(path.String());
    return {};
  }
  concurrent::Chan<NotifierEvent> Events() override { return events; }
  concurrent::Chan<Error> Errors() override { return errs; }
  void Close() override {
    // Closing happens once, however often Close is called.
    std::call_once(once, [&] {
      events.Close();
      errs.Close();
    });
  }

  // Guards the two lists, which the event thread and the test's thread both reach.
  std::mutex mu;
  std::string failAt;
  int failCode = ENOSPC;
  std::vector<std::string> added, removed;
  // Made without a capacity, because Push counts on a send returning only when the event thread
  // takes the event.
  concurrent::Chan<NotifierEvent> events = concurrent::Chan<NotifierEvent>::Make();
  concurrent::Chan<Error> errs = concurrent::Chan<Error>::Make();
  std::once_flag once;
};

// Keeps each trace line for later search. Error lines get an "E " in front, so that Has can tell
// an error from an ordinary line with the same text.
class Lines : public trace::Tracer {
 public:
  void ErrorLine(std::string line) override { Line("E " + line); }
  void Line(std::string line) override {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  bool Has(std::string_view part) {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

struct Seen {
  int64_t id;
  std::string text;  // "Path /a"
};

class FSWatchTest : public ::testing::Test {
 protected:
  FSWatchTest() {
    char tmpl[] = "/tmp/fswatch.XXXXXX";
    // mkdtemp writes the final name into its argument, so the template has to be a writable array.
    dir = localpath::NewFromAbsolute(mkdtemp(tmpl));
    // The watched root lies one level below the temporary folder, which leaves room beside it for
    // paths that belong to no watch.
    root = dir.Join("root");
    std::filesystem::create_directories(root.Join("x/y").String());
    auto n = std::make_unique<FakeNotifier>();
    // Ownership passes to FSWatch in the next step; this pointer is good until fsw is reset.
    notifier = n.get();
    fsw = std::make_unique<FSWatch>(tracer, fsenv::Default(), std::move(n));
  }
  ~FSWatchTest() override {
    // The threads have to end first. seen is declared after fsw and would otherwise be destroyed
    // before it, while a callback might still send to it.
    fsw.reset();
    std::filesystem::remove_all(dir.String());
  }

  std::shared_ptr<RootWatch> Watched(const LPath& r) {
    auto w = fsw->NewWatch(r);
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the
    // registration succeeded.
    EXPECT_FALSE(w->Watch([this](const events::LocalEvent& e) {
      const auto& ev = dynamic_cast<const Event&>(e);
      seen.Send(Seen{ev.Id, ev.String()});
    }));
    return w;
  }

  // Hands one notifier event to the event task and waits until it has been handled.
  void Push(const LPath& p, uint32_t kinds) {
    notifier->events.Send(NotifierEvent{p, kinds, "\"" + p.String() + "\""});
    // No root contains this path, so it leaves a trace line and reaches no callback. The event
    // thread takes it only after finishing with p.
    notifier->events.Send(NotifierEvent{dir.Join("barrier"), Write, ""});  // handled after p
  }

  // Empties the channel without waiting, so it sees just what has been delivered by now; call it
  // after Push.
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    while (auto s = seen.TryRecv()) out.push_back(s->first.text);
    return out;
  }

  LPath dir, root;
  std::shared_ptr<Lines> tracer = std::make_shared<Lines>();
  FakeNotifier* notifier;
  std::unique_ptr<FSWatch> fsw;
  // The room for 1000 entries lets callbacks finish while the test is not reading. Without it, the
  // send in the callback would hold up the event thread and Push with it.
  concurrent::Chan<Seen> seen = concurrent::Chan<Seen>::Make(1000);
};

TEST(FSWatchEvent, KindsTextAndJSON) {
  struct Case {
    EventType type;
    events::EventType generic;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{EventType::InvalidEvent, events::EventType::Other, "InvalidEvent"},
                                         {EventType::Path, events::EventType::Path, "Path"},
                                         {EventType::RootDisappeared, events::EventType::RootMissing, "RootDisappeared"},
                                         {EventType::EventsMissing, events::EventType::EventsMissing, "EventsMissing"},
                                         {EventType::WatchFailure, events::EventType::Other, "WatchFailure"},
                                         {static_cast<EventType>(9), events::EventType::Other, ""}}) {
    // The last case, 9, is no enumerator: its name is empty, so the text becomes " /a/b" with the
    // leading space.
    Event e(7, relativepath::New("a", "b"), c.type);
    EXPECT_EQ(e.Type(), c.generic) << c.name;
    EXPECT_EQ(ToString(c.type), c.name);
    EXPECT_EQ(e.String(), c.name + " /a/b");
  }
  Event e(42, relativepath::New("dir", "f.txt"), EventType::Path);
  // The keys come out in alphabetical order, not in the order Save lists them.
  EXPECT_EQ(e.Save(), R"({"EventPath":"/dir/f.txt","EventType":1,"Id":42})");
  Event back;
  ASSERT_FALSE(back.Load(e.Save()));
  EXPECT_EQ(back.Id, 42);
  EXPECT_EQ(back.EventPath.String(), "/dir/f.txt");
  EXPECT_EQ(back.Kind(), EventType::Path);
  // Each text fails at a different check: not JSON, not an object, Id not an integer, type above
  // 255, and a path that is no string.
  for (const char* bad : {"", "[]", R"({"Id":"x"})", R"({"EventType":300})", R"({"EventPath":5})"}) {
    Event keep(1, relativepath::Root(), EventType::Path);
    EXPECT_TRUE(keep.Load(bad)) << bad;
    EXPECT_EQ(keep.Id, 1) << bad;  // unchanged on failure
  }
}

TEST_F(FSWatchTest, RegistrationWatchesEveryFolder) {
  { std::ofstream(root.Join("x/file").String()) << "f"; }
  auto w = Watched(root);
  // x/file is missing from the set because only folders get a notifier watch.
  EXPECT_THAT(w->Paths(), ElementsAre(root, root.Join("x"), root.Join("x/y")));
  EXPECT_TRUE(tracer->Has("fswatch.add (" + root.String() + ") and 2 subdirs to watch"));

  // A valid Watcher that is not a RootWatch, so the cast in FSWatch::Watch gives null.
  class Other : public events::Watcher {
    void Stop() override {}
    Error Watch(events::LocalCallback) override { return {}; }
  } other;
  EXPECT_EQ(fsw->Watch(other).Message(), "events.Watcher is not a *Watch");
}

TEST_F(FSWatchTest, TheWatchLimitFailsTheRegistration) {
  // The fake's default code is ENOSPC. That is no permission error, so it ends the walk even for a
  // folder below the root.
  notifier->failAt = root.Join("x/y").String();
  auto w = fsw->NewWatch(root);
  Error err = w->Watch([](const events::LocalEvent&) {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsWatchLimit(err));
  EXPECT_THAT(err.Message(), HasSubstr("fswatch.watch.add.subdir " + root.Join("x/y").String() + ": "));
  EXPECT_TRUE(tracer->Has("E fswatch.add.err "));
  EXPECT_FALSE(IsWatchLimit(errors::Errno(EACCES)));
}

// A folder that may not be read (inotify refuses it as it refuses one of mode 000) leaves the
// rest watched; its own event sends the sync to read it, which reports it as a scan does.
TEST_F(FSWatchTest, AFolderThatMayNotBeReadIsLeftOutAndToldAsAnEvent) {
  std::filesystem::create_directories(root.Join("z").String());
  notifier->failAt = root.Join("x").String();
  notifier->failCode = EACCES;
  auto w = Watched(root);
  // x/y is absent too, although the notifier would have accepted it: whatever lies below a refused
  // folder is left out.
  EXPECT_THAT(w->Paths(), ElementsAre(root, root.Join("z")));
  EXPECT_THAT(Texts(), ElementsAre("Path /x"));
  EXPECT_TRUE(tracer->Has("E fswatch.add.unreadable " + root.Join("x").String()));

  // The root itself is no folder below it: that still fails the watch.
  notifier->failAt = root.String();
  Error err = fsw->NewWatch(root)->Watch([](const events::LocalEvent&) {});
  EXPECT_TRUE(files::IsPermissionDeniedError(err)) << err.Message();
}

TEST_F(FSWatchTest, ACreatedTreeIsWalkedAndReported) {
  auto w = Watched(root);
  std::filesystem::create_directories(root.Join("a/b/c").String());
  { std::ofstream(root.Join("a/early.txt").String()) << "x"; }
  // Only the top folder is announced, as when a tree is filled before its watch exists; the rest
  // has to be found by the walk.
  Push(root.Join("a"), Create);
  // The first four come from the walk, parents before children and names in order. The last is the
  // event for the folder itself, sent after the walk.
  EXPECT_THAT(Texts(), ElementsAre("Path /a", "Path /a/b", "Path /a/b/c", "Path /a/early.txt", "Path /a"));
  auto paths = w->Paths();
  EXPECT_TRUE(paths.contains(root.Join("a/b/c")));
  std::lock_guard lock(notifier->mu);
  // One Add comes from the walk and one from the step after it.
  EXPECT_EQ(std::count(notifier->added.begin(), notifier->added.end(), root.Join("a").String()), 2);
}

TEST_F(FSWatchTest, RemovalsRenamesAndTheRootItself) {
  auto w = Watched(root);
  Push(root, Chmod);
  Push(root.Join("x/y"), Remove);
  Push(root.Join("x"), Rename);
  Push(root, Remove);
  EXPECT_THAT(Texts(), ElementsAre("Path /", "Path /x/y", "Path /x", "RootDisappeared /"));
  // x/y and x were dropped by their own events. The root's removal returns before the folder set
  // is touched, so the root is still listed.
  EXPECT_THAT(w->Paths(), ElementsAre(root));
  EXPECT_TRUE(tracer->Has("fswatch.rem subdir " + root.Join("x/y").String()));
}

TEST_F(FSWatchTest, IdsGrowAndStrayOrInvalidEventsAreNotDelivered) {
  auto w = Watched(root);
  Push(localpath::NewFromAbsolute("/somewhere/else"), Create);
  EXPECT_TRUE(tracer->Has("E UNABLE TO FIND WATCH FOR /somewhere/else \"/somewhere/else\""));
  Push(root.Join("f"), 0);
  EXPECT_TRUE(tracer->Has("E ignoring invalid event: InvalidEvent /f "));
  Push(root.Join("f"), Write);
  Push(root.Join("g"), Write);
  // The two initialisers run from left to right, so a is the earlier event.
  auto a = seen.Recv(), b = seen.Recv();
  ASSERT_TRUE(a && b);
  EXPECT_GT(a->id, 0);
  EXPECT_GT(b->id, a->id);
}

TEST_F(FSWatchTest, AThrowingCallbackIsLoggedAndDeliveryGoesOn) {
  log::CapturedLog logged;
  auto w = fsw->NewWatch(root);
  int calls = 0;
  ASSERT_FALSE(w->Watch([&](const events::LocalEvent& e) {
    // The first call fails inside the callback; the second shows that the event thread survived
    // it.
    if (++calls == 1) throw std::runtime_error("boom");
    seen.Send(Seen{0, e.String()});
  }));
  Push(root.Join("one"), Write);
  Push(root.Join("two"), Write);
  EXPECT_THAT(Texts(), ElementsAre("Path /two"));
  EXPECT_TRUE(logged.Has("fswatch: recovered from panic: boom => "));
  EXPECT_TRUE(logged.Has("fswatch: w=&fswatch.Watch{root:" + root.String()));
}

TEST_F(FSWatchTest, NotifierErrorsAndTriggersGiveEveryWatchEventsMissing) {
  auto first = Watched(root);
  // This is the folder x of the first watch, but registered as a root of its own, so a trigger
  // reaches both.
  auto second = Watched(dir.Join("root/x"));  // registered under its own root
  fsw->TriggerMissingEvents();
  auto s = Texts();
  EXPECT_EQ(std::count(s.begin(), s.end(), "EventsMissing "), 2);

  notifier->errs.Send(errors::New("queue overflow"));
  auto a = seen.Recv(), b = seen.Recv();
  ASSERT_TRUE(a && b);
  // EventsMissing skips dispatch and takes no sequence number.
  EXPECT_EQ(a->id, 0);
  EXPECT_EQ(b->id, 0);
  EXPECT_EQ(a->text, "EventsMissing ");
  EXPECT_TRUE(tracer->Has("E fswatch.err queue overflow"));
}

TEST_F(FSWatchTest, TwoWatchesOfOneRootTheLastOneWins) {
  log::CapturedLog logged;
  auto older = Watched(root);
  // Made after the first registration, so only the newer watch has this folder in its set. Its
  // removal below shows whose folders unwatch goes through.
  std::filesystem::create_directory(root.Join("later").String());
  auto newer = fsw->NewWatch(root);
  ASSERT_FALSE(newer->Watch([this](const events::LocalEvent& e) { seen.Send(Seen{0, "newer " + e.String()}); }));
  Push(root.Join("f"), Write);
  EXPECT_THAT(Texts(), ElementsAre("newer Path /f"));
  older->Stop();
  EXPECT_TRUE(logged.Has("fsw: unwatch  " + root.String()));
  {
    std::lock_guard lock(notifier->mu);
    EXPECT_THAT(notifier->removed, ::testing::Contains(root.Join("later").String()));  // the stored watch's folders
  }
  Push(root.Join("g"), Write);
  EXPECT_THAT(Texts(), ElementsAre("newer Path /g"));  // the registration stays
  auto never = fsw->NewWatch(dir.Join("never"));
  never->Stop();
  EXPECT_TRUE(logged.Has("fsw: unwatch no watch :( =>  " + dir.Join("never").String()));
}

TEST_F(FSWatchTest, StopReturnsOnlyOnceARunningCallbackHasReturned) {
  auto w = fsw->NewWatch(root);
  auto entered = concurrent::Chan<int>::Make(1);
  auto release = concurrent::Chan<int>::Make(1);
  std::atomic<bool> returned = false;
  ASSERT_FALSE(w->Watch([&](const events::LocalEvent&) {
    (void)entered.TrySend(1);
    (void)release.Recv();
    returned = true;
  }));
  notifier->events.Send(NotifierEvent{root.Join("a"), Write, ""});
  ASSERT_TRUE(entered.Recv());
  // Stop runs on another thread, since the callback stays blocked until this one sends to release.
  auto stopped = std::async(std::launch::async, [&] { w->Stop(); });
  // The timeout is the expected result: Stop is still waiting for the callback.
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(returned);
  release.Send(1);
  stopped.get();
  EXPECT_TRUE(returned);
  // Nothing reaches a stopped watch's callback.
  notifier->events.Send(NotifierEvent{root.Join("b"), Write, ""});
  // This send returns only when the event thread is done with b, so a callback for b would have
  // left an entry in entered.
  notifier->events.Send(NotifierEvent{root.Join("c"), Write, ""});
  EXPECT_FALSE(entered.TryRecv());
}

TEST_F(FSWatchTest, ACallbackThatStopsItsWatchDoesNotWaitForItselfNorForAnotherStopper) {
  // One callback runs on the event task, one on the test's thread through a trigger; each stops
  // the watch while the other still runs.
  auto w = fsw->NewWatch(root);
  // Holds each callback until the other has started too, so both threads count as delivering when
  // they call Stop.
  std::latch both(2);
  std::atomic<int> stops = 0;
  ASSERT_FALSE(w->Watch([&](const events::LocalEvent&) {
    both.arrive_and_wait();
    w->Stop();
    ++stops;
  }));
  auto event = std::async(std::launch::async, [&] { notifier->events.Send(NotifierEvent{root.Join("a"), Write, ""}); });
  fsw->TriggerMissingEvents();
  event.get();
  notifier->events.Send(NotifierEvent{dir.Join("barrier"), Write, ""});  // the event task is done with "a"
  EXPECT_EQ(stops, 2);
  // The watch is still in the map and is reached, but its callback has been cleared and the count
  // stays at 2.
  fsw->TriggerMissingEvents();
  EXPECT_EQ(stops, 2);
}

}  // namespace fswatch_test
}  // namespace
}  // namespace qorsa::fswatch

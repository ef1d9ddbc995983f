/*
 * Exercises the busy-path registry against a real temporary directory and a fake clock. Each test
 * gets its own root and registry, changes marks or the directory itself, waits for the worker
 * tasks to go idle, and then compares what the listeners and subscribers recorded. The recorders
 * lock a mutex because they are called from other threads than the test's. Periodic root checks
 * happen when a test advances the clock, so missing and returning roots can be tested without
 * waiting in real time.
 */
#include "pkg/report/workingtree/workingtree.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>
#include <utility>
#include <fstream>

#include "pkg/log/capturedlog.h"

namespace qorsa::workingtree {
namespace {
namespace workingtree_test {

using namespace std::chrono_literals;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Comparable and printable, so that a failed matcher shows for example "/tmp/x/root/a=1" instead
// of raw bytes.
struct Change {
  std::string path;
  bool busy;
  friend bool operator==(const Change&, const Change&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Change& c) { return os << c.path << "=" << c.busy; }
};

// Records calls that arrive on the pool's workers. The fixture's registry has the default two of
// them, so calls can arrive in either order and tests compare the result as an unordered set.
class Listener : public WorkingTreeListener {
 public:
  void OnFileStatusChange(const LPath& path, bool busy) override {
    std::lock_guard lock(mu_);
    changes_.push_back({path.String(), busy});
  }
  // Hands over the record and leaves it empty, so each call returns just the changes since the
  // previous one. Call WaitIdle first, or changes still queued will show up in a later Take.
  std::vector<Change> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(changes_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Change> changes_;
};

// Keeps error lines and plain lines in one list, in order of arrival.
class Lines : public trace::Tracer {
 public:
  void ErrorLine(std::string line) override { Line(std::move(line)); }
  void Line(std::string line) override {
    std::lock_guard lock(mu_);
    lines.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines;
};

class WorkingTreeTest : public ::testing::Test {
 protected:
  WorkingTreeTest() {
    char tmpl[] = "/tmp/workingtree.XXXXXX";
    // mkdtemp fills in the template in place. The root is a subdirectory of the result, so a test
    // can delete and recreate the root, or use a sibling such as "../other", and still stay inside
    // the directory that the destructor removes.
    dir = mkdtemp(tmpl);
    root = localpath::NewFromAbsolute(dir).Join("root");
    std::filesystem::create_directory(root.String());
    ww = NewWorkWatcher(tracer, fsenv::Default(), clock);
  }
  ~WorkingTreeTest() override {
    // The registry goes before the directory, so that its loop is not checking the root while the
    // files are being deleted.
    ww.reset();
    std::filesystem::remove_all(dir);
  }

  LPath P(std::string_view rel) const { return root.Join(rel); }
  // An empty rel gives the root itself, so expected changes can name the root as S("").
  std::string S(std::string_view rel) const { return rel.empty() ? root.String() : P(rel).String(); }

  // Each call takes one more holder of the root's tree and adds the shared listener to it.
  std::shared_ptr<WorkingTree> Tree() {
    auto t = ww->New(root);
    t->AddListener(listener);
    return t;
  }

  // Lets the root-check loop run one full check.
  void FullCheck() {
    // The clock may be advanced once the loop is waiting on it; an earlier advance could pass
    // unnoticed and no check would run. The second wait returns when the loop has finished its
    // check and is waiting again, and WaitIdle then lets the notifications from that check finish.
    clock.BlockUntil(1);
    clock.Advance(5s);
    clock.BlockUntil(1);
    ww->WaitIdle();
  }

  std::string dir;
  LPath root;
  concurrent::FakeClock clock;
  std::shared_ptr<Lines> tracer = std::make_shared<Lines>();
  std::shared_ptr<WorkWatcherImpl> ww;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
};

TEST_F(WorkingTreeTest, AddAndRemoveTellListenersAndSubscribers) {
  std::vector<std::pair<std::string, bool>> updates;
  std::mutex mu;
  ww->Subscribe([&](const LPath& r, bool working) {
    std::lock_guard lock(mu);
    updates.emplace_back(r.String(), working);
  });
  auto t = Tree();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE around a call means that it
  // succeeded.
  ASSERT_FALSE(t->Add(P("a/b")));
  ww->WaitIdle();
  // Marking a/b makes its ancestors busy as well: one Add gives three listener calls, for a/b, a
  // and the root.
  EXPECT_THAT(listener->Take(), UnorderedElementsAre(Change{S("a"), true}, Change{S("a/b"), true}, Change{S(""), true}));
  EXPECT_TRUE(ww->IsTreeWorking(root));
  EXPECT_TRUE(ww->IsWorking());
  EXPECT_THAT(ww->WorkingRoots(), ::testing::ElementsAre(root.String()));

  ASSERT_FALSE(t->Remove(P("a/b")));
  ww->WaitIdle();
  EXPECT_THAT(listener->Take(),
              UnorderedElementsAre(Change{S("a/b"), false}, Change{S("a"), false}, Change{S(""), false}));
  EXPECT_FALSE(ww->IsWorking());
  std::lock_guard lock(mu);
  // Subscribers hear about the root as a whole: one update when it starts working and one when it
  // stops, against six listener calls.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0], std::make_pair(root.String(), true));
  EXPECT_EQ(updates[1], std::make_pair(root.String(), false));

  std::vector<std::string> traced = tracer->lines;
  // The trace has one line per Add or Remove with the path that was passed, and none for the
  // ancestors.
  EXPECT_THAT(traced, ::testing::ElementsAre("workingTree.add." + S("a/b") + "\n", "workingTree.remove." + S("a/b") + "\n"));
  // The subscriber refers to locals of this test, so the registry has to end while they still
  // exist.
  ww.reset();
}

TEST_F(WorkingTreeTest, MarksAreCounted) {
  // One call on the tree. An empty path stands for the root, and errors are compared by message.
  struct Step {
    bool add;
    std::string path;
    Error want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> busyAfter;  // ActivePaths below the root
  };
  const Error none;
  // A path stays active while it has holders or a busy descendant. After adding a and a/b and
  // removing a, a has no holders but stays for a/b; removing a/b then clears both. Removing a when
  // just a/b was added is no error, because a is there as an ancestor.
  const std::vector<Case> cases = {
      {"added twice, removed once: still busy",
       {{true, "a", none}, {true, "a", none}, {false, "a", none}},
       {"a"}},
      {"added twice, removed twice: idle", {{true, "a", none}, {true, "a", none}, {false, "a", none}, {false, "a", none}}, {}},
      {"an ancestor with a busy child stays", {{true, "a", none}, {true, "a/b", none}, {false, "a", none}}, {"a", "a/b"}},
      {"the last child takes its idle ancestors with it",
       {{true, "a", none}, {true, "a/b", none}, {false, "a", none}, {false, "a/b", none}},
       {}},
      {"removing an ancestor that was never added changes nothing", {{true, "a/b", none}, {false, "a", none}}, {"a", "a/b"}},
      {"the root itself makes no node", {{true, "", none}, {false, "", none}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = ww->New(root);
    for (const auto& s : c.steps) {
      Error err = s.add ? t->Add(s.path.empty() ? root : P(s.path)) : t->Remove(s.path.empty() ? root : P(s.path));
      EXPECT_EQ(err.Message(), s.want.Message());
    }
    // ActivePaths lists the root even when nothing is busy, so an idle tree gives one entry, not
    // none.
    std::vector<std::string> want{root.String()};
    for (const auto& b : c.busyAfter) want.push_back(S(b));
    std::vector<std::string> got;
    for (const auto& p : t->ActivePaths()) got.push_back(p.String());
    EXPECT_THAT(got, UnorderedElementsAreArray(want));
    EXPECT_EQ(t->IsWorking(), !c.busyAfter.empty());
    t->Pause();  // empties it for the next case
    t->Resume();
    // Gives back the holder taken by New above. It is the last one, so the next case starts with a
    // new tree.
    ww->Remove(t);
  }
}

// Covers two different failures: a path outside the root, which is also logged, and a path inside
// the root that is not busy. Neither leaves a mark behind.
TEST_F(WorkingTreeTest, Errors) {
  log::CapturedLog logged;
  auto t = Tree();
  Error outside = t->Remove(localpath::NewFromAbsolute("/elsewhere/x"));
  EXPECT_EQ(outside.Message(), "path is not in tree");
  EXPECT_TRUE(logged.Has("workingTree.remove.err: "));
  EXPECT_EQ(t->Add(localpath::NewFromAbsolute("/elsewhere/x")).Message(), "path is not in tree");
  EXPECT_TRUE(logged.Has("workingTree.add.err: "));
  EXPECT_EQ(t->Remove(P("not/there")).Message(), "path could not be removed from tree: it is not working");
  EXPECT_FALSE(t->IsWorking());
}

TEST_F(WorkingTreeTest, Contains) {
  auto t = Tree();
  // The root counts as contained while the tree is working, and the scanning flag is enough for
  // that without any mark.
  t->SetScanning(true);
  EXPECT_TRUE(t->Contains(root));
  EXPECT_TRUE(t->Contains(localpath::NewFromAbsolute(root.String() + "/")));
  t->SetScanning(false);
  EXPECT_FALSE(t->Contains(root));
  ASSERT_FALSE(t->Add(P("a/b")));
  struct Case {
    std::string path;
    bool want;
  };
  // Paths match by whole elements: a/bc is not busy although its text starts with a/b. Busy state
  // passes up to ancestors but not down, so a/b/c is idle, and a trailing slash makes no
  // difference.
  for (const Case& c : std::vector<Case>{{S("a"), true},
                                         {S("a/b"), true},
                                         {S("a/b") + "/", true},
                                         {S("a/b/c"), false},
                                         {S("a/bc"), false},
                                         {S("x"), false},
                                         {"/elsewhere", false},
                                         {S(""), true}}) {
    EXPECT_EQ(t->Contains(localpath::NewFromAbsolute(c.path)), c.want) << c.path;
  }
}

TEST_F(WorkingTreeTest, HoldersOfATree) {
  auto first = ww->New(root);
  auto second = ww->New(root);
  EXPECT_EQ(first, second);
  // Both variables point to the same tree with two holders, so it keeps accepting marks after
  // this.
  ww->Remove(first);
  ASSERT_FALSE(second->Add(P("a")));
  EXPECT_TRUE(second->IsWorking());
  ww->Remove(second);
  EXPECT_FALSE(second->Add(P("b")));  // ignored, no error
  EXPECT_FALSE(second->Remove(P("a")));
  EXPECT_EQ(second->ActivePaths().size(), 2u);  // unchanged: root and a
  // False because the root is no longer registered; the directory itself is still on disk.
  EXPECT_FALSE(ww->RootExists(root));
  auto fresh = ww->New(root);
  EXPECT_NE(fresh, second);
  EXPECT_FALSE(fresh->IsWorking());
  ww->Remove(second);  // a stale holder cannot drop the fresh tree
  EXPECT_TRUE(ww->RootExists(root));
}

TEST_F(WorkingTreeTest, SubscribersHearChangesOfTheWorkingStateNotEveryMark) {
  std::vector<bool> updates;
  std::mutex mu;
  ww->Subscribe([&](const LPath&, bool working) {
    std::lock_guard lock(mu);
    updates.push_back(working);
  });
  // Returns the updates since the previous call, after waiting for the notifier to deliver them.
  auto Heard = [&] {
    ww->WaitIdle();
    std::lock_guard lock(mu);
    return std::exchange(updates, {});
  };
  auto t = Tree();
  // A sync working through many files keeps the root busy the whole time.
  ASSERT_FALSE(t->Add(P("keep")));
  // The mark on "keep" holds the root busy throughout, so these 40 calls add no update to the one
  // from the first Add.
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(t->Add(P("f" + std::to_string(i))));
    ASSERT_FALSE(t->Remove(P("f" + std::to_string(i))));
  }
  EXPECT_EQ(Heard(), std::vector<bool>{true});
  ASSERT_FALSE(t->Remove(P("keep")));
  EXPECT_EQ(Heard(), std::vector<bool>{false});
  t->ForceNotify();
  EXPECT_EQ(Heard(), std::vector<bool>{false}) << "a forced notice is always sent";

  // A root that went missing and came back is recorded as idle; the next mark, though it
  // leaves the tree as busy as before, reports it busy again.
  ASSERT_FALSE(t->Add(P("a")));
  EXPECT_EQ(Heard(), std::vector<bool>{true});
  std::filesystem::remove_all(root.String());
  FullCheck();
  std::filesystem::create_directory(root.String());
  FullCheck();
  // Going missing and coming back each send one idle notice, although the mark on a is still held.
  EXPECT_EQ(Heard(), (std::vector<bool>{false, false}));
  EXPECT_FALSE(ww->IsTreeWorking(root));
  ASSERT_FALSE(t->Add(P("b")));
  EXPECT_EQ(Heard(), std::vector<bool>{true});
  EXPECT_TRUE(ww->IsTreeWorking(root));
}

TEST_F(WorkingTreeTest, MissingRootIsReportedByTheFullCheck) {
  log::CapturedLog logged;
  auto t = Tree();
  // Buffered, so that the callback's Send does not block the loop while the test is waiting for
  // that loop in FullCheck.
  concurrent::Chan<bool> seen = concurrent::Chan<bool>::Make(10);
  t->OnExistsChange([&](bool exists) {
    seen.Send(exists);
    // Keeps the callback registered; it is needed again when the root comes back.
    return true;
  });
  std::vector<bool> updates;
  std::mutex mu;
  ww->Subscribe([&](const LPath&, bool working) {
    std::lock_guard lock(mu);
    updates.push_back(working);
  });
  FullCheck();
  EXPECT_FALSE(seen.TryRecv().has_value());  // present, as it was: nothing to report
  EXPECT_TRUE(t->RootExists());

  std::filesystem::remove(root.String());
  FullCheck();
  EXPECT_EQ(seen.Recv(), std::optional<bool>(false));
  EXPECT_TRUE(logged.Has("root missing " + root.String()));
  EXPECT_FALSE(t->RootExists());
  {
    // The lock ends with this block. The next FullCheck waits for the notifier, whose callback
    // takes mu, and could hang if the test still held it.
    std::lock_guard lock(mu);
    // A missing root is reported as idle even though this tree never had a mark.
    EXPECT_EQ(updates, std::vector<bool>{false});
  }
  FullCheck();
  EXPECT_FALSE(seen.TryRecv().has_value());  // still missing: told once

  std::filesystem::create_directory(root.String());
  FullCheck();
  EXPECT_EQ(seen.Recv(), std::optional<bool>(true));
  EXPECT_TRUE(logged.Has("root not missing " + root.String()));
  EXPECT_TRUE(t->RootExists());
  ww.reset();  // the callbacks use this test's locals
}

TEST_F(WorkingTreeTest, StopWaitsForARunningRootCheckCallbackAndAnotherStopIsHarmless) {
  std::promise<void> entered;
  std::latch release(1);
  std::atomic<bool> finished{false};
  std::atomic<int> calls{0};
  ww->OnExistsChange([&](const LPath&, bool) {
    if (calls++ == 0) {
      entered.set_value();
      release.wait();
      finished = true;
    }
    return true;
  });
  // The loop's first check finds the root gone.
  std::filesystem::remove(root.String());
  auto t = Tree();
  // From here the callback is known to be running, so the Stop below has something to wait for.
  entered.get_future().wait();

  std::atomic<bool> stopped{false};
  bool finishedWhenStopped = false;
  // Stop needs its own thread: it blocks until the callback ends, and the callback ends when this
  // thread releases the latch.
  std::thread stopper([&] {
    ww->Stop();
    // A plain bool is enough here, because it is read after the join.
    finishedWhenStopped = finished.load();
    stopped = true;
  });
  // A Stop that did not wait returns at once; give it the chance before the callback may end.
  for (int i = 0; i < 20 && !stopped; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(stopped.load());
  release.count_down();
  stopper.join();
  EXPECT_TRUE(finishedWhenStopped);
  ww->Stop();
  // The root's return would be a change to report, and Poke asks for a check, but the loop has
  // ended, so the count stays at 1.
  std::filesystem::create_directory(root.String());
  t->Poke();
  ww->WaitIdle();
  EXPECT_EQ(calls.load(), 1);
  ww.reset();
}

TEST_F(WorkingTreeTest, StopFromARootCheckCallbackDoesNotWaitForItself) {
  std::promise<void> done;
  ww->OnExistsChange([&](const LPath&, bool) {
    // Runs on the loop's own thread, where waiting for the loop to end would never finish.
    ww->Stop();
    done.set_value();
    // Drops the callback after this call; a second set_value on the promise would throw.
    return false;
  });
  std::filesystem::remove(root.String());
  auto t = Tree();
  done.get_future().wait();
  ww.reset();  // joins the loop that ended after the callback
}

TEST_F(WorkingTreeTest, PokeChecksAtOnceAndReleasedTreesStopListening) {
  auto t = Tree();
  // Copies of a channel share one queue, so the callbacks can capture it by value and the test
  // still receives what they send.
  auto calls = concurrent::Chan<std::string>::Make(10);
  t->OnExistsChange([calls](bool) {
    calls.Send("first");
    return true;
  });
  t->Poke();  // a single check reports even when nothing changed
  EXPECT_EQ(calls.Recv(), std::optional<std::string>("first"));
  ww->Remove(t);
  // This directory is never created, so its checks report it as missing.
  auto other = ww->New(P("sub"));
  other->OnExistsChange([calls](bool exists) {
    calls.Send(exists ? "other present" : "other missing");
    return true;
  });
  other->Poke();
  other->Poke();
  ww.reset();  // every check has run
  // The released tree's callback dropped itself: only the new tree's callback ran, once or twice
  // for the pokes and maybe once for the hand-over of the new root.
  int n = 0;
  while (auto c = calls.TryRecv()) {
    EXPECT_EQ(c->first, "other missing");
    ++n;
  }
  EXPECT_GE(n, 2);
}

TEST_F(WorkingTreeTest, BroadcastAllWalksTheDisk) {
  std::filesystem::create_directories(S("d/e"));
  std::filesystem::create_directory(S("d2"));
  { std::ofstream(S("d/e/f.txt")) << "x"; }
  std::filesystem::create_directory_symlink(S("d"), S("link"));
  auto t = Tree();
  ASSERT_FALSE(t->BroadcastAll());
  ww->WaitIdle();
  // The symlink is reported as a single entry and not followed: there is no link/e, although d/e
  // exists.
  EXPECT_THAT(listener->Take(),
              UnorderedElementsAre(Change{S("d"), false}, Change{S("d/e"), false}, Change{S("d/e/f.txt"), false},
                                   Change{S("d2"), false}, Change{S("link"), false}, Change{S(""), false}));
  std::filesystem::remove_all(root.String());
  EXPECT_TRUE(files::IsNotExist(t->BroadcastAll()));
}

TEST_F(WorkingTreeTest, PauseResumeRemoveListenerWhyAndReset) {
  auto t = Tree();
  auto other = ww->New(P("../other"));
  ASSERT_FALSE(t->Add(P("a")));
  ASSERT_FALSE(other->Add(P("../other/z")));
  ww->WaitIdle();
  auto why = ww->Why();
  // A Result is true on success, the opposite way round from an Error.
  ASSERT_TRUE(why);
  std::vector<std::string> whyText;
  for (const auto& p : *why) whyText.push_back(p.String());
  // Why joins the active paths of all trees: two roots and one mark under each.
  EXPECT_THAT(whyText, UnorderedElementsAre(S(""), S("a"), P("../other").String(), P("../other/z").String()));
  EXPECT_EQ(ww->WorkingTrees().size(), 2u);

  t->Pause();
  ww->WaitIdle();
  // Discards what was heard so far, so that the empty check further down covers just the time
  // after RemoveListener.
  listener->Take();
  EXPECT_FALSE(t->IsWorking());
  EXPECT_FALSE(t->Add(P("b")));
  EXPECT_FALSE(t->IsWorking());
  t->Resume();
  t->RemoveListener(listener);
  ASSERT_FALSE(t->Add(P("b")));
  ww->WaitIdle();
  EXPECT_THAT(listener->Take(), IsEmpty());
  EXPECT_TRUE(t->IsWorking());

  int updates = 0;
  ww->Subscribe([&] { ++updates; });
  // Each tree has one holder here, so dropping one stops them all, and the Add on the old tree
  // below is ignored without an error.
  ww->Reset();
  EXPECT_FALSE(ww->RootExists(root));
  EXPECT_FALSE(t->Add(P("c")));
  ww->ForceNotifyAll(root);  // not registered any more: nothing
  // Registers the root again with a new, idle tree, which gives ForceNotifyAll something to
  // report.
  auto again = ww->New(root);
  ww->ForceNotifyAll(root);
  // The subscriber survived the reset; a notice still under way from before may add one.
  EXPECT_GE(updates, 1);
  EXPECT_FALSE(ww->IsTreeWorking(root));
  ww.reset();
}

}  // namespace workingtree_test
}  // namespace
}  // namespace qorsa::workingtree

/*
 * Runs watches against working trees over an in-memory file system and checks what each one hears,
 * when it ends and what stays registered. The fixture plays the tree source, and Running puts a
 * Watch call on a thread and records its changes. Waiting for Attached makes sure that later work
 * is heard; waiting for Returned makes sure that the watch has given up its places, since Watch
 * releases them before it returns.
 */
#include "exe/qorsad/daemon/filebrowser/watches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "pkg/concurrent/clock.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "pkg/report/trace/trace.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::filebrowser {
namespace {
namespace watches_test {

using namespace std::chrono_literals;
using testsupport::Eventually;

LPath P(std::string_view s) { return localpath::NewFromAbsolute(s); }

// One watch running on a task of its own, with what it handled.
class Running {
 public:
  // The thread starts in the constructor body, when the members it uses exist. It keeps a
  // reference to w, so a Running has to be gone before its Watches; the tests declare it later for
  // that.
  Running(Watches& w, LPath folder, std::function<Error(const Change&)> extra = nullptr) : folder_(std::move(folder)) {
    auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
    cancel_ = cancel;
    task_ = std::thread([this, &w, ctx, extra] {
      Error err = w.Watch(ctx, folder_, [this, extra](const Change& c) -> Error {
        {
          std::lock_guard lock(mu_);
          // Recorded before extra runs, so a change whose handler blocks is already counted.
          got_.push_back(c);
        }
        return extra ? extra(c) : Error();
      });
      std::lock_guard lock(mu_);
      result_ = err;
      returned_ = true;
    });
  }
  ~Running() {
    // Without the cancel, join would wait for ever on a watch that nothing else ends.
    cancel_();
    task_.join();
  }
  void Cancel() { cancel_(); }
  bool Returned() {
    std::lock_guard lock(mu_);
    return returned_;
  }
  Error Result() {
    std::lock_guard lock(mu_);
    return result_;
  }
  size_t Count(const LPath& path, bool working) {
    std::lock_guard lock(mu_);
    return std::ranges::count_if(got_, [&](const Change& c) { return c.Path == path && c.Working == working; });
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  LPath folder_;
  std::mutex mu_;
  std::vector<Change> got_;
  Error result_;
  bool returned_ = false;
  concurrent::CancelFunc cancel_;
  std::thread task_;
};

// The fixture is the TreeSource itself: roots_ alone decides what counts as a backup root,
// whatever folders env_ holds. mu_ guards it because TreeFor runs on the watch threads while a
// test adds backups.
class WatchesTest : public ::testing::Test, protected TreeSource {
 protected:
  WatchesTest() {
    for (auto dir : {"/top/b1/sub", "/top/b1/other", "/top/b2", "/top/plain", "/empty"}) {
      EXPECT_FALSE(fsenv::MakeDirAll(env_, P(dir)));
    }
  }
  ~WatchesTest() override { work_->WaitIdle(); }

  std::optional<RootTree> TreeFor(const LPath& p) override {
    std::lock_guard lock(mu_);
    for (const auto& [root, tree] : roots_) {
      // /top/b1/sub finds the root /top/b1; /top finds none, which sends a Watch of it to the
      // folder's entries.
      if (root == p || root.IsParentOf(p)) return RootTree{root, tree};
    }
    return std::nullopt;
  }
  std::unique_ptr<Watches> Make(size_t limit = 1024) {
    return std::make_unique<Watches>(WatchesDeps{env_, *this, limit});
  }
  std::shared_ptr<workingtree::WorkingTree> AddBackup(const LPath& root) {
    auto tree = work_->New(root);
    std::lock_guard lock(mu_);
    // Only lookups made from now on see the tree; a watch already open hears of it through
    // AddRoot.
    roots_[root] = tree;
    return tree;
  }
  // Waits until the watch has handled everything its roots reported so far: the sentinel goes
  // through the same queue after them.
  void Settle(workingtree::WorkingTree& tree, Running& r) {
    // The number makes each sentinel path new, so a count left from an earlier call cannot satisfy
    // the waits.
    static int n = 0;
    const LPath sentinel = tree.Root().Join("sentinel" + std::to_string(++n));
    work_->WaitIdle();
    ASSERT_FALSE(tree.Add(sentinel));
    ASSERT_TRUE(Eventually([&] { return r.Count(sentinel, true) > 0; }, 10s));
    // Takes the sentinel away again and waits for that too, so it leaves no busy path behind.
    ASSERT_FALSE(tree.Remove(sentinel));
    ASSERT_TRUE(Eventually([&] { return r.Count(sentinel, false) > 0; }, 10s));
  }

  memenv::MemEnv env_;
  concurrent::FakeClock clock_;
  // Takes env_ and clock_, so it has to stay declared after them.
  std::shared_ptr<workingtree::WorkWatcherImpl> work_ = workingtree::NewWorkWatcher(trace::NewDiscardTracer(), env_, clock_);
  std::mutex mu_;
  std::map<LPath, std::shared_ptr<workingtree::WorkingTree>> roots_;
};

TEST_F(WatchesTest, ACancelledCallEndsItsWatchAndFreesTheFolder) {
  auto tree = AddBackup(P("/top/b1"));
  auto w = Make();
  auto first = std::make_unique<Running>(*w, P("/top/b1/sub"));
  ASSERT_TRUE(Eventually([&] { return w->Attached(P("/top/b1/sub")); }));
  // The client goes away while nothing changes: the watch ends without waiting for a change.
  first->Cancel();
  ASSERT_TRUE(Eventually([&] { return first->Returned(); }, 10s));
  EXPECT_TRUE(errors::Is(first->Result(), concurrent::Canceled())) << first->Result().Message();
  EXPECT_EQ(w->WatchCount(), 0u);
  EXPECT_EQ(w->ReporterCount(), 0u);

  Running second(*w, P("/top/b1/sub"));
  ASSERT_TRUE(Eventually([&] { return w->Attached(P("/top/b1/sub")); }));
  // The first watch took its reporter with it, so this one is new and must listen to the tree
  // itself, as the change below proves.
  EXPECT_EQ(w->ReporterCount(), 1u);
  ASSERT_FALSE(tree->Add(P("/top/b1/sub/a.txt")));
  EXPECT_TRUE(Eventually([&] { return second.Count(P("/top/b1/sub/a.txt"), true) == 1; }, 10s));
  EXPECT_FALSE(second.Returned());
}

TEST_F(WatchesTest, OneWatchPerFolderAndStopEndsIt) {
  auto tree = AddBackup(P("/top/b1"));
  auto w = Make();
  Running first(*w, P("/top/b1/sub"));
  ASSERT_TRUE(Eventually([&] { return w->Attached(P("/top/b1/sub")); }));
  // Called on the test's own thread: it returns at once only because the folder is taken. A watch
  // that got in would block here, as its context never ends.
  Error again = w->Watch(concurrent::Background(), P("/top/b1/sub"), [](const Change&) { return Error(); });
  EXPECT_EQ(again.Message(), "already watching directory /top/b1/sub");
  EXPECT_EQ(w->Stop(P("/top/b1/other")).Message(), "Couldn't find watcher for path /top/b1/other");
  // A watch on a folder inside a root hears the whole root.
  ASSERT_FALSE(tree->Add(P("/top/b1/other/x")));
  EXPECT_TRUE(Eventually([&] { return first.Count(P("/top/b1/other/x"), true) == 1; }, 10s));

  ASSERT_FALSE(w->Stop(P("/top/b1/sub")));
  ASSERT_TRUE(Eventually([&] { return first.Returned(); }, 10s));
  // Stop leaves the context alive, so ctx.Err() is empty and the watch ends without an error.
  EXPECT_FALSE(first.Result()) << first.Result().Message();
  EXPECT_EQ(w->ReporterCount(), 0u);
  EXPECT_EQ(w->WatchCount(), 0u);
}

TEST_F(WatchesTest, AFolderOutsideEveryRootFollowsTheRootsAmongItsEntries) {
  auto b1 = AddBackup(P("/top/b1"));
  auto b2 = AddBackup(P("/top/b2"));
  auto w = Make();
  Running top(*w, P("/top"));
  ASSERT_TRUE(Eventually([&] { return w->Attached(P("/top")); }));
  // /top has the entries b1, b2 and plain; only the first two lead to a tree.
  EXPECT_EQ(w->ReporterCount(), 2u);
  ASSERT_FALSE(b1->Add(P("/top/b1/one")));
  ASSERT_FALSE(b2->Add(P("/top/b2/two")));
  EXPECT_TRUE(Eventually([&] { return top.Count(P("/top/b1/one"), true) == 1 && top.Count(P("/top/b2/two"), true) == 1; }, 10s));

  // A folder with no roots among its entries registers and hears nothing; an unreadable one
  // is refused.
  Running empty(*w, P("/empty"));
  ASSERT_TRUE(Eventually([&] { return w->Attached(P("/empty")); }));
  EXPECT_FALSE(w->Watch(concurrent::Background(), P("/missing"), [](const Change&) { return Error(); })
                   .Message()
                   .empty());
  EXPECT_EQ(w->WatchCount(), 2u);
  ASSERT_FALSE(w->Stop(P("/empty")));
  EXPECT_TRUE(Eventually([&] { return empty.Returned(); }, 10s));
  EXPECT_EQ(empty.Size(), 0u);
}

TEST_F(WatchesTest, AStalledWatcherIsDroppedWithoutHoldingUpTheOthers) {
  auto tree = AddBackup(P("/top/b1"));
  // Four waiting changes fill a queue; one more ends the watcher.
  auto w = Make(4);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Running stalled(*w, P("/top/b1/other"), [&](const Change&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return Error();
  });
  Running healthy(*w, P("/top/b1/sub"));
  ASSERT_TRUE(Eventually([&] { return w->Attached(P("/top/b1/other")) && w->Attached(P("/top/b1/sub")); }));

  // The healthy watch hears every change, at its own pace, while the other one's client does
  // not read at all.
  constexpr int kFiles = 10;
  for (int i = 0; i < kFiles; ++i) {
    const LPath f = P("/top/b1/sub").Join("f" + std::to_string(i));
    ASSERT_FALSE(tree->Add(f));
    // Waiting for each change before making the next keeps the healthy queue of four from
    // overflowing as well.
    ASSERT_TRUE(Eventually([&] { return healthy.Count(f, true) == 1; }, 10s)) << i;
  }
  for (int i = 0; i < kFiles; ++i) {
    const LPath f = P("/top/b1/sub").Join("f" + std::to_string(i));
    ASSERT_FALSE(tree->Remove(f));
    ASSERT_TRUE(Eventually([&] { return healthy.Count(f, false) == 1; }, 10s)) << i;
  }
  // All ten files are added before one is removed, so the root goes idle once, after the last
  // removal.
  EXPECT_TRUE(Eventually([&] { return healthy.Count(P("/top/b1"), false) == 1; }, 10s));
  EXPECT_FALSE(healthy.Returned());

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The stalled one fell behind by more than its queue holds and was dropped.
  EXPECT_TRUE(Eventually([&] { return stalled.Returned(); }, 10s));
  EXPECT_FALSE(stalled.Result()) << stalled.Result().Message();
  // One change sits in the blocked handler and four in the queue, 1 + 4 = 5; later ones were
  // refused.
  EXPECT_LE(stalled.Size(), 5u);
  EXPECT_FALSE(healthy.Returned());
}

TEST_F(WatchesTest, ARootPutInPlaceAgainKeepsOneReporter) {
  auto tree = AddBackup(P("/top/b1"));
  auto w = Make();
  Running sub(*w, P("/top/b1/sub"));
  ASSERT_TRUE(Eventually([&] { return w->Attached(P("/top/b1/sub")); }));

  // The same root is put in place again: the watch still hears each change once.
  w->AddRoot(P("/top/b1"), tree);
  EXPECT_EQ(w->ReporterCount(), 1u);
  ASSERT_FALSE(tree->Add(P("/top/b1/sub/a")));
  // A second copy of the change would be queued ahead of the sentinel, so the count of one is
  // final after this.
  Settle(*tree, sub);
  EXPECT_EQ(sub.Count(P("/top/b1/sub/a"), true), 1u);

  // The backup was added again with a tree of its own: the reporter follows the new tree.
  ASSERT_FALSE(tree->Remove(P("/top/b1/sub/a")));
  work_->Remove(tree);
  auto renewed = work_->New(P("/top/b1"));
  // AddRoot swaps trees only when the pointer differs; the same tree back would leave that branch
  // untested.
  ASSERT_NE(renewed, tree);
  w->AddRoot(P("/top/b1"), renewed);
  EXPECT_EQ(w->ReporterCount(), 1u);
  ASSERT_FALSE(renewed->Add(P("/top/b1/sub/b")));
  Settle(*renewed, sub);
  EXPECT_EQ(sub.Count(P("/top/b1/sub/b"), true), 1u);

  ASSERT_FALSE(w->Stop(P("/top/b1/sub")));
  ASSERT_TRUE(Eventually([&] { return sub.Returned(); }, 10s));
  EXPECT_EQ(w->ReporterCount(), 0u);
}

TEST_F(WatchesTest, ANewBackupAmongTheEntriesOfAWatchedFolderIsHeard) {
  auto w = Make();
  Running top(*w, P("/top"));
  Running inside(*w, P("/top/b2"));
  Running elsewhere(*w, P("/empty"));
  ASSERT_TRUE(Eventually([&] { return w->Attached(P("/top")) && w->Attached(P("/top/b2")) && w->Attached(P("/empty")); }));
  // /top/b2 is still a plain folder, so the three watches are open without a tree.
  EXPECT_EQ(w->ReporterCount(), 0u);

  auto tree = AddBackup(P("/top/b2"));
  w->AddRoot(P("/top/b2"), tree);
  EXPECT_EQ(w->ReporterCount(), 1u);
  ASSERT_FALSE(tree->Add(P("/top/b2/new")));
  EXPECT_TRUE(Eventually([&] { return top.Count(P("/top/b2/new"), true) == 1 && inside.Count(P("/top/b2/new"), true) == 1; }, 10s));
  work_->WaitIdle();
  // /empty is neither the root, inside it nor its parent.
  EXPECT_EQ(elsewhere.Size(), 0u);

  ASSERT_FALSE(w->Stop(P("/top")));
  ASSERT_FALSE(w->Stop(P("/top/b2")));
  ASSERT_TRUE(Eventually([&] { return top.Returned() && inside.Returned(); }, 10s));
  EXPECT_EQ(w->ReporterCount(), 0u);
}

// A watch that attaches while work is under way hears of it at once, not only of its end, by
// either way of attaching; an idle path is not announced.
TEST_F(WatchesTest, AWatchThatAttachesMidWorkHearsWhatIsUnderWay) {
  auto b1 = AddBackup(P("/top/b1"));
  ASSERT_FALSE(b1->Add(P("/top/b1/sub/a")));
  ASSERT_FALSE(b1->Add(P("/top/b1/sub/done")));
  ASSERT_FALSE(b1->Remove(P("/top/b1/sub/done")));
  // Lets the announcements go out before a watch exists, so what it hears of sub/a can only come
  // from the active paths read as it attaches.
  work_->WaitIdle();
  auto w = Make();
  Running sub(*w, P("/top/b1/sub"));
  EXPECT_TRUE(Eventually([&] { return sub.Count(P("/top/b1/sub/a"), true) == 1; }, 10s));
  // No wait is needed: the root is queued ahead of its paths, so it was handled before sub/a was.
  EXPECT_EQ(sub.Count(P("/top/b1"), true), 1u);
  Settle(*b1, sub);
  EXPECT_EQ(sub.Count(P("/top/b1/sub/done"), true), 0u);
  ASSERT_FALSE(b1->Remove(P("/top/b1/sub/a")));
  EXPECT_TRUE(Eventually([&] { return sub.Count(P("/top/b1/sub/a"), false) == 1; }, 10s));

  // A root put in place under a watched folder, with a file already being worked on.
  Running top(*w, P("/top"));
  ASSERT_TRUE(Eventually([&] { return w->Attached(P("/top")); }));
  auto b2 = AddBackup(P("/top/b2"));
  ASSERT_FALSE(b2->Add(P("/top/b2/x")));
  work_->WaitIdle();
  // x was added before this call, so the attachment has to announce it.
  w->AddRoot(P("/top/b2"), b2);
  EXPECT_TRUE(Eventually([&] { return top.Count(P("/top/b2/x"), true) == 1; }, 10s));
}

// A watch that joins a root while its last other watch leaves must land in a reporter that is
// still a listener of the tree.
TEST_F(WatchesTest, JoiningWhileTheLastWatchLeavesStillHearsTheRoot) {
  auto tree = AddBackup(P("/top/b1"));
  auto w = Make();
  // Which thread gets mu_ first is up to the scheduler, so many rounds are run. If the joining
  // watch attaches first, it keeps the old reporter in place; if the leaving one releases first,
  // that reporter is erased and a new one made.
  for (int round = 0; round < 100; ++round) {
    auto leaving = std::make_unique<Running>(*w, P("/top/b1/other"));
    ASSERT_TRUE(Eventually([&] { return w->Attached(P("/top/b1/other")); }));
    std::thread stopper([&] { ASSERT_FALSE(w->Stop(P("/top/b1/other"))); });
    Running joining(*w, P("/top/b1/sub"));
    stopper.join();
    ASSERT_TRUE(Eventually([&] { return leaving->Returned() && w->Attached(P("/top/b1/sub")); }, 10s));
    leaving.reset();
    const LPath p = P("/top/b1/sub").Join("r" + std::to_string(round));
    ASSERT_FALSE(tree->Add(p));
    ASSERT_TRUE(Eventually([&] { return joining.Count(p, true) == 1; }, 10s)) << "round " << round;
    ASSERT_FALSE(tree->Remove(p));
    ASSERT_FALSE(w->Stop(P("/top/b1/sub")));
    ASSERT_TRUE(Eventually([&] { return joining.Returned(); }, 10s));
    // With no reporter left over, the leaving watch is again the root's last one in the next
    // round.
    ASSERT_EQ(w->ReporterCount(), 0u);
  }
}

}  // namespace watches_test
}  // namespace
}  // namespace qorsa::filebrowser

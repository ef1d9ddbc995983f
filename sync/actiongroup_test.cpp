/*
 * Runs whole batches through ActionGroup and checks them in three places: the error the call
 * returns, the errors handed to the callback, and the records left in the error store. Most tests
 * use the harness's fake performer, which is told before the batch starts which action types and
 * paths are to fail. The last two use a performer that keeps each transfer's end function until
 * the test calls it, so the test decides when results arrive. There the batch call blocks
 * meanwhile, so it runs on a thread of its own while the test watches the performer from outside.
 */
#include "sync/actiongroup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/errors/coded/coded.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/network/qftp/port.h"
#include "sync/model/modeltest/modeltest.h"
#include "sync/sync.h"
#include "sync/synctest/synctest.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::sync {
namespace {

using model::Action;
using model::ActionSlice;
using model::ActionType;
using modeltest::MakeTree;
using synctest::FileAction;
using synctest::FolderAction;
using synctest::Harness;
using synctest::P;



// An API refusal in which only the type string varies between callers. The tests here pass
// WRITE_LOCKED or QUOTA_FULL_WRITE_LOCKED to choose which lock classify has to recognise.
Error Legacy(const std::string& type) {
  return Error(std::make_shared<apierror::ApiError>(
      "x", 2, Error(), nullptr, apierror::OldJsonError{.Message = "refused", .Errors = {{3, type}}}));
}

// Callback calls in the order they came. It needs no lock, because the group calls back on the
// thread that called it, and Run makes that the test's own thread.
struct Seen {
  std::vector<std::pair<std::string, Error>> calls;  // path, error
};

class GroupTest : public ::testing::Test {
 protected:
  // Built anew from the harness for each group, so a test that replaces h.performer sees the new
  // one in its next group. The up and down transfer groups stay null, and only a folder whose last
  // name is "ro" counts as read-only.
  ActionGroupDeps Deps() {
    return ActionGroupDeps{.errorStore = h.store,
                           .performer = h.performer,
                           .executor = &h.executor,
                           .workingTree = h.workingTree,
                           .username = "me",
                           .localRoot = h.root,
                           .canWriteFolder = [this](const localpath::LPath& p) { return p.Base() != "ro"; },
                           .log = h.log};
  }
  // Runs one batch to its end on the calling thread. The group is local because it works through
  // its list only once: next_ is not set back after a run. The callback returns no error, so
  // whatever stops a batch here comes from an action or from the group itself.
  Error Run(ActionType t, ActionSlice batch, Seen& seen, int slots = kTransferSlots) {
    ActionGroup g(Deps(), concurrent::Background(), std::move(batch), slots);
    auto cb = [&](const Error& err, const Action& a) -> Error {
      seen.calls.emplace_back(a.Path().String(), err);
      return {};
    };
    switch (t) {
      case ActionType::Download: return g.Download(cb);
      case ActionType::Upload: return g.Upload(cb);
      case ActionType::CreateRemoteFolder: return g.RemoteMkdir(cb);
      default: return g.LocalMkdir(cb);
    }
  }
  Harness h;
};

TEST_F(GroupTest, FailuresAreSortedIntoStoredPathErrorsAndBatchStoppers) {
  h.performer->AddShared(P("/theirs"), "owner@x");
  h.performer->AddShared(P("/mine"), "me");
  struct Case {
    const char* name;
    Action action;
    Error err;
    ::qerror::SyncFileErrorCode stored;  // Unknown with storedNone: nothing stored
    // Needed beside the code because Unknown is also a code that gets stored, as for the texts
    // MoreNonBlockingError recognises, so Unknown alone could not mean an empty store.
    bool storedNone;
    int blocking;  // the blocking code that stops the batch, 0 for none
    // Separate from blocking, since an unrecognised error such as "boom" stops the batch as it is,
    // without being turned into a blocking error.
    bool stops;    // the group returns an error
    std::vector<std::string> info = {};
  };
  // A plain error with nothing but its text to identify it, so this case depends on the wording
  // being recognised.
  const Error crc = errors::New("read: Data error (cyclic redundancy check)");
  const Error denied = errors::PathError("open", "/x", EACCES);
  // Each row is a batch of one action. The write-lock rows differ only in who owns the share: for
  // /theirs/sub/a the owner is owner@x, not "me", so the failure is stored with the share's base
  // name and owner, {"theirs", "owner@x"}, and the batch goes on. In /mine the owner equals the
  // username, and /a has no share, so both stop the batch as lack of own space. A denied download
  // likewise depends on its parent: /ro fails canWriteFolder and blocks, /rw passes and is stored
  // for the file alone.
  const std::vector<Case> cases{
      {"download crc", FileAction(ActionType::Download, "/", "a"), crc, ::qerror::StorageHardwareError, false, 0, false},
      {"upload crc", FileAction(ActionType::Upload, "/", "a"), crc, ::qerror::StorageHardwareError, false, 0, false},
      {"download not found", FileAction(ActionType::Download, "/", "a"), qftp::ErrNotFound(), ::qerror::ServerCouldNotFindFile,
       false, 0, false},
      {"upload denied", FileAction(ActionType::Upload, "/", "a"), denied, ::qerror::PermissionDenied, false, 0, false},
      {"download denied, folder writable", FileAction(ActionType::Download, "/rw", "a"), denied,
       ::qerror::PermissionDeniedReplace, false, 0, false},
      {"download denied, folder read-only", FileAction(ActionType::Download, "/ro", "a"), denied, ::qerror::Unknown, true,
       ::qerror::PermissionDeniedFolder, true},
      {"remote folder, quota write lock", FolderAction(ActionType::CreateRemoteFolder, "/", "n"),
       Legacy("QUOTA_FULL_WRITE_LOCKED"), ::qerror::WriteLocked, false, 0, false},
      {"upload write-locked in another's share", FileAction(ActionType::Upload, "/theirs/sub", "a"), Legacy("WRITE_LOCKED"),
       ::qerror::SharedFolderOwnerAccountFull, false, 0, false, {"theirs", "owner@x"}},
      {"upload write-locked in an own share", FileAction(ActionType::Upload, "/mine", "a"), Legacy("WRITE_LOCKED"),
       ::qerror::Unknown, true, ::qerror::NotEnoughQorsaSpace, true},
      {"upload write-locked outside shares", FileAction(ActionType::Upload, "/", "a"), Legacy("WRITE_LOCKED"),
       ::qerror::Unknown, true, ::qerror::NotEnoughQorsaSpace, true},
      {"upload size keeps changing", FileAction(ActionType::Upload, "/", "a"),
       Error(std::make_shared<qftp::SizeChangedError>(1024, 2048, 1, localpath::NewFromAbsolute("/x"))),
       ::qerror::FileSizeKeepsChanging, false, 0, false, {"Before:1.00KiB After:2.00KiB"}},
      {"upload, anything else", FileAction(ActionType::Upload, "/", "a"), errors::New("boom"), ::qerror::Unknown, true, 0,
       true},
      {"download, anything else", FileAction(ActionType::Download, "/", "a"), errors::New("boom"), ::qerror::Unknown, true,
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.store->ClearAll();
    // Many rows use the same type and path, such as an upload of /a, so failures set for one row
    // must not reach the next. Replacing the performer drops its shares too, which is why they are
    // added again before each run.
    h.performer = std::make_shared<synctest::FakePerformer>(h.world);
    h.performer->AddShared(P("/theirs"), "owner@x");
    h.performer->AddShared(P("/mine"), "me");
    h.performer->Fail(c.action.ActionType, c.action.Path(), c.err);
    Seen seen;
    Error err = Run(c.action.ActionType, {c.action}, seen);
    // The failed action gets its callback whether its error is stored or stops the batch; only
    // actions that were never started go without one.
    ASSERT_EQ(seen.calls.size(), 1u);
    EXPECT_EQ(static_cast<bool>(err), c.stops) << err.Message();
    auto errs = h.store->Get();
    if (c.storedNone) {
      // The record is read only when the expectation fails, which means there is one, so front()
      // is not called on an empty list.
      EXPECT_TRUE(errs.empty()) << errs.front().DebugString();
    } else {
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_EQ(errs[0].code(), c.stored);
      EXPECT_EQ(errs[0].path(), c.action.Path().String());
      EXPECT_EQ(std::vector<std::string>(errs[0].info().begin(), errs[0].info().end()), c.info);
      // Once a record is stored, classify swaps the action's error for this marker, so the
      // callback can tell a failure already recorded from one it still has to deal with.
      EXPECT_TRUE(seen.calls[0].second.SameAs(ErrBeingHandled())) << seen.calls[0].second.Message();
    }
    if (c.blocking) {
      const auto* b = syncerrors::IsBlockingError(err);
      ASSERT_NE(b, nullptr) << err.Message();
      EXPECT_EQ(b->Code(), c.blocking);
    }
  }
}

TEST_F(GroupTest, TheIncorrectFunctionMessageIsTheStoredText) {
  // The error ends in a full stop and the expected text does not, so a record that merely repeated
  // the error's message would fail the test.
  h.performer->Fail(ActionType::Upload, P("/a"), errors::New("Incorrect function."));
  Seen seen;
  ASSERT_FALSE(Run(ActionType::Upload, {FileAction(ActionType::Upload, "/", "a")}, seen));
  ASSERT_EQ(h.store->Get().size(), 1u);
  EXPECT_EQ(h.store->Get()[0].message(), "Upload failed: Incorrect function");
}

TEST_F(GroupTest, ADownloadBatchWithoutRoomReportsEveryFileAndDownloadsNothing) {
  // The reserve is 200 MiB, so three files of 1 MiB need 203 MiB, or 212860928 bytes, against the
  // 202 MiB, or 211812352 bytes, set here. Two such files would just fit, since free space equal
  // to the requirement is enough.
  h.performer->SetFreeSpace(202 * 1048576LL);
  Seen seen;
  ActionSlice batch{FileAction(ActionType::Download, "/", "a", 1048576), FileAction(ActionType::Download, "/", "b", 1048576),
                    FileAction(ActionType::Download, "/", "c", 1048576)};
  // The call itself returns no error. The refusal reaches the caller only through the callback,
  // once for each file, and no action is started.
  ASSERT_FALSE(Run(ActionType::Download, batch, seen));
  EXPECT_EQ(h.performer->Attempts(ActionType::Download), 0);
  ASSERT_EQ(seen.calls.size(), 3u);
  for (const auto& [path, err] : seen.calls) {
    auto rec = coded::ToQerror(err);
    ASSERT_TRUE(rec.has_value()) << err.Message();
    EXPECT_EQ(rec->code(), 401);
    EXPECT_EQ(rec->message(), "Cannot download 3 files. Required space 212860928 < free space 211812352");
  }
}

TEST_F(GroupTest, AfterABlockingErrorWaitingActionsAreDroppedWithoutACallback) {
  // No share is set up, so the write lock is taken as the user's own and becomes a blocking error.
  h.performer->Fail(ActionType::Upload, P("/a"), Legacy("WRITE_LOCKED"));
  h.Edit([](model::Tree& local, model::Tree&) { local = MakeTree({"/a:1:100", "/b:1:100", "/c:1:100"}); });
  Seen seen;
  // With one slot, b and c are still waiting when a fails. Once the group has an error,
  // startAllowed moves past them without starting them or calling back, so there is one callback
  // and one attempt.
  Error err = Run(ActionType::Upload,
                  {FileAction(ActionType::Upload, "/", "a"), FileAction(ActionType::Upload, "/", "b"),
                   FileAction(ActionType::Upload, "/", "c")},
                  seen, 1);
  ASSERT_NE(syncerrors::IsBlockingError(err), nullptr) << err.Message();
  ASSERT_EQ(seen.calls.size(), 1u);
  EXPECT_EQ(h.performer->Attempts(ActionType::Upload), 1);
}

TEST_F(GroupTest, TheFlushFollowsTheResultsTakenTogetherAndItsErrorStopsTheBatch) {
  h.Edit([](model::Tree& local, model::Tree&) { local = MakeTree({"/a:1:100", "/b:1:100", "/c:1:100", "/d:1:100"}); });
  const ActionSlice batch{FileAction(ActionType::Upload, "/", "a"), FileAction(ActionType::Upload, "/", "b"),
                          FileAction(ActionType::Upload, "/", "c"), FileAction(ActionType::Upload, "/", "d")};
  struct Case {
    const char* name;
    int slots;
    bool flushFails;
  };
  for (const Case& c : {Case{"all slots", kTransferSlots, false}, Case{"one slot", 1, false},
                        Case{"a failing flush, one slot", 1, true}}) {
    SCOPED_TRACE(c.name);
    // A new performer for each case, so that the attempts counted below belong to this case alone.
    h.performer = std::make_shared<synctest::FakePerformer>(h.world);
    std::vector<std::string> events;
    ActionGroup g(Deps(), concurrent::Background(), batch, c.slots);
    g.SetFlush([&]() -> Error {
      events.push_back("flush");
      return c.flushFails ? errors::New("disk full") : Error();
    });
    Error err = g.Upload([&](const Error& e, const Action& a) -> Error {
      events.push_back(a.Path().String() + (e ? " " + e.Message() : ""));
      return {};
    });
    if (c.flushFails) {
      // The flush error is returned unchanged because no earlier error had stopped the group; the
      // first one is kept.
      EXPECT_EQ(err.Message(), "disk full");
      // Nothing starts once a flush has failed.
      EXPECT_EQ(events, (std::vector<std::string>{"/a", "flush"}));
      EXPECT_EQ(h.performer->Attempts(ActionType::Upload), 1);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(h.performer->Attempts(ActionType::Upload), 4);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "flush");
    std::vector<std::string> results;
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i] != "flush") {
        results.push_back(events[i]);
      } else {
        // With many slots, timing decides how many results share a flush, so only the shape is
        // checked: no flush comes first or directly after another, and the last event is a flush.
        EXPECT_TRUE(i > 0 && events[i - 1] != "flush") << "a flush without a result before it";
      }
    }
    // Uploads running side by side may finish in any order, so the paths are sorted before they
    // are compared.
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<std::string>{"/a", "/b", "/c", "/d"}));
    // One slot: each result is flushed before the next action starts.
    if (c.slots == 1) {
      EXPECT_EQ(events, (std::vector<std::string>{"/a", "flush", "/b", "flush", "/c", "flush", "/d", "flush"}));
    }
  }
}

// The actions' tasks hand their results back at once from many threads: each action is
// answered once, with its own result, and no more run at a time than the group has slots.
TEST_F(GroupTest, ResultsHandedBackTogetherEachReachTheCallbackOnce) {
  // Twice the number of slots, so the batch can only finish if slots given back by finished
  // actions are used again.
  constexpr int kActions = 400;
  ActionSlice batch;
  for (int i = 0; i < kActions; ++i) {
    batch.push_back(FolderAction(ActionType::CreateLocalFolder, "/", "d" + std::to_string(i)));
    // A link in the way is stored under the action's path and the batch goes on.
    if (i % 7 == 0) {
      h.performer->Fail(ActionType::CreateLocalFolder, batch.back().Path(),
                        Error(std::make_shared<syncerrors::LinkInTheWayError>(batch.back().Path())));
    }
  }
  Seen seen;
  ActionGroup g(Deps(), concurrent::Background(), batch, kTransferSlots);
  // No error comes back although 58 of the 400 actions fail (0, 7, 14 up to 399), because each of
  // those failures is stored for its own path.
  ASSERT_FALSE(g.LocalMkdir([&](const Error& err, const Action& a) -> Error {
    seen.calls.emplace_back(a.Path().String(), err);
    return {};
  }));
  ASSERT_EQ(seen.calls.size(), std::size_t(kActions));
  std::vector<std::string> paths;
  for (const auto& [path, err] : seen.calls) {
    // Skips the "/d" in front of the number, so "/d14" gives 14, which tells whether this action
    // was meant to fail. The error and the store are both checked against it, which would show a
    // result matched to the wrong action.
    const int n = std::stoi(path.substr(2));
    EXPECT_EQ(bool(err), n % 7 == 0) << path;
    EXPECT_EQ(h.store->Find(P(path)) != nullptr, n % 7 == 0) << path;
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  // Together with the count of 400 above, no duplicates means that no action was left out either.
  EXPECT_EQ(std::adjacent_find(paths.begin(), paths.end()), paths.end()) << "an action answered twice";
  EXPECT_LE(h.performer->MaxInFlight(ActionType::CreateLocalFolder), kTransferSlots);
}

TEST_F(GroupTest, ABatchOfOneKindOnly) {
  Seen seen;
  // The group checks its list before it keeps the callback or starts anything, so both refusals
  // come back only as the return value and the callback stays unused.
  EXPECT_EQ(Run(ActionType::Upload, {}, seen).Message(), "no actions to group");
  EXPECT_EQ(Run(ActionType::Upload, {FileAction(ActionType::Download, "/", "a")}, seen).Message(),
            "action not groupable: download =! upload");
  EXPECT_TRUE(seen.calls.empty());
}

// Transfers that wait, with no task held, until the test ends them.
class ParkingPerformer final : public perform::Performer {
 public:
  // The group starts its actions through Start alone, so a call that came here would show up as a
  // failed action.
  Error Perform(const std::shared_ptr<observe::TransferGroup>&, const std::shared_ptr<observe::TransferGroup>&,
                Action&) override {
    return errors::New("only started here");
  }
  void Start(const std::shared_ptr<observe::TransferGroup>&, const std::shared_ptr<observe::TransferGroup>&, Action&,
             concurrent::Executor&, concurrent::Executor& after, std::function<void(const Error&)> done) override {
    std::lock_guard lock(mu);
    parked.push_back(std::move(done));
    // Pushed under the same lock as done, so that index i in both lists means the same transfer.
    // The pointer stays valid while done is held, because done keeps the group's shared state
    // alive and the executor is part of it.
    afters.push_back(&after);
  }
  size_t Parked() {
    std::lock_guard lock(mu);
    return parked.size();
  }
  // Takes the list under the lock but calls the functions after releasing it, since the group's
  // thread may start further transfers as soon as the first result arrives. Those go into the
  // emptied list and wait for the next call. The afters are cleared too, to keep both lists in
  // step.
  void EndAll() {
    std::vector<std::function<void(const Error&)>> all;
    {
      std::lock_guard lock(mu);
      all.swap(parked);
      afters.clear();
    }
    for (auto& done : all) done(Error());
  }
  // Ends each parked transfer with err(i) through a step posted to the after its Start got,
  // the step noting the thread it ran on.
  void EndAllThroughAfter(const std::function<Error(size_t)>& err) {
    std::vector<std::function<void(const Error&)>> all;
    std::vector<concurrent::Executor*> on;
    {
      std::lock_guard lock(mu);
      all.swap(parked);
      on.swap(afters);
    }
    for (size_t i = 0; i < all.size(); ++i) {
      // The step owns copies of done and its error, because the local lists are gone once this
      // function returns while steps may still be waiting. The error is worked out here, on the
      // calling thread. The step lets go of the lock before it calls done.
      EXPECT_TRUE(on[i]->Post([this, done = all[i], e = err(i)] {
        {
          std::lock_guard lock(mu);
          stepThreads.insert(std::this_thread::get_id());
        }
        done(e);
      }));
    }
  }
  Result<std::int64_t> GetFreeSpaceForPath(const localpath::LPath&) override { return int64_t(1) << 40; }
  std::optional<perform::SharedFolder> HasSharedFolderParent(const relativepath::Path&) override { return {}; }
  std::optional<perform::SharedFolder> IsSharedFolder(const relativepath::Path&) override { return {}; }
  void StopEverything() override {}
  void Reset() override {}
  void SetLocalRoot(const localpath::LPath&) override {}

  std::mutex mu;
  std::vector<std::function<void(const Error&)>> parked;
  std::vector<concurrent::Executor*> afters;
  std::set<std::thread::id> stepThreads;
};

// Every transfer slot of a batch is in use at once on an executor of a few threads: a waiting
// transfer holds none.
TEST_F(GroupTest, TransfersWaitingTogetherHoldNoThreads) {
  auto performer = std::make_shared<ParkingPerformer>();
  concurrent::ThreadExecutor few(4);
  ActionSlice batch;
  for (int i = 0; i < kTransferSlots + 30; ++i) batch.push_back(FileAction(ActionType::Upload, "/", fmt::format("f{}", i)));
  ActionGroupDeps deps = Deps();
  deps.performer = performer;
  deps.executor = &few;
  ActionGroup g(deps, concurrent::Background(), batch, kTransferSlots);
  std::atomic<int> ok{0};
  // Upload returns only when the batch has ended, and nothing ends until the test says so, hence
  // the separate thread.
  auto run = std::async(std::launch::async, [&] {
    return g.Upload([&](const Error& err, const Action&) -> Error {
      if (!err) ++ok;
      return {};
    });
  });
  // Of the 230 uploads exactly 200 can be parked at this point: the next claim for a slot fails,
  // and none is given back until a transfer ends.
  ASSERT_TRUE(testsupport::Eventually([&] { return performer->Parked() == size_t(kTransferSlots); }))
      << performer->Parked() << " of " << kTransferSlots << " transfers started";
  EXPECT_LE(few.Threads(), 4u);
  // The rest start as the first ones end.
  ASSERT_TRUE(testsupport::Eventually([&] {
    // One call is not enough. The first ends the 200 parked transfers, and the other 30 are parked
    // only after the group has taken results and started them, so this repeats until the batch is
    // over.
    performer->EndAll();
    return run.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  EXPECT_FALSE(run.get());
  EXPECT_EQ(ok.load(), kTransferSlots + 30);
}

// What a transfer posts to the group's after runs on the group's own task, which waits for the
// results anyway, and each result it leads to is reported once, with its error, before the batch
// ends (the last flush sees them all), also when some fail or a cancel comes while they are
// under way (whether a result that comes after it counts as done or cancelled is a race).
TEST_F(GroupTest, StepsAfterTransfersRunOnTheGroupsTaskAndReportTheirResults) {
  struct Case {
    const char* name;
    bool someFail;
    bool cancel;  // the group's context, once every transfer is under way
  } cases[] = {
      {"all go up", false, false},
      {"every third fails", true, false},
      {"cancelled meanwhile", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto performer = std::make_shared<ParkingPerformer>();
    concurrent::ThreadExecutor few(4);
    constexpr int kActions = 40;
    ActionSlice batch;
    for (int i = 0; i < kActions; ++i) batch.push_back(FileAction(ActionType::Upload, "/", fmt::format("f{}", i)));
    ActionGroupDeps deps = Deps();
    deps.performer = performer;
    deps.executor = &few;
    auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
    ActionGroup g(deps, ctx, batch, kTransferSlots);
    std::mutex mu;
    std::map<std::string, int> reported;
    std::set<std::string> failed;
    size_t flushedSeen = 0;
    g.SetFlush([&] {
      std::lock_guard lock(mu);
      flushedSeen = reported.size();
      return Error();
    });
    std::promise<std::thread::id> groupThread;
    auto run = std::async(std::launch::async, [&] {
      groupThread.set_value(std::this_thread::get_id());
      return g.Upload([&](const Error& err, const Action& a) -> Error {
        std::lock_guard lock(mu);
        ++reported[a.Path().String()];
        // A cancelled result is left out, so the set stays empty in the cancel case and shows real
        // failures only.
        if (err && !errors::Is(err, ErrActionCancelled())) failed.insert(a.Path().String());
        return {};
      });
    });
    const std::thread::id groupId = groupThread.get_future().get();
    // All 40 fit in the slots, so every transfer is under way before any ends. That is why each
    // action must be reported even after a failure or a cancel: the group drops only what has not
    // started.
    ASSERT_TRUE(testsupport::Eventually([&] { return performer->Parked() == size_t(kActions); }));
    if (c.cancel) cancel();
    performer->EndAllThroughAfter([&](size_t i) { return c.someFail && i % 3 == 0 ? errors::New("boom") : Error(); });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Error err = run.get();
    if (c.cancel) {
      // Both outcomes are right. If the group takes all 40 results in the wait it was already in,
      // it ends without noticing the cancel; if it goes round again with results outstanding, it
      // sees the cancelled context and returns that error.
      EXPECT_TRUE(!err || errors::Is(err, ErrActionCancelled())) << err.Message();
    } else {
      EXPECT_EQ(bool(err), c.someFail) << err.Message();
    }
    EXPECT_EQ(performer->stepThreads, std::set<std::thread::id>{groupId});
    ASSERT_EQ(reported.size(), size_t(kActions));
    for (const auto& [path, times] : reported) EXPECT_EQ(times, 1) << path;
    // Only whether anything failed is checked, not the 14 that were given an error. After the
    // first "boom", actions that succeeded are also handed the group's error, so how many land in
    // the set depends on the order of results.
    EXPECT_EQ(failed.empty(), !c.someFail);
    EXPECT_EQ(flushedSeen, size_t(kActions)) << "the last flush came before every result was through";
  }
}

}  // namespace
}  // namespace qorsa::sync


/*
 * Runs hand-made plans through the engine's PerformActions and checks the outcome from several
 * sides: the returned error, the performer's attempts, the stored tree, the error store and the
 * log. A test first edits the local and remote trees, then scripts failures, free space or folder
 * rights on the harness, and then performs the plan. Where the state in the middle of a plan
 * matters, the plan runs on a second thread while the test holds the performer or runs the tasks
 * itself. Such a thread is joined before the first ASSERT, because a fatal check returns from the
 * test and destroying a joinable std::thread ends the process.
 */
#include <thread>

#include <gtest/gtest.h>

#include "pkg/network/qftp/port.h"
#include "sync/actiongroup.h"
#include "sync/model/modeltest/modeltest.h"
#include "sync/sync.h"
#include "sync/synctest/synctest.h"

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
using synctest::RenameAction;
using namespace std::chrono_literals;





// The harness is a member, so gtest's new fixture object for each test gives that test its own
// database, performer, log and error store. The throttle test below builds a Harness per case
// instead and has to repeat the EnsureRoot step.
class PerformTest : public ::testing::Test {
 protected:
  // An Error tests true when it holds a failure, so ASSERT_FALSE here and throughout means that
  // the call succeeded.
  void SetUp() override { ASSERT_FALSE(h.database->EnsureRoot(db::Root(h.root.ToBytes()))); }
  Error Perform(const ActionSlice& plan) { return h.engine->PerformActions(concurrent::Background(), plan); }
  Harness h;
};

// Stepping the tasks by hand makes the limit exact: the test waits until the batch has filled its
// slots, notes how many tasks are pending, runs one and repeats. One task too many lifts the
// maximum above the slots, and a batch that leaves slots idle never reaches them, so the final
// equality catches both.
TEST(PerformThrottle, BatchesRunNoMoreActionsAtOnceThanTheirSlots) {
  struct Case {
    ActionType type;
    int actions;
    int slots;
  };
  // The number of actions must be at least the number of slots, otherwise the maximum could not
  // reach the slots and the equality below would fail.
  for (const Case& c : {Case{ActionType::Download, 230, kTransferSlots}, Case{ActionType::Upload, 230, kTransferSlots},
                        Case{ActionType::CreateRemoteFolder, 10, kRemoteMkdirSlots},
                        Case{ActionType::CreateLocalFolder, 4, kLocalMkdirSlots}}) {
    SCOPED_TRACE(model::String(c.type));
    Harness h;
    ASSERT_FALSE(h.database->EnsureRoot(db::Root(h.root.ToBytes())));
    ActionSlice plan;
    // entries describes the side the items come from, folders the parents that the receiving side
    // already has. For the folder actions folders stays empty.
    std::vector<std::string> entries, folders;
    const bool transfers = c.type == ActionType::Download || c.type == ActionType::Upload;
    for (int i = 0; i < c.actions; ++i) {
      std::string name = "n" + std::to_string(i);
      if (transfers) {
        // Ten files a folder keeps the records the callbacks rewrite small.
        std::string folder = "/d" + std::to_string(i / 10);
        // Only the first file of each ten adds its folder, so 230 files give the 23 folders /d0 to
        // /d22, each listed once.
        if (i % 10 == 0) folders.push_back(folder + "/");
        // The size in the action must agree with the tree entry made below: i = 12 gives /d1/n12
        // with size 13 in both.
        plan.push_back(FileAction(c.type, folder, name, i + 1));
        entries.push_back(folder + "/" + name + ":" + std::to_string(i + 1) + ":100");
      } else {
        plan.push_back(FolderAction(c.type, "/", name));
        entries.push_back("/" + name + "/");
      }
    }
    h.Edit([&](model::Tree& local, model::Tree& remote) {
      // Downloads and local folder creation bring items down, so the remote tree gets the full
      // entries and the local one only the parents; for the other two types the sides swap.
      bool down = c.type == ActionType::Download || c.type == ActionType::CreateLocalFolder;
      (down ? remote : local) = MakeTree(entries);
      (down ? local : remote) = MakeTree(folders);
    });
    // The test runs the batch's tasks itself: what the group has started and not yet seen end
    // is exactly what waits in the executor.
    concurrent::ManualExecutor manual;
    // The executor is put in place before NewEngine, so that the engine performing the plan is
    // built with it already set.
    h.tasks = &manual;
    h.NewEngine();
    Error result;
    // Polled by this thread while the other one runs, hence atomic. The plain result needs no such
    // care, as it is read only after the join.
    std::atomic<bool> finished{false};
    std::thread run([&] {
      result = h.engine->PerformActions(concurrent::Background(), plan);
      finished = true;
    });
    std::size_t most = 0;
    for (int ran = 0; ran < c.actions; ++ran) {
      // Towards the end fewer actions remain than there are slots, so the expected number shrinks:
      // with 229 of 230 run, one pending task is enough.
      const auto want = static_cast<std::size_t>(std::min(c.slots, c.actions - ran));
      // The deadline turns a batch that starts too few tasks into a failed check instead of an
      // endless wait.
      const auto limit = std::chrono::steady_clock::now() + 20s;
      while (manual.Pending() < want && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
      // Sampled before RunOne, while the waiting tasks still occupy their slots; afterwards the
      // count would be one lower.
      most = std::max(most, manual.Pending());
      if (!manual.RunOne()) break;
    }
    // Tasks left in the executor would keep PerformActions from returning and the join below from
    // ending. When the checks went well there is nothing to run here, and the loop only waits for
    // the plan to finish.
    while (!finished) {  // what a failing check left behind
      manual.RunAll();
      std::this_thread::yield();
    }
    run.join();
    ASSERT_FALSE(result) << result.Message();
    EXPECT_EQ(most, static_cast<std::size_t>(c.slots));
    EXPECT_EQ(static_cast<int>(h.performer->Done().size()), c.actions);
    model::Tree stored = h.Stored();
    // Transfers are counted as files over the whole stored tree, folder creations as names in the
    // root's record, since those folders were made directly below the root.
    EXPECT_EQ(transfers ? stored.ReloadStats().Files : static_cast<std::int64_t>(stored.TryGet(P("/"))->Folders().size()),
              c.actions);
  }
}

// The refusal is the plan's answer once the rest is done, so that a round never reads as up to
// date while files wait to come down; with room the same plan downloads them.
TEST_F(PerformTest, TooLittleDiskSpaceDownloadsNothingAndThePlanGoesOnThenFails) {
  h.Edit([](model::Tree& local, model::Tree& remote) {
    remote = MakeTree({"/a:1048576:100", "/b:1048576:100", "/c:1048576:100"});
    local = MakeTree({"/up:5:100"});
  });
  // The files take 3 MiB together, yet the message below asks for 212860928 bytes, which is 203
  // MiB: 200 MiB must stay free on top of the files. With 202 MiB the plan is 1 MiB short.
  h.performer->SetFreeSpace(202 * 1048576LL);
  ActionSlice plan{FileAction(ActionType::Download, "/", "a", 1048576),
                   FileAction(ActionType::Download, "/", "b", 1048576),
                   FileAction(ActionType::Download, "/", "c", 1048576),
                   FileAction(ActionType::Upload, "/", "up", 5)};
  Error err = Perform(plan);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "3 downloads need more room on the local disk: Cannot download 3 files. Required space 212860928 < "
            "free space 211812352");
  // The space is judged for the three downloads together, before the first starts. One at a time,
  // a 1 MiB file would need 201 MiB and would have fitted.
  EXPECT_EQ(h.performer->Attempts(ActionType::Download), 0);
  EXPECT_EQ(h.performer->Attempts(ActionType::Upload), 1);
  auto errs = h.store->Get();
  ASSERT_EQ(errs.size(), 3u);
  for (const auto& e : errs) EXPECT_EQ(e.code(), ::qerror::NotEnoughDiskSpace) << e.path();
  EXPECT_TRUE(h.log->Has("Finished download of 3 files in"));
  EXPECT_TRUE(h.Stored().ContainsFile(P("/up")));
  EXPECT_FALSE(h.Stored().ContainsFile(P("/a")));

  // Exactly the required 203 MiB is enough, as only less free space than required is refused.
  h.performer->SetFreeSpace(203 * 1048576LL);
  // The upload was performed in the first run, so only the three downloads are tried again.
  plan.pop_back();
  ASSERT_FALSE(Perform(plan));
  EXPECT_EQ(h.performer->Attempts(ActionType::Download), 3);
  // The three errors stored by the refused run must be gone once their files have come down.
  EXPECT_TRUE(h.store->Get().empty());
  EXPECT_TRUE(h.Stored().ContainsFile(P("/a")));
}

TEST_F(PerformTest, AFailedPathBlocksEveryLaterActionThatMeetsIt) {
  h.Edit([](model::Tree& local, model::Tree& remote) {
    remote = MakeTree({"/x.txt:3:100", "/d/", "/d/in.txt:2:100"});
    local = MakeTree({"/a.txt:4:100", "/other.txt:5:100"});
  });
  h.performer->Fail(ActionType::Download, P("/x.txt"), qftp::ErrNotFound());
  h.performer->Fail(ActionType::RenameLocalFile, P("/a.txt"), errors::New("Data error (cyclic redundancy check)"));
  ActionSlice plan{
      FileAction(ActionType::Download, "/", "x.txt", 3),
      RenameAction(ActionType::RenameRemoteFile, "/x.txt", "/moved.txt"),  // meets the failed download
      RenameAction(ActionType::RenameLocalFile, "/a.txt", "/b.txt"),       // fails, stored, the batch goes on
      FileAction(ActionType::DeleteRemoteFile, "/", "b.txt", 4),  // meets the failed rename's target
      FileAction(ActionType::Upload, "/", "other.txt", 5),        // unrelated: performed
  };
  // Failures of single files go to the error store and do not become the plan's result, so the
  // plan succeeds although two of its actions failed.
  ASSERT_FALSE(Perform(plan));
  EXPECT_EQ(h.performer->Attempts(ActionType::RenameRemoteFile), 0);
  EXPECT_EQ(h.performer->Attempts(ActionType::DeleteRemoteFile), 0);
  EXPECT_EQ(h.performer->Attempts(ActionType::Upload), 1);
  EXPECT_TRUE(h.log->Has("skipping rename-remote-file /x.txt => /moved.txt"));
  model::Tree stored = h.Stored();
  EXPECT_FALSE(stored.ContainsFile(P("/x.txt")));
  EXPECT_FALSE(stored.ContainsFile(P("/moved.txt")));
  EXPECT_TRUE(stored.ContainsFile(P("/other.txt")));
  std::vector<std::string> paths;
  for (const auto& e : h.store->Get()) paths.push_back(e.path());
  // Sorted so that the check does not depend on the store's order. Only the two paths that really
  // failed appear; the skipped actions leave no errors of their own.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/a.txt", "/x.txt"}));
}

// File renames are recorded many to a write, never a write per rename; a failed one between
// them leaves its file's record as it was and the others are recorded.
TEST_F(PerformTest, FileRenamesAreRecordedTogether) {
  constexpr int kFiles = 250;
  std::vector<std::string> entries{"/d/"};
  // This record repeats the tree entries with the same names, sizes and times, so that the stored
  // state agrees with both sides before the renames.
  auto d = model::NewFolder(P("/d"));
  for (int i = 0; i < kFiles; ++i) {
    entries.push_back("/d/f" + std::to_string(i) + ":" + std::to_string(i + 1) + ":100");
    d->AddFile(model::NewFile("f" + std::to_string(i), model::Time::FromUnix(100), i + 1));
  }
  h.Edit([&](model::Tree& local, model::Tree& remote) {
    local = MakeTree(entries);
    remote = MakeTree(entries);
  });
  const db::Root root(h.root.ToBytes());
  // Records are saved one per folder: the root's lists the name d, and the record of /d holds the
  // files.
  auto top = model::NewFolder(P("/"));
  top->AddFolder("d");
  ASSERT_FALSE(h.database->Save(root, *top));
  ASSERT_FALSE(h.database->Save(root, *d));

  ActionSlice plan;
  for (int i = 0; i < kFiles; ++i) {
    plan.push_back(RenameAction(ActionType::RenameRemoteFile, "/d/f" + std::to_string(i), "/d/g" + std::to_string(i)));
  }
  h.performer->Fail(ActionType::RenameRemoteFile, P("/d/f7"), errors::New("Data error (cyclic redundancy check)"));
  int writes = 0;
  // The hook counts a write and then carries it out through store.Update; without that call
  // nothing would reach the database and the checks of the stored tree would fail.
  h.database->SetUpdateHookForTest([&](kv::DB& store, const std::function<Error(kv::WriteTx&)>& step) -> Error {
    ++writes;
    return store.Update(step);
  });
  Error err = Perform(plan);
  // Removed right after the plan because the hook refers to the local variable writes, which ends
  // with this test.
  h.database->SetUpdateHookForTest(nullptr);
  ASSERT_FALSE(err) << err.Message();
  // Five writes for 250 renames mean 50 or more renames to a write on average.
  EXPECT_LE(writes, 5) << "for " << plan.size() << " renames";
  model::Tree stored = h.Stored();
  for (int i = 0; i < kFiles; ++i) {
    const std::string n = std::to_string(i);
    // For i = 7 the rename failed, so f7 must still be recorded and g7 must not; for the other
    // numbers it is the reverse.
    EXPECT_EQ(stored.ContainsFile(P("/d/g" + n)), i != 7) << n;
    EXPECT_EQ(stored.ContainsFile(P("/d/f" + n)), i == 7) << n;
  }
}

TEST_F(PerformTest, TransfersThatFinishTogetherJoinTheStoredRecordsOfTheirFolders) {
  h.Edit([](model::Tree& local, model::Tree& remote) {
    local = MakeTree({"/d/", "/d/keep:1:100", "/d/u1:2:100", "/d/u2:3:100", "/d/bad:4:100", "/e/", "/e/u3:5:100"});
    remote = MakeTree({"/d/", "/d/keep:1:100", "/e/"});
  });
  const db::Root root(h.root.ToBytes());
  // The stored state matches the remote side: /d knows only keep, /e is empty, and the uploads
  // have to be added to these records.
  for (const char* path : {"/", "/d", "/e"}) {
    auto f = model::NewFolder(P(path));
    if (std::string(path) == "/") {
      f->AddFolder("d");
      f->AddFolder("e");
    }
    if (std::string(path) == "/d") f->AddFile(model::NewFile("keep", model::Time::FromUnix(100), 1));
    ASSERT_FALSE(h.database->Save(root, *f));
  }
  h.performer->Fail(ActionType::Upload, P("/d/bad"), errors::New("read: Data error (cyclic redundancy check)"));
  // Held uploads are all under way at once and end together on Release, which makes their results
  // meet in the same folder records.
  h.performer->Hold();
  Error result;
  std::thread run([&] {
    result = Perform({FileAction(ActionType::Upload, "/d", "u1", 2), FileAction(ActionType::Upload, "/d", "bad", 4),
                      FileAction(ActionType::Upload, "/d", "u2", 3), FileAction(ActionType::Upload, "/e", "u3", 5)});
  });
  // The answer is kept and asserted only after Release and join, so that a timeout here still lets
  // the thread finish.
  const bool held = h.performer->WaitHeld(ActionType::Upload, 4, 20s);
  h.performer->Release();
  run.join();
  ASSERT_TRUE(held);
  ASSERT_FALSE(result) << result.Message();
  model::Tree stored = h.Stored();
  // keep was in the record before the plan, so its presence shows that the uploads were joined to
  // the record and did not replace it.
  for (const char* path : {"/d/keep", "/d/u1", "/d/u2", "/e/u3"}) EXPECT_TRUE(stored.ContainsFile(P(path))) << path;
  EXPECT_FALSE(stored.ContainsFile(P("/d/bad")));
  ASSERT_EQ(h.store->Get().size(), 1u);
  EXPECT_EQ(h.store->Get()[0].path(), "/d/bad");
  auto pending = h.database->Pending(root);
  ASSERT_TRUE(pending) << pending.error().Message();
  // The pending notes must be gone after the plan, including the one for the upload that failed.
  EXPECT_TRUE(pending->empty());
}

// An upload planned without a checksum is noted pending with the one the plan takes and goes to
// the performer with that same checksum, so that the upload need not take it again.
TEST_F(PerformTest, AnUploadPlannedWithoutAChecksumCarriesTheOneNotedPending) {
  h.Edit([](model::Tree& local, model::Tree& remote) {
    local = MakeTree({"/d/", "/d/u:2:100"});
    remote = MakeTree({"/d/"});
  });
  Action a = FileAction(ActionType::Upload, "/d", "u", 2, 100);
  a.File->SetChecksum("");
  h.performer->Hold();
  Error result;
  std::thread run([&] { result = Perform({a}); });
  const bool held = h.performer->WaitHeld(ActionType::Upload, 1, 20s);
  // Read while the upload is still held, because a finished plan leaves no pending notes behind,
  // as the test above checks.
  auto pending = h.database->Pending(db::Root(h.root.ToBytes()));
  h.performer->Release();
  run.join();
  ASSERT_TRUE(held);
  ASSERT_FALSE(result) << result.Message();
  ASSERT_TRUE(pending) << pending.error().Message();
  ASSERT_EQ(pending->size(), 1u);
  const model::FileRef& noted = pending->front().folder->Files().front();
  ASSERT_TRUE(noted->HasChecksum());
  const std::vector<Action> done = h.performer->Done();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].File->Checksum(), noted->Checksum());
}

// One whose checksum cannot be taken is not noted, and the transfers around it still are.
TEST_F(PerformTest, AnUploadWithoutAChecksumToTakeIsLeftUnnotedAndTheOthersAreNoted) {
  h.Edit([](model::Tree& local, model::Tree& remote) {
    local = MakeTree({"/d/", "/d/u:2:100", "/d/w:4:100"});
    remote = MakeTree({"/d/"});
  });
  Action u = FileAction(ActionType::Upload, "/d", "u", 2, 100);
  u.File->SetChecksum("");
  // The local tree above has no such file, so there is no content to take a checksum from.
  Action gone = FileAction(ActionType::Upload, "/d", "gone", 3, 100);
  gone.File->SetChecksum("");
  Action w = FileAction(ActionType::Upload, "/d", "w", 4, 100);
  h.performer->Hold();
  Error result;
  std::thread run([&] { result = Perform({u, gone, w}); });
  // All three uploads must reach the performer: a missing note does not keep an upload from being
  // tried.
  const bool held = h.performer->WaitHeld(ActionType::Upload, 3, 20s);
  auto pending = h.database->Pending(db::Root(h.root.ToBytes()));
  h.performer->Release();
  run.join();
  ASSERT_TRUE(held);
  ASSERT_TRUE(pending) << pending.error().Message();
  std::vector<std::string> noted;
  for (const auto& p : *pending) {
    EXPECT_TRUE(p.upload);
    // A pending entry carries its file inside a folder record, so the path is put together again
    // from both: /d and u give /d/u.
    noted.push_back(p.folder->Path.Join(p.folder->Files().front()->Name).String());
  }
  std::sort(noted.begin(), noted.end());
  EXPECT_EQ(noted, (std::vector<std::string>{"/d/u", "/d/w"}));
}

TEST_F(PerformTest, OnlyTheLocalFoldersThatWereCreatedAreRecorded) {
  h.Edit([](model::Tree&, model::Tree& remote) { remote = MakeTree({"/a/", "/b/"}); });
  h.performer->Fail(ActionType::CreateLocalFolder, P("/b"), errors::New("disk says no"));
  // Unlike a failed file transfer, a folder that cannot be created makes the plan itself fail,
  // though its neighbour in the batch is still created and recorded.
  Error err = Perform({FolderAction(ActionType::CreateLocalFolder, "/", "a"), FolderAction(ActionType::CreateLocalFolder, "/", "b")});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(" local.mkdir.group"), std::string::npos) << err.Message();
  EXPECT_TRUE(h.Stored().Contains(P("/a")));
  EXPECT_FALSE(h.Stored().Contains(P("/b"))) << "a folder missing on disk must not read as synced";
  // The two numbers in the log line are the folders asked for and the folders created.
  EXPECT_TRUE(h.log->Has("Finished mkdir of 2 == 1 local folders in"));
}

TEST_F(PerformTest, ALocalWriteRefusedByTheFolderBlocksSync) {
  h.Edit([](model::Tree& local, model::Tree&) { local = MakeTree({"/ro/", "/ro/f.txt:1:100", "/rw/", "/rw/g.txt:1:100"}); });
  const Error denied = errors::PathError("unlink", "/home/u/Qorsa/ro/f.txt", EACCES);
  h.performer->Fail(ActionType::DeleteLocalFile, P("/ro/f.txt"), denied);
  h.performer->Fail(ActionType::DeleteLocalFile, P("/rw/g.txt"), denied);
  // Both deletions fail with the same error, so this entry for the folder's full path is the only
  // thing that tells the two cases apart.
  h.writable[h.root.Join("ro").String()] = false;

  Error err = Perform({FileAction(ActionType::DeleteLocalFile, "/ro", "f.txt", 1)});
  const auto* b = syncerrors::IsBlockingError(err);
  ASSERT_NE(b, nullptr) << err.Message();
  EXPECT_EQ(b->Code(), ::qerror::PermissionDeniedFolder);
  // The blocking error names the folder whose permissions are at fault, while its text names the
  // file that could not be deleted.
  EXPECT_EQ(b->Path(), P("/ro"));
  EXPECT_EQ(b->Error(), "delete-local-file [/ro/f.txt] could not occur due to the folders permissions");

  // A writable folder: the failure is the file's own, and ends the plan unchanged.
  err = Perform({FileAction(ActionType::DeleteLocalFile, "/rw", "g.txt", 1)});
  EXPECT_EQ(syncerrors::IsBlockingError(err), nullptr);
  EXPECT_EQ(err.Message(), denied.Message());
}

TEST_F(PerformTest, ItemsKnownOnBothSidesAreOnlyRecorded) {
  h.Edit([](model::Tree& local, model::Tree& remote) {
    local = MakeTree({"/k/", "/j/"});
    remote = MakeTree({"/k/", "/j/"});
  });
  Action k = FolderAction(ActionType::PersistBothKnownFolder, "/", "k");
  // The chained action puts the name into the parent's record, while the first records the folder
  // itself; the checks at the end look at one result of each kind.
  k.Next = std::make_shared<Action>(FolderAction(ActionType::AddToParent, "/", "k"));
  Action j = FolderAction(ActionType::PersistBothKnownFolder, "/", "j");
  j.Next = std::make_shared<Action>(FolderAction(ActionType::AddToParent, "/", "j"));
  ASSERT_FALSE(Perform({k, j}));
  // The performer is never asked, since both sides already have the folders and only the database
  // lacks them.
  EXPECT_EQ(h.performer->Done().size(), 0u);
  EXPECT_TRUE(h.log->Has("persist-both-known-folder n:2 in"));
  model::Tree stored = h.Stored();
  EXPECT_TRUE(stored.Contains(P("/k")));
  EXPECT_TRUE(stored.TryGet(P("/"))->ContainsFolder("j"));
}

TEST_F(PerformTest, TheSyncCompletePlanStampsTheEngine) {
  // Moves the clock away from its starting time, so that the stamp checked below can only come
  // from this plan.
  h.clock.Advance(5h);
  ASSERT_FALSE(Perform(SyncCompletePlan()));
  auto lines = h.log->Lines();
  // std::find compares whole lines, so the blank at the end of the text is part of what must
  // match.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Starting sync-complete "), lines.end());
  EXPECT_EQ(h.engine->Status().LastUpdated, h.clock.Now());
}

TEST_F(PerformTest, ACancelledPlanPerformsNothing) {
  h.Edit([](model::Tree&, model::Tree& remote) { remote = MakeTree({"/a.txt:1:100"}); });
  auto [ctx, cancel] = concurrent::WithCancel(concurrent::Background());
  // Cancelled before the plan starts, so the download must not be attempted even once, although
  // the remote side has the file ready.
  cancel();
  Error err = h.engine->PerformActions(ctx, {FileAction(ActionType::Download, "/", "a.txt", 1)});
  EXPECT_TRUE(err.SameAs(ErrActionCancelled())) << err.Message();
  EXPECT_EQ(h.performer->Attempts(ActionType::Download), 0);
  EXPECT_TRUE(h.log->Has("sync perform cancelled"));
}

}  // namespace
}  // namespace qorsa::sync

/*
 * Runs whole sync rounds of an engine held by a test harness and checks what they leave behind:
 * both trees, the stored database tree, the performed actions, the log, the error store and the
 * dump files. The usual path is to edit the local and remote trees, run a round so that the
 * database records them, edit again, and judge the next round. The performer's action list spans
 * rounds, so tests note its length first and look only at what came after. Tests about timing hold
 * the performer's actions or hook the reads of the two sides, which makes a stop or a failure land
 * at a known moment.
 */
#include "sync/sync.h"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/network/qftp/port.h"
#include "sync/model/modeltest/modeltest.h"
#include "sync/synctest/synctest.h"
#include "tools/testsupport/eventually.h"

namespace qorsa::sync {
namespace {

using model::ActionType;
using modeltest::MakeTree;
using synctest::Harness;
using synctest::CountOf;
using synctest::DropNumberedRootFiles;
using synctest::NumberedFiles;
using synctest::P;
using namespace std::chrono_literals;

// The actions a round performed beyond those done before it.
std::vector<model::Action> Since(Harness& h, std::size_t before) {
  // Done is taken once into a local, so both iterators below belong to the same list. The count
  // passed in must come from an earlier Done of the same performer; a larger one would start past
  // the end.
  auto all = h.performer->Done();
  return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
}

// An entry is path:size:time, so "/a.txt:1:10" is one byte modified at second 10, and a trailing
// slash makes a folder. Only the two sides are written here. The database learns of the files in
// the next round, which is why tests run one before they make the edit they are about.
void Seed(Harness& h, const std::vector<std::string>& entries) {
  h.Edit([&](model::Tree& local, model::Tree& remote) {
    local = MakeTree(entries);
    remote = MakeTree(entries);
  });
}

TEST(SyncRound, ConvergesFromAnEmptyDatabaseInOneRoundAndThenPlansNothing) {
  Harness h;
  h.Edit([](model::Tree& local, model::Tree& remote) {
    // Only /both/same.txt is on both sides. The other files each exist on one side, so with no
    // database records they have to be read as additions to carry over, not as deletions.
    local = MakeTree({"/docs/", "/docs/a.txt:5:60", "/top.txt:3:10", "/both/", "/both/same.txt:4:40", "/empty/"});
    remote = MakeTree({"/photos/p.jpg:7:70", "/docs/b.txt:2:20", "/both/", "/both/same.txt:4:40"});
  });
  ASSERT_FALSE(h.Round());
  std::string why;
  EXPECT_TRUE(h.Converged(&why)) << why;
  // The whole history is compared, so this also shows that building the engine adds no state
  // before the round.
  EXPECT_EQ(h.context->States(),
            (std::vector<SyncState>{::status::Evaluating, ::status::Working, ::status::Idle}));
  EXPECT_NE(h.engine->Status().LastUpdated, std::chrono::system_clock::time_point{});

  const std::size_t before = h.performer->Done().size();
  // Moving the clock lets the LastUpdated check below tell this round's time from that of the
  // first. The clock stands still during a round, hence the "0s" in the log line.
  h.clock.Advance(1h);
  ASSERT_FALSE(h.Round());
  auto second = Since(h, before);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].ActionType, ActionType::SyncComplete);
  EXPECT_TRUE(h.log->Has("* sync is up to date!"));
  EXPECT_TRUE(h.log->Has(" local  vs database in 0s (")) << "the diff line names its time";
  EXPECT_TRUE(h.log->Has("=> 0 added 0 deleted 0 changed 0 renamed"));
  EXPECT_EQ(h.engine->Status().LastUpdated, h.clock.Now());
  // A round with nothing to do never reports Working.
  auto states = h.context->States();
  EXPECT_EQ(std::vector<SyncState>(states.end() - 2, states.end()),
            (std::vector<SyncState>{::status::Evaluating, ::status::Idle}));
  auto [local, remote] = h.engine->Counts();
  // Three local files and three remote ones with same.txt in common: 3 + 3 - 1 = 5 on each side.
  EXPECT_EQ(local.Files, 5);
  EXPECT_EQ(remote.Files, 5);
}

TEST(SyncRound, ARoundTakesTheTreeReadBeforeItUnlessTheDatabaseChangedSince) {
  Harness h;
  Seed(h, {"/a.txt:1:10", "/d/", "/d/e.txt:1:10"});
  ASSERT_FALSE(h.Round());
  const db::Root key(h.root.ToBytes());
  // Reads the running number of database loads. Tests compare two readings, so the loads made
  // while building the harness do not matter.
  auto loads = [&] { return h.sources->DatabaseSide().Loads(); };

  // Nothing written in between: the read of the engine's construction serves its first round,
  // and an up-to-date round leaves its tree to the next one.
  h.NewEngine();
  // Taken after NewEngine, so the load made by the construction is already counted, and an
  // unchanged number means that the round used that tree.
  int before = loads();
  std::size_t done = h.performer->Done().size();
  ASSERT_FALSE(h.Round());
  EXPECT_EQ(loads(), before);
  EXPECT_EQ(Since(h, done).size(), 1u) << "up to date: only the completion";
  ASSERT_FALSE(h.Round());
  EXPECT_EQ(loads(), before);

  // A round that acted reads what it wrote once more, to count the files, and the next round
  // starts from that tree: it knows the download.
  h.Edit([](model::Tree&, model::Tree& remote) {
    remote.TryGet(P("/d"))->AddFile(model::NewFile("n.txt", model::Time::FromUnix(20), 2));
  });
  // The remote side alone has gained /d/n.txt, so the round has one download to do. The single
  // extra load is the read-back after acting, and the count of 3 is a.txt, e.txt and n.txt.
  before = loads();
  ASSERT_FALSE(h.Round());
  EXPECT_EQ(loads(), before + 1);
  EXPECT_EQ(h.engine->Counts().first.Files, 3);
  before = loads();
  done = h.performer->Done().size();
  ASSERT_FALSE(h.Round());
  EXPECT_EQ(loads(), before);
  EXPECT_EQ(Since(h, done).size(), 1u) << "the download is known: only the completion";
  std::string why;
  EXPECT_TRUE(h.Converged(&why)) << why;

  // A write after the read, by the engine's construction, by an up-to-date round or at the end
  // of a round that acted: the round reads again and sees it. A stale tree would still hold
  // a.txt, find both sides equal to it, and never record the file again.
  for (const char* after : {"a new engine", "an up-to-date round", "a round that acted"}) {
    SCOPED_TRACE(after);
    // Wrapping one side in std::string compares the text; two plain const char pointers would
    // compare addresses.
    if (after == std::string("a new engine")) h.NewEngine();
    if (after == std::string("a round that acted")) {
      h.Edit([](model::Tree& local, model::Tree&) {
        local.TryGet(P("/d"))->AddFile(model::NewFile("up.txt", model::Time::FromUnix(30), 3));
      });
      // Taken after the edit and before the round, so that the check below proves an action beyond
      // the completion. Without it the case could pass as one more up-to-date round.
      done = h.performer->Done().size();
      ASSERT_FALSE(h.Round());
      ASSERT_GT(Since(h, done).size(), 1u) << "the round uploaded";
    } else {
      ASSERT_FALSE(h.Round());
    }
    before = loads();
    // Edits the stored record of the top folder directly, behind the engine's back. Neither side's
    // tree changes, so only a fresh read of the database can show that a.txt is no longer
    // recorded.
    auto top = h.database->Get(key, P("/"));
    ASSERT_TRUE(top);
    (*top)->RemoveFile("a.txt");
    ASSERT_FALSE(h.database->Save(key, **top));
    // Confirms that the record is really gone, so its presence after the round can only mean that
    // the round wrote it again.
    ASSERT_FALSE(h.Stored().ContainsFile(P("/a.txt")));
    ASSERT_FALSE(h.Round());
    // The number is left open because a round that records something may load once before and once
    // after acting.
    EXPECT_GT(loads(), before);
    EXPECT_TRUE(h.Stored().ContainsFile(P("/a.txt")));
  }
}

// A dump follows its tree in whatever changed, also where no difference shows (a creation time,
// a record's generation), and stays as it is while its tree is the same.
TEST(SyncRound, TheDumpsFollowTheirTreesAlsoWhereNoDifferenceShows) {
  Harness h;
  Seed(h, {"/a.txt:1:10", "/d/", "/d/e.txt:1:10"});
  ASSERT_FALSE(h.Round());
  // The first round began with an empty database. The second finds everything recorded, so the
  // texts kept below as a baseline belong to a settled state.
  ASSERT_FALSE(h.Round());
  auto dumped = [&](const char* name) {
    auto bytes = fsenv::ReadFile(h.env, h.data.Join(name));
    EXPECT_TRUE(bytes.has_value()) << name;
    return bytes ? *bytes : std::string();
  };
  const std::string local = dumped("local.tree"), stored = dumped("database.tree");

  // Only the creation time changes, which is no difference to sync. The local dump must still
  // follow it: second 77 is written as 77000, in milliseconds. The database dump must not move,
  // since nothing was recorded.
  h.Edit([](model::Tree& l, model::Tree&) { l.TryGet(P("/d"))->Files().front()->SetCre(model::Time::FromUnix(77)); });
  ASSERT_FALSE(h.Round());
  EXPECT_NE(dumped("local.tree"), local);
  EXPECT_NE(dumped("local.tree").find("\"created\": 77000"), std::string::npos) << dumped("local.tree");
  EXPECT_EQ(dumped("database.tree"), stored);

  const db::Root key(h.root.ToBytes());
  auto top = h.database->Get(key, P("/"));
  ASSERT_TRUE(top);
  (*top)->Generation += 5;
  // The raised generation is saved straight to the database and touches neither side, so the round
  // has nothing to transfer and yet has to write a new database dump.
  ASSERT_FALSE(h.database->Save(key, **top));
  ASSERT_FALSE(h.Round());
  EXPECT_NE(dumped("database.tree"), stored);
  // Comparing with the stored tree's own text shows that the dump is current, not merely different
  // from before.
  EXPECT_EQ(dumped("database.tree"), h.Stored().String());
}

TEST(SyncRound, ChangesOnEitherSideReachTheOtherAndAConflictKeepsBothVersions) {
  Harness h;
  Seed(h, {"/a.txt:1:10", "/b.txt:1:10", "/c.txt:1:10", "/d/", "/d/e.txt:1:10"});
  ASSERT_FALSE(h.Round());
  // Covers each kind of change in a single round, measured against the synced state in which every
  // file has size 1 and time 10. For a.txt both sides moved away from that state, to sizes 10 and
  // 20, so neither may overwrite the other.
  h.Edit([](model::Tree& local, model::Tree& remote) {
    local.TryGet(P("/"))->AddFile(model::NewFile("a.txt", model::Time::FromUnix(20), 10));   // both changed
    remote.TryGet(P("/"))->AddFile(model::NewFile("a.txt", model::Time::FromUnix(30), 20));
    local.TryGet(P("/"))->AddFile(model::NewFile("b.txt", model::Time::FromUnix(40), 4));    // local only
    remote.TryGet(P("/"))->RemoveFile("c.txt");                                                // remote delete
    remote.TryGet(P("/d"))->AddFile(model::NewFile("new.txt", model::Time::FromUnix(50), 6));  // remote add
  });
  ASSERT_FALSE(h.Round());
  std::string why;
  ASSERT_TRUE(h.Converged(&why)) << why;
  // The trees are read directly from here on, and top refers into one of them, so the lock is held
  // to the end of the test.
  std::lock_guard lock(h.world.mu);
  const model::Folder& top = *h.world.w.local.TryGet(P("/"));
  std::vector<std::int64_t> sizes;
  for (const auto& f : top.Files()) {
    // Matches by first letter because the name given to the second version is not fixed here. The
    // sizes tell the versions apart, and they are sorted because their order in the folder is not
    // part of the rule.
    if (f->Name.starts_with("a")) sizes.push_back(f->Size);
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{10, 20})) << "both versions of a.txt are kept";
  EXPECT_EQ(top.Find("b.txt")->Size, 4);
  EXPECT_EQ(top.Find("c.txt"), nullptr);
  EXPECT_NE(h.world.w.local.TryGet(P("/d"))->Find("new.txt"), nullptr);
}

TEST(SyncRound, AFailedDownloadIsNotRecordedAndTheNextRoundTriesAgain) {
  Harness h;
  h.Edit([](model::Tree&, model::Tree& remote) { remote = MakeTree({"/x.txt:3:30", "/y.txt:4:40"}); });
  // Only x.txt fails. That y.txt is recorded all the same shows that one failed path does not hold
  // back the others in its round.
  h.performer->Fail(ActionType::Download, P("/x.txt"), qftp::ErrNotFound());
  ASSERT_FALSE(h.Round()) << "a stored per-path failure does not end the round";
  auto errs = h.store->Get();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code(), ::qerror::ServerCouldNotFindFile);
  EXPECT_FALSE(h.Stored().ContainsFile(P("/x.txt")));
  EXPECT_TRUE(h.Stored().ContainsFile(P("/y.txt")));

  const int attempts = h.performer->Attempts(ActionType::Download);
  ASSERT_FALSE(h.Round());
  // Exactly one more attempt: x.txt has no record and is planned again, while y.txt is recorded
  // and is left alone.
  EXPECT_EQ(h.performer->Attempts(ActionType::Download), attempts + 1) << "the next round sees the file again";
}

TEST(SyncRound, ARefusedRemoteFolderCreationEndsTheRoundIncomplete) {
  Harness h;
  Seed(h, {"/keep.txt:1:10"});
  ASSERT_FALSE(h.Round());
  // Kept before the clock moves on, so a round that wrongly counted as complete would show a time
  // one hour later.
  const auto completed = h.engine->Status().LastUpdated;
  h.clock.Advance(1h);
  h.Edit([](model::Tree& local, model::Tree&) {
    // A new folder is written twice, as an entry of its parent and as a folder under its own path.
    // The second has to exist before TryGet below can add a file to it.
    local.TryGet(P("/"))->AddFolder("new");
    local.Add(model::NewFolder(P("/new")));
    local.TryGet(P("/new"))->AddFile(model::NewFile("f.txt", model::Time::FromUnix(5), 5));
  });
  Error locked(std::make_shared<apierror::ApiError>(
      "x", 2, Error(), nullptr, apierror::OldJsonError{.Message = "locked", .Errors = {{3, "QUOTA_FULL_WRITE_LOCKED"}}}));
  h.performer->Fail(ActionType::CreateRemoteFolder, P("/new"), locked);
  Error err = h.Round();
  // A refused folder is more than a failure of one path, because the upload of f.txt depends on
  // it. The round therefore ends with an error of its own, unlike a failed download, while the
  // cause is kept in the error store.
  EXPECT_TRUE(err.SameAs(ErrPlanIncomplete())) << err.Message();
  EXPECT_EQ(h.performer->Attempts(ActionType::Upload), 0) << "nothing is uploaded into the missing folder";
  EXPECT_EQ(h.engine->Status().LastUpdated, completed) << "the round does not read as up to date";
  auto errs = h.store->Get();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code(), ::qerror::WriteLocked);
  EXPECT_TRUE(h.log->Has("error creating 1 remote folders in"));
  EXPECT_FALSE(h.Stored().Contains(P("/new")));
}

TEST(SyncRound, MassDeletionWaitsForConfirmationAndDeletesNothing) {
  struct Case {
    const char* name;
    int root, inD;  // the synced files
    std::function<void(model::Tree& local, model::Tree& remote)> edit;
    bool blocked;
  };
  // The cases mark out the limits. A side left with no files blocks at any size, even with 4
  // files. Otherwise more than half must be gone, so 51 of 100 blocks and 50 does not, and the
  // number must also reach a floor that lies above 49 and at most at 51: 49 of 60 passes although
  // it is over 80 percent.
  const std::vector<Case> cases{
      {"local root emptied", 2, 2, [](model::Tree& l, model::Tree&) { l = MakeTree({}); }, true},
      {"remote listing empty", 2, 2, [](model::Tree&, model::Tree& r) { r = MakeTree({}); }, true},
      {"five of nine files deleted: a small folder", 5, 4, [](model::Tree& l, model::Tree&) { DropNumberedRootFiles(l, 5); },
       false},
      {"51 of 100 deleted locally", 60, 40, [](model::Tree& l, model::Tree&) { DropNumberedRootFiles(l, 51); }, true},
      {"half of 100 deleted", 60, 40, [](model::Tree& l, model::Tree&) { DropNumberedRootFiles(l, 50); }, false},
      {"a folder holding 60 of 100 files deleted remotely", 40, 60,
       [](model::Tree&, model::Tree& r) {
         // Both the parent's entry and the folder itself are removed, so the tree does not keep a
         // half of it.
         r.TryGet(P("/"))->RemoveFolder("d");
         r.RemoveFolder(P("/d"));
       },
       true},
      {"49 of 60 deleted: below the floor", 60, 0, [](model::Tree& l, model::Tree&) { DropNumberedRootFiles(l, 49); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each case keeps actions, records and confirmations from carrying over to
    // the next.
    Harness h;
    Seed(h, NumberedFiles(c.root, c.inD));
    ASSERT_FALSE(h.Round());
    h.Edit(c.edit);
    Error err = h.Round();
    // Below the limits the deletions go through without any confirmation, so both sides have to
    // agree after this one round.
    if (!c.blocked) {
      EXPECT_FALSE(err) << err.Message();
      std::string why;
      EXPECT_TRUE(h.Converged(&why)) << why;
      continue;
    }
    const auto* blocking = syncerrors::IsBlockingError(err);
    ASSERT_NE(blocking, nullptr) << err.Message();
    EXPECT_EQ(blocking->Code(), syncerrors::kMassDeletionNeedsConfirmation);
    EXPECT_NE(err.Message().find("qorsa-cli sync start --force"), std::string::npos) << err.Message();
    // Counts over the whole life of the harness, which is enough because the seeding round had
    // nothing to delete. Folders are included, since deleting one would take its files along.
    EXPECT_EQ(CountOf(h.performer->Done(), ActionType::DeleteLocalFile) +
                  CountOf(h.performer->Done(), ActionType::DeleteRemoteFile) +
                  CountOf(h.performer->Done(), ActionType::DeleteLocalFolder) +
                  CountOf(h.performer->Done(), ActionType::DeleteRemoteFolder),
              0);
    // The records are what make a missing file read as deleted. If the blocked round dropped them,
    // the copies on the other side would look like new files in the next round.
    EXPECT_EQ(h.Stored().ReloadStats().Files, c.root + c.inD) << "the last-synced state is kept";
    EXPECT_EQ(h.Round().Message(), err.Message()) << "it stays blocked until confirmed";

    h.engine->ConfirmMassDeletion();
    ASSERT_FALSE(h.Round());
    std::string why;
    EXPECT_TRUE(h.Converged(&why)) << why;
  }
}

TEST(SyncRound, AConfirmationHoldsForTheNextRoundOnly) {
  Harness h;
  Seed(h, {"/a.txt:1:10", "/b.txt:1:10"});
  ASSERT_FALSE(h.Round());
  h.engine->ConfirmMassDeletion();
  // This round finishes with nothing to delete and still uses up the confirmation. Otherwise a
  // confirmation given early could let through a mass deletion that the user has never seen.
  ASSERT_FALSE(h.Round()) << "a round with nothing to delete";
  h.Edit([](model::Tree& local, model::Tree&) { local = MakeTree({}); });
  Error err = h.Round();
  ASSERT_NE(syncerrors::IsBlockingError(err), nullptr) << "the earlier confirmation no longer counts: " << err.Message();
  EXPECT_EQ(h.Stored().ReloadStats().Files, 2);
}

// Runs a round with the performer holding its actions, stops it once n actions of type are
// held, and gives the round's outcome; the round has ended either way.
Error RoundStoppedWhileHeld(Harness& h, ActionType type, int n) {
  // Set before the thread starts, so no action can slip through ahead of the stop. The performer
  // is still holding when this function returns; callers release and reset it before they run
  // another round.
  h.performer->Hold();
  Error result;
  std::thread round([&] { result = h.Round(); });
  // Does not return on failure: the thread still has to be stopped and joined, because destroying
  // a joinable std::thread ends the program.
  EXPECT_TRUE(h.performer->WaitHeld(type, n, 10s)) << n << " held actions never came";
  h.engine->Stop();
  // The join also makes reading result correct, as the round's thread writes it without a lock.
  round.join();
  return result;
}

// A stop while the confirmed deletions run leaves them to the next round: the user confirmed
// them and did not take that back.
TEST(SyncRound, AConfirmedRoundStoppedWhileItDeletesKeepsTheConfirmation) {
  Harness h;
  Seed(h, {"/a.txt:1:10", "/b.txt:1:10", "/c.txt:1:10", "/d.txt:1:10"});
  ASSERT_FALSE(h.Round());
  h.Edit([](model::Tree& local, model::Tree&) { local = MakeTree({}); });
  ASSERT_NE(syncerrors::IsBlockingError(h.Round()), nullptr);
  h.engine->ConfirmMassDeletion();
  // Four remote deletions are due, and one held is enough to know that the confirmed plan has
  // begun to run.
  const Error result = RoundStoppedWhileHeld(h, ActionType::DeleteRemoteFile, 1);
  EXPECT_TRUE(result.SameAs(ErrActionCancelled())) << result.Message();
  h.performer->Release();
  h.performer->Reset();
  // No second ConfirmMassDeletion comes before this round, so it can only succeed if the stopped
  // round left the confirmation in place. A round that runs to its end uses it up.
  Error next = h.Round();
  EXPECT_FALSE(next) << next.Message();
  std::string why;
  EXPECT_TRUE(h.Converged(&why)) << why;
}

TEST(SyncRound, ACancelledListingEndsTheRoundCancelledAndKeepsTheEarlierDumps) {
  Harness h;
  Seed(h, {"/a.txt:1:10"});
  ASSERT_FALSE(h.Round());
  auto remoteDump = h.data.Join("remote.tree");
  auto before = fsenv::ReadFile(h.env, remoteDump);
  ASSERT_TRUE(before.has_value());
  // Gives the remote tree something new, so a dump written in spite of the cancellation would
  // differ from the earlier one.
  h.Edit([](model::Tree&, model::Tree& remote) { remote.TryGet(P("/"))->AddFile(model::NewFile("n.txt", model::Time::FromUnix(1), 1)); });
  // The cancellation comes from the listing itself, not from a call to Stop, and is wrapped in a
  // message. The round has to recognise it through the wrapping and report its own cancelled
  // error.
  h.sources->RemoteSide().before = [](const concurrent::Context&) {
    return errors::Wrap(concurrent::Canceled(), "list sync root");
  };
  Error err = h.Round();
  EXPECT_TRUE(err.SameAs(ErrActionCancelled())) << err.Message();
  EXPECT_EQ(*fsenv::ReadFile(h.env, remoteDump), *before);
  EXPECT_EQ(h.context->State(), ::status::Idle);
}

// Waits until the context ends; false when the limit passes first.
bool EndsWithin(const concurrent::Context& ctx, std::chrono::seconds limit) {
  return testsupport::Eventually([&] { return bool(ctx.Err()); }, limit);
}

// The listing runs beside the local scan; a side that waits here lets the other one act first.
struct SideProbe {
  // The members are atomic because the hook may run on another thread than the test that reads
  // them.
  std::atomic<bool> entered{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> ended{false};
  // Waits for its context to end, then takes a moment before it returns err (or the context's
  // error): a round that did not wait for the side would return first.
  std::function<Error(const concurrent::Context&)> WaitForCancel(Error err = {}) {
    // The returned function keeps a pointer to this probe, so the probe must outlive each round
    // that uses it.
    return [this, err](const concurrent::Context& ctx) -> Error {
      entered = true;
      // Stays false when the context was not ended within 20 seconds, so a side that nobody
      // cancels fails the test instead of hanging it.
      cancelled = EndsWithin(ctx, 20s);
      std::this_thread::sleep_for(50ms);
      ended = true;
      return err ? err : ctx.Err();
    };
  }
};

TEST(SyncRoundSources, AFailedListingEndsTheRunningScanAndItsErrorWins) {
  Harness h;
  Seed(h, {"/a.txt:1:10"});
  ASSERT_FALSE(h.Round());
  const auto remoteDump = fsenv::ReadFile(h.env, h.data.Join("remote.tree"));
  const auto localDump = fsenv::ReadFile(h.env, h.data.Join("local.tree"));
  ASSERT_TRUE(remoteDump.has_value() && localDump.has_value());
  h.Edit([](model::Tree& local, model::Tree& remote) {
    // Both trees gain a file, so a dump written by the failing round would no longer equal the
    // copies kept above.
    local.TryGet(P("/"))->AddFile(model::NewFile("l.txt", model::Time::FromUnix(1), 1));
    remote.TryGet(P("/"))->AddFile(model::NewFile("r.txt", model::Time::FromUnix(1), 1));
  });
  SideProbe scan;
  // The scan answers its cancellation with an error of its own, so there are two to choose from.
  // The one that came first and caused the cancellation must win.
  h.sources->LocalSide().before = scan.WaitForCancel(errors::New("scan broke"));
  h.sources->RemoteSide().before = [&](const concurrent::Context&) {
    // The listing fails once the scan runs.
    (void)testsupport::Eventually([&] { return scan.entered.load(); }, 20s);
    return errors::New("listing broke");
  };
  // The seeding round has already logged lines for both sides, so only lines from here on may be
  // judged.
  const std::size_t linesBefore = h.log->Lines().size();
  Error err = h.Round();
  EXPECT_EQ(err.Message(), "listing broke");
  EXPECT_TRUE(scan.entered && scan.cancelled && scan.ended) << "the scan was not cancelled and waited for";
  const auto lines = h.log->Lines();
  for (std::size_t i = linesBefore; i < lines.size(); ++i) {
    EXPECT_FALSE(lines[i].starts_with(" remote   ") || lines[i].starts_with(" local    ")) << lines[i];
  }
  EXPECT_EQ(*fsenv::ReadFile(h.env, h.data.Join("remote.tree")), *remoteDump);
  EXPECT_EQ(*fsenv::ReadFile(h.env, h.data.Join("local.tree")), *localDump);
  EXPECT_EQ(h.context->State(), ::status::Idle);
}

TEST(SyncRoundSources, AFailedScanCancelsTheRunningListingAndWaitsForIt) {
  Harness h;
  Seed(h, {"/a.txt:1:10"});
  SideProbe listing;
  // Returns the context's error once cancelled. The round has to treat that as a result of the
  // scan's failure and still report "scan broke".
  h.sources->RemoteSide().before = listing.WaitForCancel();
  h.sources->LocalSide().before = [&](const concurrent::Context&) {
    (void)testsupport::Eventually([&] { return listing.entered.load(); }, 20s);
    return errors::New("scan broke");
  };
  Error err = h.Round();
  // Read straight after Round returns, before the checks below can give a listing that is still
  // running time to finish.
  const bool endedBeforeReturn = listing.ended;
  EXPECT_EQ(err.Message(), "scan broke") << "a listing the scan cancelled does not fail the round";
  EXPECT_TRUE(listing.cancelled);
  EXPECT_TRUE(endedBeforeReturn) << "the round returned while its listing ran";
  // No round ran before this one, so the file can only exist if the cancelled listing was dumped.
  EXPECT_FALSE(fsenv::ReadFile(h.env, h.data.Join("remote.tree")).has_value());
}

TEST(SyncRoundSources, AScanThatFailsAfterTheListingEndedKeepsTheListingsReport) {
  Harness h;
  Seed(h, {"/a.txt:1:10", "/b/c.txt:2:20"});
  std::atomic<bool> listed{false};
  // An empty Error from the hook lets the read itself go on, so this listing succeeds and gets its
  // log line and its dump although the round fails.
  h.sources->RemoteSide().before = [&](const concurrent::Context&) {
    listed = true;
    return Error();
  };
  h.sources->LocalSide().before = [&](const concurrent::Context&) {
    (void)testsupport::Eventually([&] { return listed.load(); }, 20s);
    return errors::New("scan broke");
  };
  Error err = h.Round();
  EXPECT_EQ(err.Message(), "scan broke");
  EXPECT_TRUE(h.log->Has(" remote   ")) << "the listing's line is missing";
  EXPECT_FALSE(h.log->Has(" local    "));
  EXPECT_TRUE(fsenv::ReadFile(h.env, h.data.Join("remote.tree")).has_value());
  EXPECT_FALSE(fsenv::ReadFile(h.env, h.data.Join("local.tree")).has_value());
}

TEST(SyncRoundSources, AStopWhileBothSidesAreReadWaitsForTheListing) {
  Harness h;
  Seed(h, {"/a.txt:1:10"});
  SideProbe listing, scan;
  h.sources->RemoteSide().before = listing.WaitForCancel();
  h.sources->LocalSide().before = scan.WaitForCancel();
  Error result;
  std::atomic<bool> endedBeforeReturn{false};
  std::thread round([&] {
    result = h.Round();
    // Read on the round's own thread right after the return. Reading it after the join would leave
    // a late listing time to end and hide that the round had not waited.
    endedBeforeReturn = listing.ended.load();
  });
  // Stop is called only once both sides are inside their hooks, so the test covers a stop during
  // the reads and not before them.
  EXPECT_TRUE(testsupport::Eventually([&] { return listing.entered && scan.entered; }, 20s));
  h.engine->Stop();
  round.join();
  EXPECT_TRUE(result.SameAs(ErrActionCancelled())) << result.Message();
  EXPECT_TRUE(listing.cancelled && scan.cancelled);
  EXPECT_TRUE(endedBeforeReturn) << "the round returned while its listing ran";
  EXPECT_EQ(h.context->State(), ::status::Idle);
}

TEST(SyncRoundSources, TheReportedLinesKeepTheOrderDatabaseRemoteLocal) {
  Harness h;
  Seed(h, {"/a.txt:1:10"});
  // The listing ends last, long after the scan.
  h.sources->RemoteSide().before = [](const concurrent::Context&) {
    std::this_thread::sleep_for(50ms);
    return Error();
  };
  ASSERT_FALSE(h.Round());
  std::vector<std::string> order;
  for (const std::string& line : h.log->Lines()) {
    for (const char* label : {" database ", " remote   ", " local    "}) {
      if (line.starts_with(label)) order.push_back(label);
    }
  }
  // Comparing the whole list also fixes that each of the three lines appears exactly once.
  EXPECT_EQ(order, (std::vector<std::string>{" database ", " remote   ", " local    "}));
}

// The dump is a copy of the text file the listing came with, or the tree saved when that file
// cannot be read: byte for byte the same either way.
TEST(SyncRoundSources, ARemoteTreeThatComesWithItsTextIsDumpedByteForByteAsItsSave) {
  Harness h;
  // The nested and empty folders and the name outside ASCII are there to show any difference in
  // layout or encoding between a copied text and a saved tree.
  Seed(h, {"/a.txt:1:10", "/b/c\u00e9.txt:2:20", "/b/d/e.txt:3:30", "/empty/"});
  ASSERT_FALSE(h.Round());
  // This first dump was written without a text file from the listing, so it is the saved form that
  // both passes below are measured against. The remote tree does not change in between.
  const auto saved = fsenv::ReadFile(h.env, h.data.Join("remote.tree"));
  ASSERT_TRUE(saved.has_value());
  const localpath::LPath text = localpath::NewFromAbsolute("/home/u/.qorsa/cache/tree");
  for (bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "the text file is missing" : "the text file is there");
    // Removes the dump of the earlier round. Left in place, it would satisfy the comparison below
    // even if the round wrote nothing.
    ASSERT_FALSE(fsenv::RemoveAll(h.env, h.data.Join("remote.tree")));
    (void)fsenv::RemoveAll(h.env, text);
    h.sources->RemoteSide().textEnv = &h.env;
    h.sources->RemoteSide().textFile = text;
    h.sources->RemoteSide().textMissing = missing;
    ASSERT_FALSE(h.Round());
    const auto dumped = fsenv::ReadFile(h.env, h.data.Join("remote.tree"));
    ASSERT_TRUE(dumped.has_value());
    EXPECT_EQ(*dumped, *saved);
    auto there = fsenv::Exists(h.env, text);
    ASSERT_TRUE(there.has_value());
    // When the text file was there it must still be there afterwards: the round copies it and does
    // not move it away.
    EXPECT_EQ(*there, !missing);
  }
}

TEST(SyncRound, StopDuringADownloadBatchCancelsTheRoundAndRecordsOnlyWhatFinished) {
  Harness h;
  h.Edit([](model::Tree&, model::Tree& remote) { remote = MakeTree({"/a.txt:1:1", "/b.txt:1:2", "/c.txt:1:3"}); });
  // All three downloads are held, so none has finished when the stop comes and the database must
  // record no file at all.
  const Error result = RoundStoppedWhileHeld(h, ActionType::Download, 3);
  EXPECT_TRUE(result.SameAs(ErrActionCancelled())) << result.Message();
  EXPECT_EQ(h.Stored().ReloadStats().Files, 0);
  EXPECT_EQ(h.context->State(), ::status::Idle);

  h.performer->Release();
  h.performer->Reset();
  ASSERT_FALSE(h.Round());
  std::string why;
  EXPECT_TRUE(h.Converged(&why)) << why;
}

TEST(SyncRound, AMoveTheServiceRefusesBetweenUsersBecomesUploadsAndADeletion) {
  Harness h;
  Seed(h, {"/a/", "/a/f.txt:3:30", "/a/g.txt:4:40", "/keep.txt:1:10", "/k2.txt:1:10", "/shared/", "/shared/s.txt:2:20"});
  ASSERT_FALSE(h.Round());
  // The move is seen as a single rename of the remote folder /a, and it is that action, under its
  // old path, that is made to fail below.
  h.Edit([](model::Tree& local, model::Tree&) { modeltest::MoveSubtree(local, P("/a"), P("/shared/a")); });
  namespace fv2 = net::qorsa::openapi::file::v2;
  auto detail = std::make_shared<fv2::MoveResponse::MoveErrorMessage>();
  detail->set_move_error(fv2::MoveResponse::MOVE_BETWEEN_USERS);
  h.performer->Fail(ActionType::RenameRemoteFolder, P("/a"),
                    Error(std::make_shared<apierror::ApiError>("x", 9, Error(), detail, std::nullopt)));
  ASSERT_FALSE(h.Round());
  std::string why;
  EXPECT_TRUE(h.Converged(&why)) << why;
  // The refused rename is carried out another way in the same round: f.txt and g.txt are uploaded
  // to the new place, two uploads, and the old folder is deleted once.
  EXPECT_EQ(h.performer->Attempts(ActionType::Upload), 2);
  EXPECT_EQ(CountOf(h.performer->Done(), ActionType::DeleteRemoteFolder), 1);
  EXPECT_FALSE(h.Stored().Contains(P("/a")));
}

TEST(SyncRound, FoldersThatSwapNamesLocallyAreMatchedByTheirFilesOnTheOtherSide) {
  Harness h;
  Seed(h, {"/a/", "/a/x.txt:3:30", "/b/", "/b/y.txt:4:40", "/1.txt:1:1", "/2.txt:1:2", "/3.txt:1:3", "/4.txt:1:4"});
  ASSERT_FALSE(h.Round());
  h.Edit([](model::Tree& local, model::Tree&) {
    // The detour over /tmp keeps the second move from landing on a folder that still exists. In
    // the end /a holds y.txt and /b holds x.txt, and both folder names are there on either side,
    // so only the files show what happened.
    modeltest::MoveSubtree(local, P("/a"), P("/tmp"));
    modeltest::MoveSubtree(local, P("/b"), P("/a"));
    modeltest::MoveSubtree(local, P("/tmp"), P("/b"));
  });
  ASSERT_FALSE(h.Round());
  std::string why;
  EXPECT_TRUE(h.Converged(&why)) << why;
  std::lock_guard lock(h.world.mu);
  EXPECT_NE(h.world.w.remote.TryGet(P("/a"))->Find("y.txt"), nullptr);
  EXPECT_NE(h.world.w.remote.TryGet(P("/b"))->Find("x.txt"), nullptr);
  // One rename for x.txt and one for y.txt; no file content has to be transferred for the swap.
  EXPECT_EQ(CountOf(h.performer->Done(), ActionType::RenameRemoteFile), 2) << "moved, not copied";
}

TEST(SyncRound, TheTransferGroupsAreShownOnlyWhileTheirPlanRuns) {
  Harness h;
  h.Edit([](model::Tree&, model::Tree& remote) { remote = MakeTree({"/a.txt:5:1", "/b.txt:7:2"}); });
  h.performer->Hold();
  Error result;
  std::thread round([&] { result = h.Round(); });
  // Both downloads are held, so the plan is still running while the groups are polled. The group
  // covers the whole plan: two files of 5 and 7 bytes, 12 in total.
  ASSERT_TRUE(h.performer->WaitHeld(ActionType::Download, 2, 10s));
  auto group = h.observer->PollGroup("sync-downloads");
  EXPECT_TRUE(group.has_value());
  if (group) {
    EXPECT_EQ(group->totalfiles(), 2);
    EXPECT_EQ(group->totalbytes(), 12);
  }
  EXPECT_FALSE(h.observer->PollGroup("sync-uploads").has_value()) << "a plan without uploads shows none";
  h.performer->Release();
  round.join();
  ASSERT_FALSE(result) << result.Message();
  EXPECT_FALSE(h.observer->PollGroup("sync-downloads").has_value());
}

// An engine's configuration over the harness's parts, every required one set.
sync::Config WholeConfig(Harness& h) {
  sync::Config cfg;
  cfg.ErrorStore = h.store;
  cfg.Local = h.root;
  cfg.Database = h.database;
  cfg.Performer = h.performer;
  cfg.Sources = h.sources;
  cfg.Context = h.context;
  cfg.WorkingTree = h.workingTree;
  // The runtime points into the harness, so the harness must outlive any engine built from this
  // configuration.
  cfg.rt = runtime::Runtime{.env = &h.env, .clock = &h.clock, .executor = &h.executor};
  cfg.CanWriteFolder = [](const localpath::LPath&) { return true; };
  cfg.Log = h.log;
  return cfg;
}

TEST(SyncRound, ADeletedRootStopsTheRoundBeforeTheDatabase) {
  Harness h;
  h.engine.reset();
  bool deleted = true;
  // A fresh engine whose root is gone.
  {
    sync::Config cfg = WholeConfig(h);
    // WholeConfig leaves this function unset because an engine can be built without it. Here it
    // reports the root as gone from the very first round.
    cfg.RootDeletedFunc = [&] { return deleted; };
    auto made = Sync::New(std::move(cfg));
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    h.engine = std::move(*made);
  }
  // Gives the store something to lose, so the count of 1 at the end shows that the round stopped
  // before it touched the store.
  h.store->Report(syncerrors::NewNonBlocking(P("/kept"), ::qerror::Unknown, "kept"));
  Error err = h.Round();
  const auto* b = syncerrors::IsBlockingError(err);
  ASSERT_NE(b, nullptr) << err.Message();
  EXPECT_EQ(b->Code(), ::qerror::RootDeleted);
  EXPECT_EQ(b->Error(), "the sync root has been deleted");
  EXPECT_TRUE(h.database->LoadTree(db::Root(h.root.ToBytes())).second) << "the root's storage was not created";
  EXPECT_EQ(h.store->Get().size(), 1u) << "the error store is left as it was";
}

TEST(SyncEngine, RefusesAConfigurationWithoutItsParts) {
  Harness h;
  sync::Config cfg;
  cfg.Database = h.database;
  auto made = Sync::New(std::move(cfg));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(), "sync engine: no tree sources");

  // Without the writable-folder check a refused download could not tell a folder's permissions.
  sync::Config whole = WholeConfig(h);
  // Takes a single part away from a complete configuration, so the message can only be about that
  // part. The last check builds the complete one, which shows that nothing else was lacking.
  whole.CanWriteFolder = nullptr;
  made = Sync::New(std::move(whole));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(), "sync engine: no writable-folder check");
  EXPECT_TRUE(Sync::New(WholeConfig(h)).has_value());
}

TEST(SyncStatus, ANewEngineReportsTheEpochAndTheRecordReadsBack) {
  Harness h;
  Status st = h.engine->Status();
  EXPECT_EQ(st.LastUpdated, std::chrono::system_clock::time_point{});
  EXPECT_EQ(st.TotalCount, measure::Count{});

  Status s{.Paused = false,
           .LocalCount = {.Files = 3, .Bytes = 30, .Folders = 0},
           .TotalCount = {.Files = 4, .Bytes = 40, .Folders = 2},
           .LastUpdated = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + 500ms,
           .SyncState = ::status::Working};
  std::string text = s.Save();
  // The closing brace right after Bytes shows that a count of zero, here Folders, is left out of
  // the text. Loading has to give the zero back, which the comparison of LocalCount below checks.
  EXPECT_NE(text.find(R"("LocalCount":{"Files":3,"Bytes":30})"), std::string::npos) << text;
  // The state is saved as a number, so the values of the enumeration are part of the saved form.
  EXPECT_NE(text.find(R"("SyncState":2)"), std::string::npos) << text;
  EXPECT_NE(text.find(".5"), std::string::npos) << "fractions are kept: " << text;
  Status back;
  ASSERT_FALSE(back.Load(text));
  EXPECT_EQ(back.LocalCount, s.LocalCount);
  EXPECT_EQ(back.TotalCount, s.TotalCount);
  EXPECT_EQ(back.LastUpdated, s.LastUpdated);
  EXPECT_EQ(back.SyncState, s.SyncState);
  // Text that is JSON but not an object is refused with an error.
  EXPECT_TRUE(back.Load("[1]"));
}

}  // namespace
}  // namespace qorsa::sync

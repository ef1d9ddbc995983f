/*
 * Runs the sync engine against in-memory local and remote trees and checks how it reacts to change
 * events. A typical test first brings both trees and the stored state into step with a full round,
 * edits the trees, announces the changed paths on one or both event sources and runs a single
 * event pass. It then looks at what the performer did, what was logged and whether the sides
 * converged. Editing alone starts nothing: the pass learns of a change through the announced
 * paths. Later tests skip the event step and hand actions straight to the engine, or run its tick
 * loop on a second thread driven by the harness's manual clock. The last test compares two folder
 * maps without any harness.
 */
#include <future>

#include <gtest/gtest.h>

#include "pkg/report/workingtree/workingtree.h"
#include "sync/model/modeltest/modeltest.h"
#include "sync/sync.h"
#include "sync/synctest/synctest.h"

namespace qorsa::sync {
namespace {

using model::ActionType;
using modeltest::MakeTree;
using synctest::Harness;
using synctest::CountOf;
using synctest::P;
using namespace std::chrono_literals;

// A bound in real time, measured on steady_clock, unlike the harness clock, which moves only when
// a test advances it.
constexpr auto kLimit = 10s;  // generous: CI may have two busy cores

// Both sides and the database hold entries after one round.
void Synced(Harness& h, const std::vector<std::string>& entries) {
  // An entry reads path:size:modification second, so "/a.txt:5:50" is a file of 5 bytes changed at
  // second 50; a trailing slash makes a folder.
  h.Edit([&](model::Tree& local, model::Tree& remote) {
    local = MakeTree(entries);
    remote = MakeTree(entries);
  });
  // A fatal assertion only returns from this helper, not from the test that called it. Callers
  // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with trees that were
  // never synced.
  ASSERT_FALSE(h.Round());
}

// Gives null when the path has no file, which the tests use to check for absence; the result must
// be tested before it is dereferenced.
model::FileRef FileOf(const model::Tree& t, const std::string& path) { return t.GetFile(P(path)); }

// Serves both to add a file and to change one, since giving an existing name a new size and second
// replaces it. The parent folder must already be in the tree, because the lookup result is
// dereferenced unchecked.
void SetFile(model::Tree& t, const std::string& parent, const std::string& name, std::int64_t size, std::int64_t second) {
  t.TryGet(P(parent))->AddFile(model::NewFile(name, model::Time::FromUnix(second), size));
}

// The sizes of the files in the folder whose names start with prefix, in order.
std::vector<std::int64_t> SizesOf(const model::Tree& t, const std::string& folder, const std::string& prefix) {
  std::vector<std::int64_t> sizes;
  for (const auto& f : t.TryGet(P(folder))->Files()) {
    if (f->Name.starts_with(prefix)) sizes.push_back(f->Size);
  }
  // Sorting makes the comparison independent of the names the files ended up with and of the order
  // in which the folder lists them.
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

// Runs one pass on the calling thread, without the loop or its ticks. If the pass waits on the
// harness clock, another thread has to advance it.
Error Pass(Harness& h) { return h.engine->ProcessEvents(concurrent::Background(), kSettle); }

// A lookup that fails counts as "not there", the same as a file that is absent.
bool Exists(Harness& h, const std::string& name) {
  auto got = fsenv::Exists(h.env, h.data.Join(name));
  return got && *got;
}

TEST(RealtimePass, WithoutEventsOnlySetsIdleAgain) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(Synced(h, {"/a.txt:1:10"}));
  const auto states = h.context->States().size();
  const auto lines = h.log->Lines().size();
  const auto done = h.performer->Done().size();
  // Both flags are set by hand because the round left nothing to reset. This call adds one state
  // and the first pass adds Idle; the second and third passes find Idle already set and add none,
  // which gives states + 2.
  h.context->UpdateState(::status::Working);
  h.workingTree->SetScanning(true);
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Pass(h));
  EXPECT_EQ(h.context->State(), ::status::Idle);
  EXPECT_EQ(h.context->States().size(), states + 2) << "Working, then Idle from the first pass only";
  EXPECT_FALSE(h.workingTree->IsScanning());
  EXPECT_EQ(h.log->Lines().size(), lines) << "nothing is logged";
  EXPECT_EQ(h.performer->Done().size(), done) << "not even the sync-complete action";
  EXPECT_FALSE(Exists(h, "left.initial.tree"));
}

TEST(RealtimePass, BothSidesActInOnePassAndCompleteOnce) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(Synced(h, {"/docs/", "/docs/a.txt:1:10", "/old.txt:2:20", "/keep.txt:3:30"}));
  const auto before = h.performer->Done().size();
  h.Edit([](model::Tree& local, model::Tree& remote) {
    // Four edits, two on each side, so one pass has to work in both directions. The events name
    // the folders that hold the changes, not the files themselves.
    SetFile(local, "/docs", "new.txt", 4, 40);         // local add
    SetFile(local, "/docs", "a.txt", 5, 50);           // local change
    remote.TryGet(P("/"))->RemoveFile("old.txt");      // remote delete
    SetFile(remote, "/", "pushed.txt", 6, 60);         // remote add
  });
  h.events->local->Add({"/docs"});
  h.events->remote->Add({"/"});
  ASSERT_FALSE(Pass(h));

  std::string why;
  EXPECT_TRUE(h.Converged(&why)) << why;
  auto all = h.performer->Done();
  // Cuts off what the initial round performed, so the counts below belong to this pass alone.
  std::vector<model::Action> pass(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  // The uploads are new.txt and the changed a.txt; pushed.txt is the one download and old.txt the
  // one local deletion.
  EXPECT_EQ(CountOf(pass, ActionType::Upload), 2);
  EXPECT_EQ(CountOf(pass, ActionType::Download), 1);
  EXPECT_EQ(CountOf(pass, ActionType::DeleteLocalFile), 1);
  EXPECT_EQ(CountOf(pass, ActionType::SyncComplete), 1) << "once per pass, not once per side";
  EXPECT_EQ(pass.back().ActionType, ActionType::SyncComplete);
  EXPECT_TRUE(h.log->Has("sync.localactions 2 ok"));
  EXPECT_TRUE(h.log->Has("sync.remoteactions 2 ok"));
  // Exact equality works because nothing advances the manual clock during the pass.
  EXPECT_EQ(h.engine->Status().LastUpdated, h.clock.Now());
  // The four are a.txt, new.txt, keep.txt and pushed.txt; old.txt is gone.
  EXPECT_EQ(h.engine->Counts().first.Files, 4) << "the count follows the stored tree";
  auto states = h.context->States();
  EXPECT_EQ(std::vector<SyncState>(states.end() - 3, states.end()),
            (std::vector<SyncState>{::status::Evaluating, ::status::Working, ::status::Idle}));
  // The remote side dumped last.
  EXPECT_TRUE(Exists(h, "right.final.tree"));
  // The dump is read back through the same environment that wrote it, so its content is checked
  // and not just its presence.
  model::Tree dumped;
  ASSERT_FALSE(dumped.Load(h.env, h.data.Join("right.final.tree")));
  EXPECT_TRUE(dumped.ContainsFile(P("/pushed.txt")));
}

// Moves and deletions whose targets are as last synced go ahead in the pass itself.
TEST(RealtimePass, MovesAndDeletionsOverTheStoredStateGoAhead) {
  struct Case {
    const char* name;
    std::function<void(model::Tree& local, model::Tree& remote)> edit;
    // Chooses the side whose event source announces the edit; the expected action is then one
    // carried out on the opposite side.
    bool localEvent;
    ActionType expected;
  };
  // A move is expressed as the old folder vanishing and a new one appearing with the same content.
  // The file keeps size 2 and second 20, as in the synced "/d/c.txt:2:20"; with other values the
  // two folders would not match as one move.
  auto moveFolder = [](model::Tree& t) {
    t.RemoveFolder(P("/d"));
    t.Add(model::NewFolder(P("/e")));
    t.TryGet(P("/"))->AddFolder("e");
    SetFile(t, "/e", "c.txt", 2, 20);
  };
  const std::vector<Case> cases = {
      {"local file move",
       [](model::Tree& l, model::Tree&) {
         // The new name carries the size and second of the removed a.txt, 5 and 50, which lets the
         // pair be recognised as a rename instead of a deletion and an upload.
         l.TryGet(P("/"))->RemoveFile("a.txt");
         SetFile(l, "/", "b.txt", 5, 50);
       },
       true, ActionType::RenameRemoteFile},
      {"local folder move", [&](model::Tree& l, model::Tree&) { moveFolder(l); }, true, ActionType::RenameRemoteFolder},
      {"local folder delete", [](model::Tree& l, model::Tree&) { l.RemoveFolder(P("/d")); }, true,
       ActionType::DeleteRemoteFolder},
      {"remote folder move", [&](model::Tree&, model::Tree& r) { moveFolder(r); }, false, ActionType::RenameLocalFolder},
      {"remote file delete", [](model::Tree&, model::Tree& r) { r.TryGet(P("/"))->RemoveFile("a.txt"); }, false,
       ActionType::DeleteLocalFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Five files are synced and no case deletes more than one of them, so the deletions stay well
    // below what the mass deletion rule stops.
    ASSERT_NO_FATAL_FAILURE(
        Synced(h, {"/a.txt:5:50", "/d/", "/d/c.txt:2:20", "/k1.txt:1:1", "/k2.txt:1:2", "/k3.txt:1:3"}));
    h.Edit(c.edit);
    (c.localEvent ? h.events->local : h.events->remote)->Add({"/"});
    // The event names only the root, even for a folder move, so the pass has to find /e and the
    // file inside it from there.
    Error err = Pass(h);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(CountOf(h.performer->Done(), c.expected), 1);
    std::string why;
    EXPECT_TRUE(h.Converged(&why)) << why;
    // The engine's running count is held against a fresh count of the stored tree.
    EXPECT_EQ(h.engine->Counts().first, h.Stored().ReloadStats().Count());
  }
}

// Deletions that arrive as events stop where the full check would: most of many synced files,
// or every synced file of a side; an ordinary deletion in a small tree goes ahead.
TEST(RealtimePass, EventDeletionsMeetTheMassDeletionRule) {
  struct Case {
    const char* name;
    // How many numbered files are synced at the top and inside the folder; their sum is the total
    // that the deletions are measured against.
    int rootFiles, folderFiles;
    std::function<void(model::Tree& local, model::Tree& remote)> edit;
    bool localEvent;
    bool blocked;
  };
  // Takes the folder out of its parent's list as well as out of the tree, so no dangling name is
  // left behind.
  auto dropFolder = [](model::Tree& t) {
    t.TryGet(P("/"))->RemoveFolder("d");
    t.RemoveFolder(P("/d"));
  };
  // The cases sit on both sides of the rule. 5 of 9 is more than half but the tree is small, so it
  // passes; 51 of 100 is just over half of a large tree and stops; 3 of 3 is small too, but stops
  // because the side would be left with no synced file.
  const std::vector<Case> cases = {
      {"5 of 9 deleted locally", 5, 4, [](model::Tree& l, model::Tree&) { synctest::DropNumberedRootFiles(l, 5); }, true, false},
      {"51 of 100 deleted locally", 60, 40, [](model::Tree& l, model::Tree&) { synctest::DropNumberedRootFiles(l, 51); }, true, true},
      {"a folder of 60 of 100 deleted remotely", 40, 60, [&](model::Tree&, model::Tree& r) { dropFolder(r); }, false,
       true},
      {"every synced file deleted remotely", 0, 3, [&](model::Tree&, model::Tree& r) { dropFolder(r); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_NO_FATAL_FAILURE(Synced(h, synctest::NumberedFiles(c.rootFiles, c.folderFiles)));
    // Taken after the initial round, so that any action performed by the blocked pass would show
    // as a difference.
    const auto done = h.performer->Done().size();
    h.Edit(c.edit);
    (c.localEvent ? h.events->local : h.events->remote)->Add({"/"});
    Error err = Pass(h);
    if (!c.blocked) {
      EXPECT_FALSE(err) << err.Message();
      std::string why;
      EXPECT_TRUE(h.Converged(&why)) << why;
      // An allowed deletion is finished here; what follows applies only to blocked cases.
      continue;
    }
    const auto* b = syncerrors::IsBlockingError(err);
    // Fatal, because the pointer is dereferenced on the next line.
    ASSERT_NE(b, nullptr) << err.Message();
    EXPECT_EQ(b->Code(), syncerrors::kMassDeletionNeedsConfirmation);
    EXPECT_EQ(h.performer->Done().size(), done) << "nothing was performed";
    // The stored tree must still hold every file, e.g. 60 + 40 = 100. Had the blocked pass dropped
    // entries from it, the later check would no longer see these files as deleted.
    EXPECT_EQ(h.Stored().ReloadStats().Files, c.rootFiles + c.folderFiles);
    // Confirmed, the full check that follows carries the deletions out.
    h.engine->ConfirmMassDeletion();
    ASSERT_FALSE(h.Round());
    std::string why;
    EXPECT_TRUE(h.Converged(&why)) << why;
  }
}

// The count is followed pass by pass from what each pass changed; it must equal a count of the
// whole stored tree after every kind of change.
TEST(RealtimePass, TheLocalCountFollowsEachPass) {
  // One harness serves all steps, so the count is carried from pass to pass and a slip in one step
  // would show in the later ones too.
  Harness h;
  ASSERT_NO_FATAL_FAILURE(Synced(h, {"/docs/", "/docs/a.txt:1:10", "/d/", "/d/e/", "/d/e/f.txt:2:20", "/d/g.txt:3:30",
                                     "/top.txt:4:40", "/k1.txt:1:1", "/k2.txt:1:2", "/k3.txt:1:3"}));
  struct Step {
    const char* name;
    std::function<void(model::Tree& local, model::Tree& remote)> edit;
    std::vector<std::string> localEvents, remoteEvents;
  };
  // Starting from 7 files, the steps lead to 8 (b.txt added, a.txt only replaced), 10 (n.txt and
  // m.txt arrive), 8 (f.txt and g.txt go) and 8 again, as top.txt goes while c.txt comes. The last
  // step would hide an error that only compared totals before and after, so the count is also
  // checked against the stored tree.
  const std::vector<Step> steps = {
      {"a file added and one grown in one folder",
       [](model::Tree& l, model::Tree&) {
         SetFile(l, "/docs", "b.txt", 7, 70);
         SetFile(l, "/docs", "a.txt", 9, 90);
       },
       {"/docs"}, {}},
      {"a folder with a subtree arrives",
       [](model::Tree&, model::Tree& r) {
         r.Add(model::NewFolder(P("/new")));
         r.TryGet(P("/"))->AddFolder("new");
         SetFile(r, "/new", "n.txt", 5, 50);
         r.Add(model::NewFolder(P("/new/deep")));
         r.TryGet(P("/new"))->AddFolder("deep");
         SetFile(r, "/new/deep", "m.txt", 6, 60);
       },
       {}, {"/", "/new", "/new/deep"}},
      {"a folder with a subtree goes",
       [](model::Tree& l, model::Tree&) {
         // The inner folder is removed before its parent, and only the root is announced; the pass
         // must account for the whole subtree, f.txt as well as g.txt.
         l.RemoveFolder(P("/d/e"));
         l.RemoveFolder(P("/d"));
       },
       {"/"}, {}},
      {"a file at the top goes on one side while one is added on the other",
       [](model::Tree& l, model::Tree& r) {
         l.TryGet(P("/"))->RemoveFile("top.txt");
         SetFile(r, "/docs", "c.txt", 8, 80);
       },
       {"/"}, {"/docs"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    h.Edit(step.edit);
    if (!step.localEvents.empty()) h.events->local->Add(step.localEvents);
    if (!step.remoteEvents.empty()) h.events->remote->Add(step.remoteEvents);
    Error err = Pass(h);
    // Fatal, as is the convergence check below: each step's edit assumes the trees that the
    // previous step left.
    ASSERT_FALSE(err) << err.Message();
    std::string why;
    ASSERT_TRUE(h.Converged(&why)) << why;
    EXPECT_EQ(h.engine->Counts().first, h.Stored().ReloadStats().Count());
    // The whole log since the harness was built is searched, so neither the initial round nor an
    // earlier step may have logged a recount.
    EXPECT_FALSE(h.log->Has("sync.count:")) << "followed, not counted again";
  }
}

TEST(RealtimePass, AnEventDuringTheDiffBuildsItAgainWithEveryPathOnce) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(Synced(h, {"/a/", "/b/"}));
  h.Edit([](model::Tree& local, model::Tree&) {
    SetFile(local, "/a", "x.txt", 1, 10);
    SetFile(local, "/b", "y.txt", 2, 20);
  });
  // The event source outlives the pass, so the hook below can safely refer to it for as long as
  // the pass runs.
  auto& local = *h.events->local;
  local.Add({"/a"});
  // Lets the hook add events once only. Without it each fetch would bring new events, the event
  // index would move on every time and the diff would be built again and again.
  bool first = true;
  local.afterGetEvents = [&] {
    // std::exchange returns the old value while storing false, so this is true on the first call
    // alone. /a is announced a second time on purpose, to show that the rebuilt diff does not list
    // it twice.
    if (std::exchange(first, false)) local.Add({"/b", "/a"});
  };
  // Needs a thread of its own: the pass waits on the manual clock, and only this thread advances
  // it. Run inline, the wait would never end.
  auto pass = std::async(std::launch::async, [&] { return Pass(h); });
  // The pass pauses a second before the second diff.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  // Each turn gives the pass 100 ms of real time and then moves the manual clock a second, until
  // the pass is done or the limit is reached.
  while (pass.wait_for(100ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    h.clock.Advance(1s);
  }
  ASSERT_EQ(pass.wait_for(kLimit), std::future_status::ready);
  ASSERT_FALSE(pass.get());

  EXPECT_TRUE(h.log->Has("WARNING: event index has updated since determining diff: 1 => 2"));
  auto calls = h.sources->LocalSide().MinimalCalls();
  ASSERT_GE(calls.size(), 2u);
  // Counted from the end, because the initial round may have made calls of its own. The first diff
  // saw only /a; the second covers both folders, each once.
  EXPECT_EQ(calls[calls.size() - 2], (std::vector<Path>{P("/a")}));
  EXPECT_EQ(calls.back(), (std::vector<Path>{P("/a"), P("/b")}));
  std::string why;
  EXPECT_TRUE(h.Converged(&why)) << why;
  // One upload each for x.txt and y.txt: the discarded first diff performed nothing.
  EXPECT_EQ(CountOf(h.performer->Done(), ActionType::Upload), 2);
}

TEST(RealtimePass, SourceErrorsAndADeletedRootEndThePass) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(Synced(h, {"/a.txt:1:10"}));
  // The source itself fails here, so the pass has no events to work with. The error comes back
  // with a prefix, yet errors::Is still finds the original in it.
  h.events->remote->SetError(ErrMissingEvents());
  Error err = Pass(h);
  EXPECT_TRUE(errors::Is(err, ErrMissingEvents()));
  EXPECT_EQ(err.Message(), "ProcessEvents: Missing events. Restart sync please");
  h.events->remote->SetError({});

  // The local root is now reported as gone, and the pass must answer with a blocking error instead
  // of reading the empty side as deletions.
  h.rootDeleted = true;
  h.events->local->Add({"/"});
  err = Pass(h);
  const auto* blocking = syncerrors::IsBlockingError(err);
  ASSERT_NE(blocking, nullptr) << err.Message();
  EXPECT_EQ(blocking->Code(), ::qerror::RootDeleted);
  EXPECT_EQ(h.context->State(), ::status::Idle);

  // A root that went while its watch was being made again leaves no event: the pass still ends.
  (void)h.events->local->GetEvents(0ns);
  (void)h.events->remote->GetEvents(0ns);
  // The two GetEvents calls above take out whatever is still queued, so no event can lead this
  // pass to the root.
  err = Pass(h);
  blocking = syncerrors::IsBlockingError(err);
  ASSERT_NE(blocking, nullptr) << err.Message();
  EXPECT_EQ(blocking->Code(), ::qerror::RootDeleted);
}

// --- metadata ---------------------------------------------------------------------------------

struct MetadataCase {
  const char* name;
  // May be empty when the case needs no change to the trees; calling an empty std::function would
  // throw, so the test checks it first.
  std::function<void(model::Tree& local, model::Tree& remote)> edit;
  model::Action action;
  bool resolved;
  // Null means that nothing is looked for in the log.
  const char* logged;
  std::function<void(const model::ActionSlice&)> check;
};

// Works on its own copy, so the action in a shared case table keeps its flag as it was.
model::Action NeedsMetadata(model::Action a) {
  a.NeedsMetadata = true;
  return a;
}

TEST(RealtimeMetadata, EachTypeIsCompletedFromItsOwnSource) {
  using synctest::FileAction;
  using synctest::FolderAction;
  using synctest::RenameAction;
  // Builds a copy of the synced /d under another name, with the same sizes and seconds, 3 and 30
  // for x.txt, 2 and 20 for sub/y.txt. That makes it equal to the stored folder. The name must be
  // directly below the root, since substr(1) only strips the leading slash: "/e" becomes "e".
  auto copyD = [](model::Tree& local, const std::string& to) {
    local.Add(model::NewFolder(P(to)));
    local.Add(model::NewFolder(P(to + "/sub")));
    local.TryGet(P("/"))->AddFolder(to.substr(1));
    local.TryGet(P(to))->AddFolder("sub");
    SetFile(local, to, "x.txt", 3, 30);
    SetFile(local, to + "/sub", "y.txt", 2, 20);
  };
  model::Action bare = FileAction(ActionType::Download, "/d", "x.txt");
  // Size and time are zeroed so that the 3 and 30 expected below can only have come from the
  // remote side.
  bare.File = model::NewFile("x.txt", model::Time::FromUnix(0), 0);
  const std::vector<MetadataCase> cases = {
      {"rename-remote-file, same content", [](model::Tree& l, model::Tree&) { SetFile(l, "/", "b.txt", 5, 50); },
       RenameAction(ActionType::RenameRemoteFile, "/a.txt", "/b.txt"), true, "checksum of: /b.txt => ",
       [](const model::ActionSlice& got) {
         ASSERT_EQ(got.size(), 1u);
         EXPECT_FALSE(got[0].NeedsMetadata);
       }},
      {"rename-remote-file, other content", [](model::Tree& l, model::Tree&) { SetFile(l, "/", "b.txt", 6, 60); },
       RenameAction(ActionType::RenameRemoteFile, "/a.txt", "/b.txt"), false, "restarting sync...", {}},
      {"rename-remote-file, nothing stored", [](model::Tree& l, model::Tree&) { SetFile(l, "/", "b.txt", 5, 50); },
       RenameAction(ActionType::RenameRemoteFile, "/zz.txt", "/b.txt"), false, "No such file: /zz.txt", {}},
      {"rename-remote-folder, equal trees", [&](model::Tree& l, model::Tree&) { copyD(l, "/e"); },
       RenameAction(ActionType::RenameRemoteFolder, "/d", "/e"), true, "Getting tree.folder: /e/sub", {}},
      {"rename-remote-folder, a file more",
       [&](model::Tree& l, model::Tree&) {
         // One extra file in the subfolder is enough to make the trees unequal, so the comparison
         // has to go below the top folder.
         copyD(l, "/e");
         SetFile(l, "/e/sub", "extra.txt", 9, 90);
       },
       RenameAction(ActionType::RenameRemoteFolder, "/d", "/e"), false, "trees were not equal /d => /e", {}},
      {"download", {}, bare, true, nullptr,
       [](const model::ActionSlice& got) {
         ASSERT_EQ(got.size(), 1u);
         EXPECT_EQ(got[0].File->Size, 3);
         EXPECT_EQ(got[0].File->Checksum(), modeltest::ContentOf(3, 30));
         EXPECT_EQ(got[0].File->Mod.Unix(), 30);
         EXPECT_FALSE(got[0].NeedsMetadata);
       }},
      {"download of a file the listing lacks", {}, FileAction(ActionType::Download, "/d", "gone.txt"), false, nullptr,
       {}},
      {"restore-tree", {}, FolderAction(ActionType::RestoreTree, "/", "d"), true, "Got ",
       [](const model::ActionSlice& got) {
         // The two downloads are x.txt and sub/y.txt, the files below /d.
         EXPECT_EQ(CountOf(got, ActionType::Download), 2);
         EXPECT_GE(CountOf(got, ActionType::CreateLocalFolder), 1);
       }},
      {"any other type", {}, FileAction(ActionType::Upload, "/", "a.txt", 5, 50), false, nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_NO_FATAL_FAILURE(Synced(h, {"/a.txt:5:50", "/d/", "/d/x.txt:3:30", "/d/sub/", "/d/sub/y.txt:2:20"}));
    if (c.edit) h.Edit(c.edit);
    auto dctx = h.engine->NewDiffContext();
    // The second value tells whether the action was completed. One action can turn into several,
    // as restore-tree shows, hence a slice.
    auto [got, resolved] = h.engine->GetMetatadataForAction(*dctx, NeedsMetadata(c.action));
    EXPECT_EQ(resolved, c.resolved);
    if (!resolved) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].NeedsMetadata) << "an unresolved action comes back as it was";
    }
    if (c.logged) {
      EXPECT_TRUE(h.log->Has(c.logged)) << c.logged;
    }
    if (c.check) c.check(got);
  }
}

TEST(RealtimeMetadata, ARenameIsPerformedOnlyWhenTheMovedFileIsTheStoredOne) {
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "same content" : "other content");
    Harness h;
    ASSERT_NO_FATAL_FAILURE(Synced(h, {"/a.txt:5:50", "/d/", "/d/x.txt:3:30"}));
    h.Edit([&](model::Tree& local, model::Tree&) {
      local.TryGet(P("/"))->RemoveFile("a.txt");
      // With 5 and 50 the file matches the stored a.txt; with 6 and 60 it does not, and the rename
      // cannot be confirmed.
      SetFile(local, "/", "b.txt", same ? 5 : 6, same ? 50 : 60);
    });
    const auto lines = h.log->Lines().size();
    // The plan is passed in directly, so the outcome does not depend on how a diff would have
    // paired the two files.
    Error err = h.engine->ProcessLocalActions(concurrent::Background(), h.engine->NewDiffContext(),
                                              {NeedsMetadata(synctest::RenameAction(ActionType::RenameRemoteFile,
                                                                                    "/a.txt", "/b.txt"))});
    auto lines2 = h.log->Lines();
    // Starts behind the lines of the initial round. A single file is confirmed by its checksum, so
    // no folder listing should be logged.
    for (std::size_t i = lines; i < lines2.size(); ++i) {
      EXPECT_EQ(lines2[i].find("Getting"), std::string::npos) << "no listing: " << lines2[i];
    }
    std::lock_guard lock(h.world.mu);
    if (same) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_TRUE(h.log->Has("resolved metadata for rename-remote-file to 1 actions"));
      EXPECT_NE(FileOf(h.world.w.remote, "/b.txt"), nullptr);
      EXPECT_EQ(FileOf(h.world.w.remote, "/a.txt"), nullptr);
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(h.log->Has("restarting sync..."));
      // The unresolved rename still reaches the performer with its flag set and is refused there;
      // that refusal keeps the remote a.txt in place.
      ASSERT_EQ(h.performer->Refusals().size(), 1u);
      EXPECT_NE(h.performer->Refusals()[0].find("requires additional metadata"), std::string::npos);
      EXPECT_NE(FileOf(h.world.w.remote, "/a.txt"), nullptr) << "the remote file stays where it was";
    }
  }
}

TEST(RealtimeActions, PlansThatCannotBeCompletedFailBeforeAnythingRuns) {
  using synctest::FileAction;
  // Stands second in its plan, after a valid upload, to show that the whole plan is checked before
  // its first action runs.
  model::Action error;
  error.ActionType = ActionType::AnErrorOccurred;
  struct Case {
    const char* name;
    model::ActionSlice actions;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"two actions, the first needing metadata",
       {NeedsMetadata(FileAction(ActionType::Upload, "/", "x.txt", 1, 10)), FileAction(ActionType::Upload, "/", "y.txt", 2, 20)},
       "only single actions should require metadata: upload => {"},
      {"an error in the plan", {FileAction(ActionType::Upload, "/", "x.txt", 1, 10), error},
       "process.local: event-translate.error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_NO_FATAL_FAILURE(Synced(h, {"/a.txt:5:50"}));
    // Both files really exist, so an upload that was started would have something to send and
    // would be counted.
    h.Edit([](model::Tree& local, model::Tree&) {
      SetFile(local, "/", "x.txt", 1, 10);
      SetFile(local, "/", "y.txt", 2, 20);
    });
    const auto attempts = h.performer->Attempts(ActionType::Upload);
    Error err = h.engine->ProcessLocalActions(concurrent::Background(), h.engine->NewDiffContext(), c.actions);
    ASSERT_TRUE(err);
    // Only the start is compared, because the first message goes on with a description of the
    // action.
    EXPECT_TRUE(err.Message().starts_with(c.message)) << err.Message();
    EXPECT_EQ(h.performer->Attempts(ActionType::Upload), attempts);
  }
}

// --- the other side changed meanwhile -----------------------------------------------------------

TEST(RealtimeRace, ALocalEditMeetsARemoteChangeNotYetReceived) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(Synced(h, {"/a.txt:5:50", "/b.txt:1:10"}));
  h.Edit([](model::Tree& local, model::Tree& remote) {
    // Stored is size 5, local has 6 and remote 7, but only the local side sends an event. The pass
    // has to look at the remote file before uploading to notice the 7.
    SetFile(local, "/", "a.txt", 6, 60);
    SetFile(remote, "/", "a.txt", 7, 70);  // its push event is still on the way
  });
  h.events->local->Add({"/"});
  Error err = Pass(h);
  EXPECT_TRUE(errors::Is(err, ErrFullCheckDue())) << err.Message();
  EXPECT_NE(err.Message().find("/a.txt changed on the remote side"), std::string::npos) << err.Message();
  EXPECT_EQ(h.performer->Attempts(ActionType::Upload), 0) << "the remote version is not overwritten";

  // The full round sees both sides and settles the conflict that the pass refused to decide.
  ASSERT_FALSE(h.Round());
  std::string why;
  EXPECT_TRUE(h.Converged(&why)) << why;
  // The trees are read directly, so the world's mutex is held; it is taken only after Round and
  // Converged have finished their own work on them.
  std::lock_guard lock(h.world.mu);
  EXPECT_EQ(SizesOf(h.world.w.local, "/", "a"), (std::vector<std::int64_t>{6, 7})) << "both versions are kept";
}

TEST(RealtimeRace, ARemoteDeleteMeetsALocalEditNotYetSettled) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(
      Synced(h, {"/a.txt:5:50", "/d/", "/d/c.txt:2:20", "/k1.txt:1:1", "/k2.txt:1:2", "/k3.txt:1:3"}));
  h.Edit([](model::Tree& local, model::Tree& remote) {
    SetFile(local, "/", "a.txt", 6, 60);
    remote.TryGet(P("/"))->RemoveFile("a.txt");
    SetFile(local, "/d", "new.txt", 3, 30);  // the remote folder goes while a file is added
    remote.RemoveFolder(P("/d"));
  });
  // The local changes are known but not yet ready to be acted on, while the remote deletions are.
  // The pass thus sets out to delete a file and a folder that no longer match the stored state,
  // and must leave both alone.
  h.events->local->AddUnsettled({"/", "/d"});
  h.events->remote->Add({"/"});
  Error err = Pass(h);
  EXPECT_TRUE(errors::Is(err, ErrFullCheckDue())) << err.Message();
  EXPECT_EQ(h.performer->Attempts(ActionType::DeleteLocalFile), 0);
  EXPECT_EQ(h.performer->Attempts(ActionType::DeleteLocalFolder), 0);
  EXPECT_TRUE(h.log->Has("sync.remoteaction.failed => "));

  Error round = h.Round();
  ASSERT_FALSE(round) << round.Message();
  std::lock_guard lock(h.world.mu);
  ASSERT_NE(FileOf(h.world.w.local, "/a.txt"), nullptr);
  // Size 6 is the local edit; 5 would be the stored version.
  EXPECT_EQ(FileOf(h.world.w.local, "/a.txt")->Size, 6) << "the local edit survives";
  ASSERT_NE(FileOf(h.world.w.local, "/d/new.txt"), nullptr);
  EXPECT_NE(FileOf(h.world.w.remote, "/a.txt"), nullptr) << "and reaches the remote side again";
}

TEST(RealtimeRace, ALocalAddMeetsARemoteFolderDeleteNotYetReceived) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(
      Synced(h, {"/d/", "/d/c.txt:2:20", "/k1.txt:1:1", "/k2.txt:1:2", "/k3.txt:1:3"}));
  h.Edit([](model::Tree& local, model::Tree& remote) {
    SetFile(local, "/d", "new.txt", 3, 30);
    remote.RemoveFolder(P("/d"));
  });
  h.events->local->Add({"/d"});
  Error err = Pass(h);
  EXPECT_TRUE(errors::Is(err, ErrFullCheckDue())) << err.Message();
  // The upload's parent folder is gone on the remote side, so the state there cannot be confirmed
  // and the upload is not tried.
  EXPECT_NE(err.Message().find("/d/new.txt could not be confirmed on the remote side"), std::string::npos)
      << err.Message();
  EXPECT_EQ(h.performer->Attempts(ActionType::Upload), 0);

  Error round = h.Round();
  ASSERT_FALSE(round) << round.Message();
  std::lock_guard lock(h.world.mu);
  EXPECT_NE(FileOf(h.world.w.local, "/d/new.txt"), nullptr) << "the new file is kept";
}

// --- the loop ---------------------------------------------------------------------------------

// The loop on a task of its own, ticked by the harness's clock. The clock moves a tick at a time
// until the loop is seen to act, so that no test depends on when the loop's task gets to wait.
struct RunningLoop {
  explicit RunningLoop(Harness& h) : h(h) {
    h.engine->BeginRealtime(concurrent::Background());
    // The context and ticker are copied into the task, while the harness is held by reference and
    // must outlive it.
    done = std::async(std::launch::async, [&h, ctx = ticking.first, ticker = ticker] {
      // Wait returns the position of the ready channel, counted from zero: 1 is the ticker, 0 the
      // cancelled context, which ends the loop.
      while (concurrent::Select().Recv(ctx.Done()).Recv(ticker.C()).Wait() == 1) {
        // Tick returns a value only when the loop should end; that error becomes the result of the
        // future.
        if (auto end = h.engine->Tick()) return *end;
      }
      return ErrActionCancelled();
    });
  }
  ~RunningLoop() {
    ticker.Stop();
    // Once a test has taken the result with get(), the future is no longer valid and the task has
    // already ended.
    if (!done.valid()) return;
    // Stop ends a pass that is running, and the cancel below wakes a loop that is waiting for a
    // tick. The wait must follow, since the task still uses the harness.
    h.engine->Stop();
    ticking.second();
    done.wait();
  }
  // Ticks until cond holds, giving the loop up to 100 ms of real time after each tick.
  bool TickUntil(const std::function<bool(std::chrono::milliseconds)>& cond) {
    // At 100 ms a turn the limit allows about 100 turns, or some 50 s on the manual clock, far
    // less than the hour after which the loop asks for a full check.
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      h.clock.Advance(500ms);
      if (cond(100ms)) return true;
    }
    return false;
  }
  // Ticks until the loop has run a pass.
  bool Ticking() {
    // Read before the first tick, so that only a poll made from now on counts.
    const int polls = h.events->local->Polls();
    return TickUntil([&](std::chrono::milliseconds wait) { return h.events->local->WaitPolls(polls + 1, wait); });
  }
  bool UploadHeld() {
    return TickUntil([&](std::chrono::milliseconds wait) { return h.performer->WaitHeld(ActionType::Upload, 1, wait); });
  }
  // The outer result fails when the loop did not end in time; the inner error is the loop's own.
  // Calling it again after a success is not possible, since get() empties the future.
  Result<Error> Ended() {
    if (done.wait_for(kLimit) != std::future_status::ready) return errors::Fail(errors::New("the loop did not end"));
    return done.get();
  }
  // Declared first because members are initialised in this order and the ticker below is made from
  // the harness's clock.
  Harness& h;
  std::pair<concurrent::Context, concurrent::CancelFunc> ticking = concurrent::WithCancel(concurrent::Background());
  concurrent::Ticker ticker = h.clock.NewTicker(kRealtimeTick);
  std::future<Error> done;
};

TEST(RealtimeLoop, StopEndsALoopWithinASecondWhileAPassRuns) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(Synced(h, {"/a.txt:5:50"}));
  h.Edit([](model::Tree& local, model::Tree&) { SetFile(local, "/", "new.txt", 1, 10); });
  h.events->local->Add({"/"});
  // Set before the loop starts, so the upload is sure to be caught in flight.
  h.performer->Hold();
  RunningLoop loop(h);
  ASSERT_TRUE(loop.UploadHeld());
  const auto start = std::chrono::steady_clock::now();
  // The upload is still held and is not released, so the loop can only end by breaking off the
  // pass.
  h.engine->Stop();
  ASSERT_EQ(loop.done.wait_for(1s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  Error err = loop.done.get();
  EXPECT_TRUE(err.SameAs(ErrActionCancelled())) << err.Message();
  EXPECT_TRUE(h.log->Has("* sync event loop started"));
  EXPECT_TRUE(h.log->Has("* sync event loop stopped action was cancelled"));
  EXPECT_FALSE(h.log->Has("sync.event.processing.err")) << "a stop is no failure";
}

TEST(RealtimeLoop, AskForAFullCheckAfterAnHour) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(Synced(h, {"/a.txt:5:50"}));
  RunningLoop loop(h);
  ASSERT_TRUE(loop.Ticking());
  // A jump to just before the hour, after the loop has been seen to run.
  h.clock.Advance(59min);
  // Still running: the next event is still acted on.
  h.Edit([](model::Tree& local, model::Tree&) { SetFile(local, "/", "new.txt", 1, 10); });
  h.events->local->Add({"/"});
  h.performer->Hold();
  ASSERT_TRUE(loop.UploadHeld());
  h.performer->Release();
  // Together with the 59 minutes and the ticks in between, this takes the clock past the hour.
  h.clock.Advance(1min);
  auto err = loop.Ended();
  ASSERT_TRUE(err) << err.error().Message();
  EXPECT_TRUE(err->SameAs(ErrFullCheckDue())) << err->Message();
  std::lock_guard lock(h.world.mu);
  // The released upload was completed before the loop ended.
  EXPECT_NE(FileOf(h.world.w.remote, "/new.txt"), nullptr);
}

TEST(RealtimeLoop, AFailedPassEndsTheLoopWithItsError) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(Synced(h, {"/a.txt:5:50"}));
  RunningLoop loop(h);
  ASSERT_TRUE(loop.Ticking());
  // Set only once the loop is running, so the error has to come out of a later tick.
  h.events->local->SetError(ErrMissingEvents());
  h.clock.Advance(500ms);
  auto err = loop.Ended();
  ASSERT_TRUE(err) << err.error().Message();
  EXPECT_TRUE(errors::Is(*err, ErrMissingEvents())) << err->Message();
  EXPECT_TRUE(h.log->Has("sync.event.processing.err: ProcessEvents: Missing events. Restart sync please"));
}

TEST(RealtimeCompare, FoldersAreTranslatedFromTheDestinationToTheSource) {
  auto dctx = model::DefaultContext();
  // Files get size 1 and second 10 throughout, so folders differ only in names unless a case adds
  // a file by hand.
  auto folder = [](const std::string& path, std::vector<std::string> files, std::vector<std::string> subs) {
    auto f = model::NewFolder(P(path));
    for (std::size_t i = 0; i < files.size(); ++i) f->AddFile(model::NewFile(files[i], model::Time::FromUnix(10), 1));
    for (const auto& s : subs) f->AddFolder(s);
    return f;
  };
  FolderMap src{{P("/d"), folder("/d", {"x"}, {"s"})}, {P("/d/s"), folder("/d/s", {"y"}, {})}};
  struct Case {
    const char* name;
    FolderMap dst;
    bool equal;
    const char* logged;
  };
  // The comparison starts from the destination's folders: /e/t is looked up as /d/t in the source
  // and is missing there. A source folder without a counterpart, like /d/s in the second case, is
  // not noticed and the result stays equal.
  const std::vector<Case> cases = {
      {"same", {{P("/e"), folder("/e", {"x"}, {"s"})}, {P("/e/s"), folder("/e/s", {"y"}, {})}}, true, nullptr},
      {"a folder only at the source", {{P("/e"), folder("/e", {"x"}, {"s"})}}, true, nullptr},
      {"a folder only at the destination",
       {{P("/e"), folder("/e", {"x"}, {"s"})}, {P("/e/t"), folder("/e/t", {}, {})}}, false,
       "no such folder for tree comparison [/e/t] => [/d/t]"},
      {"a file changed", {{P("/e/s"), [&] {
                             // Built in place because the helper can only make files of size 1;
                             // here y has size 2.
                             auto f = folder("/e/s", {}, {});
                             f->AddFile(model::NewFile("y", model::Time::FromUnix(10), 2));
                             return f;
                           }()}},
       false, "diff unequal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    synctest::LineLog log;
    auto [equal, err] = CompareTrees(*dctx, P("/d"), P("/e"), c.dst, src, log);
    // Unequal trees are a normal answer and not an error, so this holds in every case.
    EXPECT_FALSE(err);
    EXPECT_EQ(equal, c.equal);
    if (c.logged) {
      EXPECT_TRUE(log.Has(c.logged));
    }
  }
}

}  // namespace
}  // namespace qorsa::sync

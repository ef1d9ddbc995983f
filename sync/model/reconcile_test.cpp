/*
 * Holds the reconciler to exact outcomes on small hand-written trees, where each clash between two
 * sides has one expected result. Table rows go through Check, which builds a World from three
 * trees, plans and performs rounds on it, and compares the first plan and the final trees with the
 * row. Where the plan itself matters, a case calls Diff for each side and hands both differences
 * to GetActionsRecovered or SplitDiffs, which use them up, so a second look needs a fresh Diff.
 * The move and restore cases at the end turn trees into actions without any difference.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "sync/model/modeltest/modeltest.h"
#include "sync/model/modeltest/perform.h"
#include "sync/model/reconcile.h"
#include "sync/model/slices.h"

namespace qorsa::model {
namespace reconcile_test {

using modeltest::MakeTree;
using relativepath::FromText;

// A file is written path:size:second and a folder with a closing slash. Folders above an entry
// need not be listed: /a/f:1:1 also makes /a.
Tree Content(const std::vector<std::string>& entries) {
  Tree t = MakeTree(entries);
  modeltest::SetContent(t);
  return t;
}

// Borders between batches are dropped. A rename reads as rename-remote-folder /a => /b, the form
// the rows use.
std::vector<std::string> Lines(const std::vector<ActionSlice>& batches) {
  std::vector<std::string> out;
  for (const ActionSlice& b : batches) {
    for (const Action& a : b) out.push_back(String(a.ActionType) + " " + a.PathString());
  }
  return out;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += "  " + x + "\n";
  return s;
}

// The lists has and hasNot ask whether an action is in the first plan, not where, and other
// actions may be there unmentioned. With both empty, just the end state counts, and want must list
// that in full.
struct Case {
  const char* name;
  std::vector<std::string> synced, local, remote;
  std::vector<std::string> want;     // both sides and the last-synced tree at the end
  std::vector<std::string> has;      // actions of the first round
  std::vector<std::string> hasNot;
  // The first round may try what the cloud no longer allows; the next round settles it.
  bool mayRefuse = false;
};

// Plans and performs rounds until nothing is planned; the first round's actions are checked,
// then that all three trees end as wanted within two rounds and a third plans nothing.
void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  // World takes local, remote and last-synced in this order, while a row names the last-synced
  // tree first.
  modeltest::World w{Content(c.local), Content(c.remote), Content(c.synced)};
  std::vector<std::string> first;
  for (int round = 0; round < 3; ++round) {
    auto plan = modeltest::PlanRound(w);
    ASSERT_TRUE(plan) << plan.error().Message();
    if (round == 0) first = Lines(*plan);
    if (round == 2) {
      EXPECT_TRUE(plan->empty()) << "third round plans:\n" << Join(Lines(*plan));
    }
    auto rep = modeltest::Perform(w, *plan);
    for (const std::string& r : rep.refusals) {
      // Refusals in later rounds are let pass here; one that matters shows in the comparison of
      // the final trees.
      if (round == 0 && !c.mayRefuse) ADD_FAILURE() << "refused in the first round: " << r;
    }
  }
  for (const std::string& h : c.has) {
    EXPECT_NE(std::find(first.begin(), first.end(), h), first.end()) << "missing " << h << " in\n" << Join(first);
  }
  for (const std::string& h : c.hasNot) {
    EXPECT_EQ(std::find(first.begin(), first.end(), h), first.end()) << "unexpected " << h << " in\n" << Join(first);
  }
  // The last-synced tree must match too: a record missing or left over there would read as a fresh
  // change in the next round.
  Tree want = MakeTree(c.want);
  std::string why;
  EXPECT_TRUE(modeltest::SameContent(w.local, want, &why)) << "local: " << why << "\n" << modeltest::Describe(w.local);
  EXPECT_TRUE(modeltest::SameContent(w.remote, want, &why)) << "remote: " << why << "\n" << modeltest::Describe(w.remote);
  EXPECT_TRUE(modeltest::SameContent(w.synced, want, &why)) << "synced: " << why << "\n" << modeltest::Describe(w.synced);
}

TEST(Reconcile, RenameConflicts) {
  // A rename is carried over as a rename while the other side still has the source. In the first
  // row /a became /b locally and the cloud added /a/n, so the cloud folder is renamed and n is
  // downloaded to /b/n, without sending f again. If the other side deleted the source, the target
  // is created and uploaded instead. Two different targets both survive as copies. Inverse renames
  // cannot both be carried out, as each folder would end up inside the other, so neither rename is
  // planned and both results are kept.
  const std::vector<Case> cases{
      {"remote adds a file in a folder renamed locally",
       {"/a/f:1:1"}, {"/b/f:1:1"}, {"/a/f:1:1", "/a/n:2:2"},
       {"/b/f:1:1", "/b/n:2:2"},
       {"rename-remote-folder /a => /b", "download /b/n"}, {"upload /b/f"}},
      {"and a subfolder there too",
       {"/a/f:1:1"}, {"/b/f:1:1"}, {"/a/f:1:1", "/a/n:2:2", "/a/s/"},
       {"/b/f:1:1", "/b/n:2:2", "/b/s/"},
       {"rename-remote-folder /a => /b", "create-local-folder /b/s"}, {}},
      {"renamed into a folder the other side deleted while it changed the source",
       {"/a/f:1:1", "/p/q:1:5"}, {"/p/a/f:1:1", "/p/q:1:5"}, {"/a/f:1:1", "/a/n:2:2"},
       {"/p/a/f:1:1", "/a/n:2:2"},
       {}, {"rename-remote-folder /a => /p/a"}},
      {"remote deleted the source of a local rename",
       {"/a/f:1:1", "/a/s/g:2:2", "/k/k:1:1"}, {"/b/f:1:1", "/b/s/g:2:2", "/k/k:1:1"}, {"/k/k:1:1"},
       {"/b/f:1:1", "/b/s/g:2:2", "/k/k:1:1"},
       {"create-remote-folder /b", "create-remote-folder /b/s"}, {"rename-remote-folder /a => /b"}},
      {"remote deleted the parent of a local rename's source",
       {"/x/a/f:1:1", "/x/o:3:3", "/k/k:1:1"}, {"/y/f:1:1", "/x/o:3:3", "/k/k:1:1"}, {"/k/k:1:1"},
       {"/x/", "/y/f:1:1", "/k/k:1:1"},
       {"create-remote-folder /x", "delete-local-file /x/o"}, {"delete-local-folder /x"}, true},
      {"both renamed alike",
       {"/a/f:1:1"}, {"/b/f:1:1"}, {"/b/f:1:1"},
       {"/b/f:1:1"},
       {"both-renamed-folder /a => /b"}, {"upload /b/f", "download /b/f"}},
      {"renamed to two places",
       {"/a/f:1:1"}, {"/b/f:1:1"}, {"/c/f:1:1"},
       {"/b/f:1:1", "/c/f:1:1"},
       {"create-remote-folder /b", "create-local-folder /c"}, {"rename-remote-folder /a => /b", "rename-local-folder /a => /c"}},
      {"inverse renames",
       {"/A/f:1:1", "/B/g:2:2"}, {"/B/g:2:2", "/B/A/f:1:1"}, {"/A/f:1:1", "/A/B/g:2:2"},
       {"/B/A/f:1:1", "/A/B/g:2:2"},
       {}, {"rename-remote-folder /A => /B/A", "rename-local-folder /B => /A/B"}},
      {"a case-only rename",
       {"/docs/f:1:1"}, {"/Docs/f:1:1"}, {"/docs/f:1:1"},
       {"/Docs/f:1:1"},
       {"rename-remote-folder /docs => /Docs"}, {"upload /Docs/f"}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(Reconcile, DeleteChangeConflicts) {
  // New or changed content outlives a deletion on the other side, while unchanged content goes. In
  // the first row the cloud deleted /a and the local side added new.txt: /a is created again in
  // the cloud and new.txt uploaded, but o and s are deleted locally one by one, because deleting
  // /a as a whole would take new.txt with it. In the second row the local side merely deleted from
  // /a, so nothing needs keeping and the whole folder goes in one action.
  const std::vector<Case> cases{
      {"remote deletes a folder the local side added a file to",
       {"/a/o:1:1", "/a/s/x:2:2", "/k/"}, {"/a/o:1:1", "/a/s/x:2:2", "/a/new.txt:3:3", "/k/"}, {"/k/"},
       {"/a/new.txt:3:3", "/k/"},
       {"create-remote-folder /a", "upload /a/new.txt", "delete-local-file /a/o", "delete-local-folder /a/s"},
       {"delete-local-folder /a"}},
      {"remote deletes a folder the local side only deleted from",
       {"/a/o:1:1", "/a/p:2:2", "/k/"}, {"/a/p:2:2", "/k/"}, {"/k/"},
       {"/k/"},
       {"delete-local-folder /a"}, {"create-remote-folder /a"}},
      {"local deletes an ancestor of a folder the remote side added to",
       {"/a/b/c/x:1:1", "/a/y:2:2", "/k/"}, {"/k/"}, {"/a/b/c/x:1:1", "/a/y:2:2", "/a/b/c/new:3:3", "/k/"},
       {"/a/b/c/new:3:3", "/k/"},
       {"create-local-folder /a", "download /a/b/c/new", "delete-remote-file /a/y"}, {"delete-remote-folder /a"}},
      {"a changed file in a deleted folder keeps its new version",
       {"/a/f:1:1", "/a/g:2:2", "/k/"}, {"/a/f:5:5", "/a/g:2:2", "/k/"}, {"/k/"},
       {"/a/f:5:5", "/k/"},
       {"upload /a/f"}, {}},
      {"a file changed locally and deleted remotely",
       {"/d/f:1:1", "/d/k:9:9"}, {"/d/f:5:5", "/d/k:9:9"}, {"/d/k:9:9"},
       {"/d/f:5:5", "/d/k:9:9"},
       {"upload /d/f"}, {"delete-local-file /d/f"}},
      {"a file deleted locally and changed remotely",
       {"/d/f:1:1", "/d/k:9:9"}, {"/d/k:9:9"}, {"/d/f:5:5", "/d/k:9:9"},
       {"/d/f:5:5", "/d/k:9:9"},
       {"download /d/f"}, {"delete-remote-file /d/f"}},
      {"the deleting side moved a subfolder away first",
       {"/a/s/x:1:1", "/a/y:2:2", "/k/"}, {"/t/x:1:1", "/k/"}, {"/a/s/x:1:1", "/a/y:2:2", "/a/n:3:3", "/k/"},
       {"/t/x:1:1", "/a/n:3:3", "/k/"},
       {}, {}},
  };
  for (const Case& c : cases) Check(c);
}

TEST(Reconcile, BothSides) {
  auto ctx = modeltest::ContentContext();
  // The expected name is asked of ConflictedName rather than spelled out, so the row holds
  // whatever form the name takes.
  std::string copy = ConflictedName(*ctx, "f");
  // When both sides changed a file, the local version 2:2 keeps the name and the remote 3:3 goes
  // beside it as the conflicted copy, so neither is lost. When a local file replaces a folder the
  // cloud added n to, the file takes the name /a and the folder moves aside under the suffix with
  // what is new in it; the old x is gone. File moves must come out as a rename with no upload,
  // even when the target folder has to be created first.
  const std::vector<Case> cases{
      {"a file changed differently on both sides",
       {"/d/f:1:1"}, {"/d/f:2:2"}, {"/d/f:3:3"},
       {"/d/f:2:2", "/d/" + copy + ":3:3"},
       {"conflict /d/f"}, {}},
      {"the same folder and file added on both sides",
       {"/k/"}, {"/k/", "/n/f:2:2", "/n/l:3:3"}, {"/k/", "/n/f:2:2", "/n/r:4:4"},
       {"/k/", "/n/f:2:2", "/n/l:3:3", "/n/r:4:4"},
       {"persist-both-known-folder /n", "persist-both-known-file /n/f", "upload /n/l", "download /n/r"}, {}},
      {"a folder deleted on both sides",
       {"/a/f:1:1", "/k/"}, {"/k/"}, {"/k/"},
       {"/k/"},
       {"persist-both-deleted-known-folder /a"}, {"delete-local-folder /a", "delete-remote-folder /a"}},
      {"a local file replaces a folder the remote side added to",
       {"/a/x:1:1", "/k/"}, {"/a:4:4", "/k/"}, {"/a/x:1:1", "/a/n:2:2", "/k/"},
       {"/a:4:4", "/a( Conflict with file )/n:2:2", "/k/"},
       {"rename-remote-folder /a => /a( Conflict with file )", "upload /a"}, {}},
      {"a file moved inside a folder is one rename",
       {"/d/f:1:1", "/d/k:9:9"}, {"/d/g:1:1", "/d/k:9:9"}, {"/d/f:1:1", "/d/k:9:9"},
       {"/d/g:1:1", "/d/k:9:9"},
       {"rename-remote-file /d/f => /d/g"}, {"delete-remote-file /d/g", "upload /d/g", "delete-remote-file /d/f"}},
      {"a file moved into a new folder",
       {"/d/f:1:1", "/d/k:9:9"}, {"/e/f:1:1", "/d/k:9:9"}, {"/d/f:1:1", "/d/k:9:9"},
       {"/e/f:1:1", "/d/k:9:9"},
       {"create-remote-folder /e", "rename-remote-file /d/f => /e/f"}, {"upload /e/f"}},
  };
  for (const Case& c : cases) Check(c);
}

// The same content on both sides in other seconds: one both-known record that names the local
// version, whose time then becomes the remote one, or, where the remote copy of a known folder
// is the newer, its download; nothing planned afterwards.
TEST(Reconcile, TheSameContentInAnotherSecondIsRecordedWithoutATransfer) {
  struct SameCase {
    const char* name;
    std::vector<std::string> synced;
    std::string local, remote;  // the same file, "path:size:second"
    ActionType want;
  };
  for (const SameCase& c : std::vector<SameCase>{
           {"added with its folder on both sides, local older", {"/k/"}, "/n/f:4:10", "/n/f:4:20",
            ActionType::PersistBothKnownFile},
           {"added with its folder on both sides, local newer", {"/k/"}, "/n/f:4:30", "/n/f:4:20",
            ActionType::PersistBothKnownFile},
           {"changed on both sides, local older", {"/d/f:1:1"}, "/d/f:4:10", "/d/f:4:20", ActionType::Download},
           {"changed on both sides, local newer", {"/d/f:1:1"}, "/d/f:4:30", "/d/f:4:20",
            ActionType::PersistBothKnownFile},
       }) {
    SCOPED_TRACE(c.name);
    // MakeTree is used without SetContent for the two sides, and both files get one checksum by
    // hand below. That is what makes them the same content although their seconds differ.
    modeltest::World w{MakeTree({c.local}), MakeTree({c.remote}), Content(c.synced)};
    const Path path = FromText(c.local.substr(0, c.local.find(':')));
    w.local.GetFile(path)->SetChecksum("0123456789abcdef0123456789abcdef");
    w.remote.GetFile(path)->SetChecksum("0123456789abcdef0123456789abcdef");
    const Time remoteMod = w.remote.GetFile(path)->Mod;
    for (int round = 1; round <= 3; ++round) {
      auto plan = modeltest::PlanRound(w);
      ASSERT_TRUE(plan) << plan.error().Message();
      // Folder actions are left out of the count: a folder added on both sides needs its own
      // record, and just the file's single action is of interest.
      std::vector<Action> files;
      for (const ActionSlice& b : *plan) {
        for (const Action& a : b) {
          if (a.File) files.push_back(a);
        }
      }
      if (round == 1) {
        ASSERT_EQ(files.size(), 1u) << Join(Lines(*plan));
        EXPECT_EQ(files[0].ActionType, c.want);
        // For a both-known action File carries the remote time and Conflict the local version.
        // This has to be compared before Perform, which gives the local file the remote time.
        EXPECT_EQ(files[0].File->Mod, remoteMod);
        if (c.want == ActionType::PersistBothKnownFile) {
          ASSERT_TRUE(files[0].Conflict);
          EXPECT_EQ(files[0].Conflict->Mod, w.local.GetFile(path)->Mod);
        }
      } else {
        EXPECT_TRUE(plan->empty()) << "round " << round << ":\n" << Join(Lines(*plan));
      }
      auto rep = modeltest::Perform(w, *plan);
      EXPECT_EQ(rep.failed, 0);
    }
    // The remote time wins even over a newer local one: a local file at second 30 ends at 20, like
    // the last-synced record.
    EXPECT_EQ(w.local.GetFile(path)->Mod, remoteMod);
    EXPECT_EQ(w.synced.GetFile(path)->Mod, remoteMod);
  }
}

TEST(Reconcile, ConflictedCopyNameIsFreeOnBothSides) {
  auto ctx = modeltest::ContentContext();
  std::string first = ConflictedName(*ctx, "f");
  // The remote side already holds a file under the first copy name.
  Tree s = Content({"/d/f:1:1"});
  Tree l = Content({"/d/f:2:2"});
  // The name is taken in the remote tree alone, so looking for a free name on the local side would
  // not be enough.
  Tree r = Content({"/d/f:3:3", "/d/" + first + ":7:7"});
  auto ld = Diff(ctx, s, l), rd = Diff(ctx, s, r);
  ASSERT_TRUE(ld && rd);
  auto actions = GetActionsRecovered(*ld, *rd, l, r);
  ASSERT_TRUE(actions);
  auto it = std::find_if(actions->begin(), actions->end(), [](const Action& a) { return a.ActionType == ActionType::Conflict; });
  ASSERT_NE(it, actions->end());
  EXPECT_NE(it->Conflict->Name, first);
  EXPECT_NE(it->Conflict->Name, "f");
}

TEST(Reconcile, EqualTreesAndOneSidedChanges) {
  auto ctx = modeltest::ContentContext();
  Tree s = Content({"/a/f:1:1", "/b/"});
  Tree l = Content({"/a/f:1:1", "/a/g:2:2"});
  Tree r = Content({"/a/f:1:1", "/b/"});
  auto ld = Diff(ctx, s, l), rd = Diff(ctx, s, r);
  ASSERT_TRUE(ld && rd);
  TreeDiff copy = *ld;
  auto split = SplitDiffs(*ld, *rd, l, r);
  ASSERT_TRUE(split);
  // The local side added /a/g and removed /b while the remote side did nothing, so the split must
  // put everything into the local part.
  EXPECT_TRUE(split->remote.Equal());
  EXPECT_TRUE(split->both.Equal());
  // SplitDiffs has used up the first difference, so the direct path needs a new one. Both lists
  // are then compared position by position, order included.
  auto ld2 = Diff(ctx, s, l);
  ActionSlice direct = LocalActions(*ld2, l);
  ActionSlice planned = LocalActions(split->local, l);
  ASSERT_EQ(direct.size(), planned.size());
  for (std::size_t i = 0; i < direct.size(); ++i) EXPECT_EQ(direct[i].PathString(), planned[i].PathString());
}

TEST(Reconcile, InconsistentInputIsAnErrorWithoutActions) {
  auto ctx = modeltest::ContentContext();
  // Both sides added /n, but the remote tree handed in lacks it.
  Tree s = Content({"/k/"});
  Tree l = Content({"/k/", "/n/f:1:1"});
  Tree r = Content({"/k/", "/n/f:1:1"});
  auto ld = Diff(ctx, s, l), rd = Diff(ctx, s, r);
  ASSERT_TRUE(ld && rd);
  Tree missing = Content({"/k/"});
  // The remote difference was made from r, but the tree handed in is another one. Planning needs
  // the record of /n from both sides, and failing to find it must give the error instead of a
  // partial plan.
  auto actions = GetActionsRecovered(*ld, *rd, l, missing);
  ASSERT_FALSE(actions);
  EXPECT_EQ(actions.error().Message(), "No such path:/n");
}

TEST(Reconcile, FoldersWithNameErrorsAreLeftAlone) {
  auto ctx = modeltest::ContentContext();
  Tree s = Content({"/d/f:1:1", "/d/g:1:2", "/e/h:1:3"});
  // The local side lacks /d, which would normally plan its deletion in the cloud. With an
  // incomplete listing that would also take the entry nobody could list, so no action may touch
  // /d.
  Tree l = Content({"/e/h:1:3"});
  Tree r = Content({"/d/f:1:1", "/d/g:1:2", "/e/h:1:3"});
  // The remote /d lists a second entry whose name clashes with f: its listing is incomplete.
  ASSERT_TRUE(r.TryGet(FromText("/d"))->AddRemoteFile(NewFile("f", Time::FromUnix(9), 9), "f"));
  auto ld = Diff(ctx, s, l), rd = Diff(ctx, s, r);
  ASSERT_TRUE(ld && rd);
  auto actions = GetActionsRecovered(*ld, *rd, l, r);
  ASSERT_TRUE(actions) << actions.error().Message();
  for (const Action& a : *actions) EXPECT_FALSE(a.Path().String().starts_with("/d")) << a.PrettyPrint();
}

// The actions hold the trees' file records rather than copies of them, and what planning marks
// on a record for its own use goes to a copy: the trees read as listed once the plan is made.
TEST(Reconcile, PlanningLeavesTheTreesAsListed) {
  struct PlanCase {
    const char* name;
    std::vector<std::string> synced, local, remote;
    std::string marked;  // the upload whose record conflict resolution marks, if any
  };
  const std::vector<PlanCase> cases{
      {"a first round", {}, {"/a/f:1:1", "/a/s/g:2:2", "/b/h:3:3"}, {}, ""},
      {"a local change of a file the remote side kept, in a folder both changed",
       {"/a/f:1:1", "/a/g:2:2"}, {"/a/f:5:1", "/a/g:2:2"}, {"/a/f:1:1", "/a/g:2:3"}, "/a/f"},
      {"a move into a new folder", {"/a/f:1:1", "/a/k:4:4"}, {"/a/k:4:4", "/n/f:1:1", "/n/u:6:6"},
       {"/a/f:1:1", "/a/k:4:4"}, ""},
      {"both sides added a folder", {}, {"/a/f:1:1", "/a/g:2:2", "/a/u:7:7"}, {"/a/f:1:1", "/a/g:3:3"}, ""},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = modeltest::ContentContext();
    Tree s = Content(c.synced), l = Content(c.local), r = Content(c.remote);
    // Copied before Diff runs, so a change made by either Diff or the planning would show.
    const Tree localBefore = l.Copy(), remoteBefore = r.Copy();
    auto ld = Diff(ctx, s, l), rd = Diff(ctx, s, r);
    ASSERT_TRUE(ld && rd);
    auto actions = GetActionsRecovered(*ld, *rd, l, r);
    ASSERT_TRUE(actions) << actions.error().Message();
    EXPECT_TRUE(l.SameAs(localBefore)) << modeltest::Describe(l);
    EXPECT_TRUE(r.SameAs(remoteBefore)) << modeltest::Describe(r);
    int uploads = 0;
    for (const Action& a : *actions) {
      if (a.ActionType != ActionType::Upload) continue;
      ++uploads;
      const FileRef listed = l.GetFile(a.Path());
      ASSERT_TRUE(listed) << a.PrettyPrint();
      // A row with an empty mark sends its uploads to the other branch, where the action must hold
      // the very record the tree lists.
      if (a.PathString() == c.marked) {
        EXPECT_TRUE(a.File->CannotRename());
        EXPECT_NE(a.File, listed);
        // Builds the expected record from the listed one with just the mark set, which shows that
        // the copy differs in nothing else.
        EXPECT_TRUE(a.File->SameAs([&] {
          File want = *listed;
          want.SetCannotRename(true);
          return want;
        }()));
      } else {
        EXPECT_EQ(a.File, listed) << a.PrettyPrint();
      }
    }
    // Without an upload in the plan the loop above would have checked nothing.
    EXPECT_GT(uploads, 0);
  }
}

TEST(MoveTransform, FileAndFolderMoves) {
  Tree t = Content({"/a/x:3:3", "/a/s/f:1:1", "/e/"});
  Action file;
  file.ActionType = ActionType::RenameRemoteFile;
  file.Rename = Rename{FromText("/a/x"), FromText("/b/y")};
  ActionSlice out = TransformMoveToUploadAndDelete(t, file);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].PrettyPrint(), "upload /b/y");
  EXPECT_EQ(out[1].PrettyPrint(), "delete-remote-file /a/x");

  Action folder;
  folder.ActionType = ActionType::RenameRemoteFolder;
  folder.Rename = Rename{FromText("/a"), FromText("/b")};
  // The file move before this one renamed the record of /a/x to y within t, so moving /a on the
  // same tree uploads /b/y and not /b/x.
  out = TransformMoveToUploadAndDelete(t, folder);
  std::vector<std::string> lines;
  for (const Action& a : out) lines.push_back(String(a.ActionType) + " " + a.PathString());
  // The order of creations and uploads is left open, so they are sorted; the last action stays out
  // because the source's deletion must come at the end.
  std::sort(lines.begin(), lines.end() - 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"create-remote-folder /b", "create-remote-folder /b/s", "upload /b/s/f",
                                             "upload /b/y", "delete-remote-folder /a"}));
  auto grouped = Group(out);
  ASSERT_TRUE(grouped);
  EXPECT_EQ(grouped->front().front().PathString(), "/b");

  out = TransformMoveToUploadAndDelete(t, [&] {
    Action a = folder;
    a.Rename = Rename{FromText("/e"), FromText("/f")};
    return a;
  }());
  ASSERT_EQ(out.size(), 2u);
  Action missing = file;
  missing.Rename.Mutable().From = FromText("/nowhere");
  // With no record at the source there is nothing to upload, so no deletion may be planned either.
  EXPECT_TRUE(TransformMoveToUploadAndDelete(t, missing).empty());
}

TEST(MoveTransform, RestoreData) {
  EXPECT_TRUE(ActionsFromRestoreData({}).empty());
  Tree t = Content({"/r/b:1:1", "/r/a:2:2"});
  FolderRef r = t.Folders().at(FromText("/r"));
  // The mark makes the copy visible: the download's record must carry the checksum over but not
  // the mark, and must be a separate object.
  r->MutableFiles()[0]->SetCannotRename(true);
  ActionSlice out = ActionsFromRestoreData({{FromText("/r"), r}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].PrettyPrint(), "create-local-folder /r");
  // The creation brings a follow-up action along in Next, so three entries in the list stand for
  // four actions.
  ASSERT_TRUE(out[0].Next);
  EXPECT_EQ(out[0].Next->ActionType, ActionType::AddToParent);
  EXPECT_EQ(out[1].File->Name, r->Files()[0]->Name);
  EXPECT_EQ(out[2].File->Name, r->Files()[1]->Name);
  EXPECT_FALSE(out[1].File->CannotRename());
  EXPECT_EQ(out[1].File->Checksum(), r->Files()[0]->Checksum());
  EXPECT_NE(out[1].File.get(), r->Files()[0].get());
}

}  // namespace reconcile_test
}  // namespace qorsa::model

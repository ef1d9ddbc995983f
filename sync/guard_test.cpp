/*
 * Checks the two guards that can stop a plan: the mass-deletion rule and the refusal of names
 * differing only in letter case. Two helpers turn path text into actions, MakeTree turns it into
 * trees, and each test hands both to a guard. Refusals are read through IsBlockingError, so an
 * error of another kind fails the test even when its text fits.
 */
#include "sync/guard.h"

#include <gtest/gtest.h>

#include "sync/errors/errors.h"
#include "sync/model/modeltest/modeltest.h"

namespace qorsa::sync {
namespace {

using model::Action;
using model::ActionType;
using modeltest::MakeTree;

// A file or folder action on the path, by its type.
Action On(ActionType t, const std::string& path) {
  // The listed folder types get a folder name and the rest get a file. Another folder type used in
  // these tests has to join the list, or its action would describe a file.
  Path p = relativepath::FromText(path);
  Action a;
  a.ActionType = t;
  a.Parent = p.DirOrRoot();
  switch (t) {
    case ActionType::DeleteLocalFolder:
    case ActionType::DeleteRemoteFolder:
    case ActionType::CreateLocalFolder:
    case ActionType::CreateRemoteFolder: a.FolderName = p.Base(); break;
    default: a.File = model::NewFile(p.Base(), model::Time::FromUnix(1), 1);
  }
  return a;
}

TEST(MassDeletion, FolderDeletionsCountTheSyncedFilesBelowThemOnce) {
  model::Tree synced = MakeTree({"/a/", "/a/1:1:1", "/a/b/", "/a/b/2:1:1", "/a/b/3:1:1", "/c/", "/c/4:1:1", "/5:1:1"});
  // The local deletions overlap: /a already covers 1, b/2 and b/3, so /a/b and /a/b/2 add nothing
  // and the count is 3, not 3 + 2 + 1 = 6. On the remote side /5 and /c/4 make 2.
  Deletions d = CountDeletions({On(ActionType::DeleteLocalFolder, "/a"), On(ActionType::DeleteLocalFolder, "/a/b"),
                                On(ActionType::DeleteLocalFile, "/a/b/2"), On(ActionType::DeleteRemoteFile, "/5"),
                                On(ActionType::DeleteRemoteFolder, "/c")},
                               synced);
  EXPECT_EQ(d.local, 3);
  EXPECT_EQ(d.remote, 2);
}

TEST(MassDeletion, TheErrorSaysWhichSideIsEmptyAndWhereFilesWouldGo) {
  model::Tree synced = MakeTree({"/a:1:1", "/b:1:1"});
  // Two deletions are far below kMassDeletionFloor, so it is the empty local tree that trips the
  // rule here.
  Error err = CheckMassDeletion({On(ActionType::DeleteRemoteFile, "/a"), On(ActionType::DeleteRemoteFile, "/b")},
                                synced, MakeTree({}), synced);
  const auto* b = syncerrors::IsBlockingError(err);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Code(), syncerrors::kMassDeletionNeedsConfirmation);
  EXPECT_EQ(b->Error(),
            "The local side of the sync root is empty although 2 files were synced: run 'qorsa-cli sync start --force' "
            "to delete them on the remote side as well");
}

TEST(MassDeletion, NothingSyncedYetNeverTrips) {
  model::Tree empty = MakeTree({});
  // An empty local side beside a filled remote one is no loss as long as nothing was synced and
  // the plan deletes nothing.
  EXPECT_FALSE(CheckMassDeletion({}, empty, empty, MakeTree({"/x:1:1"})));
}

Action Renaming(ActionType t, const std::string& from, const std::string& to) {
  Action a;
  a.ActionType = t;
  a.Rename = model::Rename{relativepath::FromText(from), relativepath::FromText(to)};
  a.Parent = a.Rename->To.DirOrRoot();
  return a;
}

TEST(CaseTwins, APlanThatWouldPutTwinsIntoAFolderIsRefusedNamingBoth) {
  model::Tree local = MakeTree({"/d/", "/d/Hello.txt:1:1", "/E/"});
  model::Tree remote = MakeTree({"/d/", "/d/hello.txt:1:1", "/e/"});
  struct Case {
    const char* name;
    model::ActionSlice plan;
    std::string first, second;  // empty: no collision
  };
  // The twin may already be in a tree, or may arrive by an earlier action of the same plan, as
  // with /n/A and /n/a, where neither tree has /n. The non-ASCII pair differs in one byte of a
  // two-byte UTF-8 letter, which folding A to Z alone would miss. The last three cases must pass
  // because the old name is freed, reused or deleted.
  const std::vector<Case> cases{
      {"a download beside its twin", {On(ActionType::Download, "/d/hello.txt")}, "/d/Hello.txt", "/d/hello.txt"},
      {"an upload beside its twin", {On(ActionType::Upload, "/d/Hello.txt")}, "/d/hello.txt", "/d/Hello.txt"},
      {"a folder beside its twin", {On(ActionType::CreateLocalFolder, "/e")}, "/E", "/e"},
      {"two twins into a new folder",
       {On(ActionType::CreateLocalFolder, "/n"), On(ActionType::Download, "/n/A"),
        On(ActionType::Download, "/n/a")},
       "/n/A", "/n/a"},
      {"a rename's target beside a later download",
       {Renaming(ActionType::RenameLocalFile, "/d/Hello.txt", "/d/Moved"), On(ActionType::Download, "/d/x"),
        On(ActionType::Download, "/d/moved")},
       "/d/Moved", "/d/moved"},
      {"twins beyond ASCII", {On(ActionType::CreateRemoteFolder, "/n"), On(ActionType::Upload, "/n/\xc3\x84rger"),
        On(ActionType::Upload, "/n/\xc3\xa4rger")},
       "/n/\xc3\x84rger", "/n/\xc3\xa4rger"},
      {"a case-only rename frees the old name", {Renaming(ActionType::RenameLocalFile, "/d/Hello.txt", "/d/HELLO.txt")},
       "", ""},
      {"a replaced file keeps its name", {On(ActionType::Download, "/d/Hello.txt")}, "", ""},
      {"the twin goes in the same plan",
       {On(ActionType::DeleteLocalFile, "/d/Hello.txt"), On(ActionType::Download, "/d/hello.txt")}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = CheckCaseTwins(c.plan, local, remote);
    if (c.first.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    const auto* b = syncerrors::IsBlockingError(err);
    ASSERT_NE(b, nullptr) << err.Message();
    EXPECT_EQ(b->Code(), syncerrors::kCaseCollision);
    EXPECT_EQ(b->Path().String(), c.first);
    // The order matters: the first path is the name already there, the second the one coming.
    EXPECT_EQ(b->Path2().String(), c.second);
    EXPECT_NE(err.Message().find("Case Collision in tree"), std::string::npos);
  }
}

}  // namespace
}  // namespace qorsa::sync

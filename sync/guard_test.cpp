#include "sync/guard.h"

#include <gtest/gtest.h>

#include "sync/errors/errors.h"
#include "sync/model/modeltest/modeltest.h"

namespace qorsa::sync {
namespace {

using model::Action;
using model::ActionType;
using modeltest::MakeTree;

Action Delete(ActionType t, const std::string& path) {
  Path p = relativepath::FromText(path);
  Action a;
  a.ActionType = t;
  a.Parent = p.DirOrRoot();
  if (t == ActionType::DeleteLocalFolder || t == ActionType::DeleteRemoteFolder) {
    a.FolderName = p.Base();
  } else {
    a.File = model::NewFile(p.Base(), model::Time::FromUnix(1), 1);
  }
  return a;
}

TEST(MassDeletion, FolderDeletionsCountTheSyncedFilesBelowThemOnce) {
  model::Tree synced = MakeTree({"/a/", "/a/1:1:1", "/a/b/", "/a/b/2:1:1", "/a/b/3:1:1", "/c/", "/c/4:1:1", "/5:1:1"});
  Deletions d = CountDeletions({Delete(ActionType::DeleteLocalFolder, "/a"), Delete(ActionType::DeleteLocalFolder, "/a/b"),
                                Delete(ActionType::DeleteLocalFile, "/a/b/2"), Delete(ActionType::DeleteRemoteFile, "/5"),
                                Delete(ActionType::DeleteRemoteFolder, "/c")},
                               synced);
  EXPECT_EQ(d.local, 3);
  EXPECT_EQ(d.remote, 2);
}

TEST(MassDeletion, TheErrorSaysWhichSideIsEmptyAndWhereFilesWouldGo) {
  model::Tree synced = MakeTree({"/a:1:1", "/b:1:1"});
  Error err = CheckMassDeletion({Delete(ActionType::DeleteRemoteFile, "/a"), Delete(ActionType::DeleteRemoteFile, "/b")},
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
  EXPECT_FALSE(CheckMassDeletion({}, empty, empty, MakeTree({"/x:1:1"})));
}

}  // namespace
}  // namespace qorsa::sync

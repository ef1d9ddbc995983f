/*
 * Runs the three completion calls against a fake cloud and a scripted backup status. The fixture
 * fills the cloud with two devices and a small sync tree, builds a real lister over the cloud
 * clients and hands it to CompletionCalls. Small helpers wrap a query into its request, so that a
 * test states just the query and the texts it expects. Deleted items and the login state are
 * changed in single tests.
 */
#include "exe/qorsad/daemon/completioncalls.h"

#include <atomic>

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/remote/testing.h"

#include "exe/qorsad/daemon/cloud.h"
#include "exe/qorsad/daemon/cloudtest_test.h"
#include "pkg/auth/port.h"
#include "pkg/concurrent/clock.h"
#include "pkg/network/httputil/httputil.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"

namespace qorsa::daemon {
namespace {
namespace completioncalls_test {

// The backup manager as far as its status goes.
class StatusBackup final : public backupapp::Unavailable {
 public:
  // The flag sticks once a verbose status was asked for, so a test can check it after several
  // calls.
  status::BackupStatus Status(bool verbose) override {
    verboseAsked = verboseAsked || verbose;
    return status;
  }
  status::BackupStatus status;
  bool verboseAsked = false;
};

std::vector<std::string> Texts(const google::protobuf::RepeatedPtrField<std::string>& l) {
  return {l.begin(), l.end()};
}

class CompletionCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(cloudtest::Start(&cloud_));
    // Both devices get the same display name on purpose, so that candidates made from it alone
    // would be identical.
    for (const char* id : {"dev-a", "dev-b"}) AddDevice(*cloud_, id, "PC");
    auto& files = cloud_->files();
    files.AddFolder("alice", "/sync/docs/a");
    files.AddFile("alice", "/sync/docs/b.txt", "b");
    // Spaces, brackets and capitals are here to show that names come back unescaped and are sorted
    // by bytes, where "Z" stands before "a".
    files.AddFile("alice", "/sync/docs/My Notes (1).txt", "n");
    files.AddFile("alice", "/sync/docs/Zeta", "z");
    files.AddFolder("alice", "/sync/order/a");
    // "-" is byte 45 and "/" is byte 47, so "a-b.txt" sorts before "a/" but after a plain "a".
    // That makes the point at which the slash is added visible.
    files.AddFile("alice", "/sync/order/a-b.txt", "ab");
    auto api = LoggedInApi(*cloud_);
    lister_ = remote::testing::NewLister(remote::NewCloudFiles(api.files, api.devices), clock_, loggedIn_.feed);
    // Takes plain pointers, so the lister and the backup must outlive it. It is declared after
    // both and is therefore destroyed first.
    calls_ = std::make_unique<CompletionCalls>(lister_.get(), &backup_);
  }
  void TearDown() override { httputil::SetExtraRootsPem(""); }

  // The entry keeps its original path and is given a deletion time later than its creation, so
  // tests can look for it both in its old folder and in the trash.
  void Trash(const std::string& path, bool folder = false) {
    fakecloud::Entry e;
    e.Path = path;
    e.Folder = folder;
    e.DeletedMs = 1700000000000;
    e.ModifiedMs = e.CreatedMs = 1600000000000;
    cloud_->files().Put("alice", e);
  }

  Result<api::RemotePathCompletionResponse> Remote(const std::string& query, bool trash = false) {
    api::RemotePathCompletionRequest r;
    r.set_query(query);
    r.set_listtrash(trash);
    return calls_->RemotePathCompletion(r);
  }
  Result<api::TrashPathCompletionResponse> InTrash(const std::string& query) {
    api::TrashPathCompletionRequest r;
    r.set_query(query);
    return calls_->TrashPathCompletion(r);
  }

  std::unique_ptr<fakecloud::FakeCloud> cloud_;
  remote::testing::LoginSwitch loggedIn_;
  concurrent::FakeClock clock_;
  StatusBackup backup_;
  std::unique_ptr<remote::Lister> lister_;
  std::unique_ptr<CompletionCalls> calls_;
};

// The query comes back exactly as typed at the front of each candidate: without a leading slash
// none is added, and the lower-case "sync" is kept although the module is shown as "Sync".
TEST_F(CompletionCallsTest, RemotePathsAreTheQueryAndEachEntrySortedWithFoldersEndingInASlash) {
  struct {
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {"sync/docs/", {"sync/docs/My Notes (1).txt", "sync/docs/Zeta", "sync/docs/a/", "sync/docs/b.txt"}},
      {"/sync/docs/", {"/sync/docs/My Notes (1).txt", "/sync/docs/Zeta", "/sync/docs/a/", "/sync/docs/b.txt"}},
      {"", {"Archive/", "Backup/", "Photos/", "Sync/", "Trash/"}},
      {"/sync/", {"/sync/docs/", "/sync/order/"}},
      // The service lists "a" before "a-b.txt"; with the slash behind it, the folder sorts after.
      {"/sync/order/", {"/sync/order/a-b.txt", "/sync/order/a/"}},
      // The two devices share a display name; each candidate must lead back to its own device.
      {"/backup/", {"/backup/PC/", "/backup/PC_2/"}},
      // Nothing there, a file, a path without a module: nothing to offer, and no failure.
      {"/sync/nothing/", {}},
      {"/sync/docs/b.txt/", {}},
      {"/nomodule/", {}},
  };
  for (const auto& c : cases) {
    auto got = Remote(c.query);
    ASSERT_TRUE(got) << c.query << ": " << got.error().Message();
    EXPECT_EQ(Texts(got->paths()), c.want) << c.query;
  }
  // The second device's candidate lists that device's own folder.
  cloud_->files().AddFile("alice", "/backup/dev-b/only-b.txt", "b");
  // The file was stored under the device's id, dev-b, but is asked for by the visible name.
  // Finding it proves that PC_2 leads to the second device and not to its namesake.
  auto second = Remote("/backup/PC_2/");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(Texts(second->paths()), std::vector<std::string>{"/backup/PC_2/only-b.txt"});
}

TEST_F(CompletionCallsTest, RemotePathsWithTheTrashSwitchIncludeDeletedEntries) {
  Trash("/sync/docs/gone.txt");
  auto plain = Remote("/sync/docs/");
  ASSERT_TRUE(plain);
  // The four are the folder a and the files b.txt, My Notes (1).txt and Zeta.
  EXPECT_EQ(plain->paths_size(), 4) << "a deleted entry without the switch";
  auto with = Remote("/sync/docs/", true);
  ASSERT_TRUE(with) << with.error().Message();
  EXPECT_EQ(Texts(with->paths()), (std::vector<std::string>{"/sync/docs/My Notes (1).txt", "/sync/docs/Zeta",
                                                             "/sync/docs/a/", "/sync/docs/b.txt",
                                                             "/sync/docs/gone.txt"}));
}

// The match is a plain comparison of text from the start of the path. "/sync/old/" finds nothing
// even though old is a folder, because trash candidates carry no closing slash.
TEST_F(CompletionCallsTest, TrashPathsAreThePublicPathsThatBeginWithTheQuery) {
  Trash("/sync/old", true);
  Trash("/sync/docs/x-report.txt");
  Trash("/sync/docs/X-upper.txt");
  // Lies in another module than the rest, which shows that one trash listing covers them together.
  Trash("/archive/xylo.txt");
  struct {
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      // Sorted by the whole text, not in the service's order of names.
      {"", {"/archive/xylo.txt", "/sync/docs/X-upper.txt", "/sync/docs/x-report.txt", "/sync/old"}},
      {"/sync/", {"/sync/docs/X-upper.txt", "/sync/docs/x-report.txt", "/sync/old"}},
      {"/sync/docs/x", {"/sync/docs/x-report.txt"}},  // case counts
      {"/sync/docs/X", {"/sync/docs/X-upper.txt"}},
      {"/sync/old", {"/sync/old"}},
      {"/sync/old/", {}},
      {"/photos/", {}},
  };
  for (const auto& c : cases) {
    auto got = InTrash(c.query);
    ASSERT_TRUE(got) << c.query << ": " << got.error().Message();
    EXPECT_EQ(Texts(got->paths()), c.want) << c.query;
  }
}

TEST_F(CompletionCallsTest, ATrashPathThatCannotBeShownEndsTheCall) {
  // A good item lies beside the bad one, so the failure shows that no partial list is returned.
  Trash("/sync/fine.txt");
  // A deleted item of a device the account no longer lists has no public path.
  Trash("/backup/dev-gone/lost.txt");
  auto got = InTrash("");
  ASSERT_FALSE(got) << ::testing::PrintToString(Texts(got->paths()));
  // The message must name the device, so that the user can tell which item stopped the call.
  EXPECT_NE(got.error().Message().find("dev-gone"), std::string::npos) << got.error().Message();
}

// This error differs from the one for a path that is no folder, so RemotePathCompletion must pass
// it on instead of offering an empty list.
TEST_F(CompletionCallsTest, ListingCompletionsFailWhileNobodyIsLoggedIn) {
  loggedIn_.Set(false);
  auto remote = Remote("/sync/");
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().Message(), "Not logged in");
  auto trash = InTrash("");
  ASSERT_FALSE(trash);
  EXPECT_EQ(trash.error().Message(), "Not logged in");
}

TEST_F(CompletionCallsTest, BackupNamesAreTheSortedPathsOfTheBackedUpFolders) {
  // The status has no enabled part yet, which must give an empty success and not an error.
  auto empty = calls_->BackupCompletion(api::BackupCompletionRequest());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->backups_size(), 0) << "no device set up for backups offers nothing";

  auto* on = backup_.status.mutable_enabled();
  on->set_devicename("pc");
  // Given out of order and with mixed case. Byte order puts /data first, then the capitals of "My
  // Docs" and "Pictures" before "docs".
  for (const char* p : {"/home/u/Pictures", "/home/u/My Docs", "/data/Zed", "/home/u/docs"}) {
    on->add_backups()->set_path(p);
  }
  auto got = calls_->BackupCompletion(api::BackupCompletionRequest());
  ASSERT_TRUE(got);
  EXPECT_EQ(Texts(got->backups()),
            (std::vector<std::string>{"/data/Zed", "/home/u/My Docs", "/home/u/Pictures", "/home/u/docs"}));
  EXPECT_FALSE(backup_.verboseAsked) << "the counts of every folder are not needed for names";
}

}  // namespace completioncalls_test
}  // namespace
}  // namespace qorsa::daemon

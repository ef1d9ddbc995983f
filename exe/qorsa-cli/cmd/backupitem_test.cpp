// The backup-item commands against a fake daemon with one remote folder listing.
#include <mutex>

#include <gtest/gtest.h>

#include "exe/qorsa-cli/cmd/clitest.h"

namespace qorsa::cmd {
namespace {
namespace backupitem_test {

// The handlers capture this, so they work on the fields of this very object. The field d comes
// last because its initializer calls Script(), and being last it is also destroyed first, while
// the fields its handlers use still exist.
struct ItemDaemon {
  // Guards calls while handlers append to it through Note. The tests read calls once Run has
  // returned.
  std::mutex mu;
  bool enabled = true;
  std::vector<std::string> calls;  // "ListRemote /backup/Laptop/Photos", "MovePath a => b"
  // Shared by the delete, move and copy handlers and read when a request arrives, so a test may
  // set it after the daemon has been constructed.
  grpc::Status changeAnswer = grpc::Status::OK;
  fakedaemon::FakeDaemon d{Script()};

  void Note(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }

  fakedaemon::Script Script() {
    fakedaemon::Script s = clitest::Greeting();
    // Status requests are not noted, so the call counts in the tests cover only the listing and
    // the changes.
    s.Status = [this](const api::StatusRequest&, api::StatusResponse* resp) {
      if (enabled) {
        resp->mutable_status()->mutable_backup()->mutable_enabled()->set_devicename("Laptop");
      } else {
        resp->mutable_status()->mutable_backup()->mutable_disabled();
      }
      return grpc::Status::OK;
    };
    s.ListRemote = [this](const api::ListRemoteRequest& req, api::ListRemoteResponse* resp) {
      Note("ListRemote " + req.path());
      // A listing request with either switch set is refused, which makes a test that expects
      // success fail if the command ever sends one.
      if (req.forcerefresh() || req.listtrash()) return grpc::Status(grpc::StatusCode::UNKNOWN, "unexpected flags");
      auto* f = resp->add_folders();
      f->set_path(req.path() + "/2023");
      // An entry outside the device's area, to show that such a path is printed unshortened.
      resp->add_folders()->set_path("/elsewhere/x");
      resp->add_files()->set_path(req.path() + "/a.jpg");
      return grpc::Status::OK;
    };
    s.DeletePath = [this](const api::DeletePathRequest& req, api::DeletePathResponse*) {
      Note("DeletePath " + req.remotepath());
      return changeAnswer;
    };
    s.MovePath = [this](const api::MovePathRequest& req, api::MovePathResponse*) {
      Note("MovePath " + req.remotepath() + " => " + req.targetpath());
      return changeAnswer;
    };
    s.CopyPath = [this](const api::CopyPathRequest& req, api::CopyPathResponse*) {
      Note("CopyPath " + req.remotepath() + " => " + req.targetpath());
      return changeAnswer;
    };
    return s;
  }
};

// What the listing of "Photos" prints: folders before files, each without "/backup/Laptop/",
// except the path that lies elsewhere.
const std::string kListing = "Photos/2023\n/elsewhere/x\nPhotos/a.jpg\n";

TEST(BackupItemTest, DryRunListsAndChangesNothing) {
  ItemDaemon id;
  clitest::Outcome o = clitest::Run(id.d, {"delete-backup-item", "Photos"});
  EXPECT_EQ(o.code, 0) << o.err;
  // The listing goes through the log, which ends up in the error stream. Comparing the whole text
  // shows that a dry run prints nothing besides the listing.
  EXPECT_EQ(o.err, kListing);
  EXPECT_EQ(id.calls, std::vector<std::string>{"ListRemote /backup/Laptop/Photos"});
}

TEST(BackupItemTest, CommittedChanges) {
  struct {
    std::vector<std::string> args;
    const char* call;
    const char* log;
  } cases[] = {
      {{"delete-backup-item", "Photos", "--commit"}, "DeletePath /backup/Laptop/Photos",
       "Actually deleting backup folder /backup/Laptop/Photos\nDeleted backup folder /backup/Laptop/Photos\n"},
      {{"move-backup-item", "Photos", "--commit", "--target", "Pictures"},
       "MovePath /backup/Laptop/Photos => /backup/Laptop/Pictures",
       "Actually moving backup folder /backup/Laptop/Photos => /backup/Laptop/Pictures\n"
       "Moved backup folder /backup/Laptop/Photos => /backup/Laptop/Pictures\n"},
      {{"copy-backup-item", "a/b", "--commit", "--target", "/c/"}, "CopyPath /backup/Laptop/a/b => /backup/Laptop/a/c",
       "Actually copying backup folder /backup/Laptop/a/b => /backup/Laptop/a/c\n"
       "Copied backup folder /backup/Laptop/a/b => /backup/Laptop/a/c\n"},
      // A leading "/" does not double the slash after the device name.
      {{"move-backup-item", "/Photos", "--commit", "--target", "x/y"},
       "MovePath /backup/Laptop/Photos => /backup/Laptop/x/y",
       "Actually moving backup folder /backup/Laptop/Photos => /backup/Laptop/x/y\n"
       "Moved backup folder /backup/Laptop/Photos => /backup/Laptop/x/y\n"},
  };
  for (const auto& c : cases) {
    // A fresh daemon for each case, so that calls starts empty and index 1 is the change made by
    // this case.
    ItemDaemon id;
    clitest::Outcome o = clitest::Run(id.d, c.args);
    EXPECT_EQ(o.code, 0) << o.err;
    // Stops here unless there are two calls, since the next check reads calls[1]. The first call
    // is the listing that precedes each change.
    ASSERT_EQ(id.calls.size(), 2u) << c.args[0];
    EXPECT_EQ(id.calls[1], c.call);
    // Only the tail is compared, because the listing comes first and its lines differ with the
    // item of the case.
    EXPECT_TRUE(o.err.ends_with(c.log)) << o.err;
  }
}

// The expected number of calls tells where a run stopped: 0 means it was refused before the
// listing, 1 means it was listed but not changed. The item "/" counts as 1 because stripping its
// slash leaves an empty item, which can be listed but not committed.
TEST(BackupItemTest, FailuresComeWithTheUsage) {
  struct {
    std::vector<std::string> args;
    bool enabled;
    size_t calls;  // calls that reached the item daemon
    const char* err;
  } cases[] = {
      {{"delete-backup-item", "Photos", "--commit"}, false, 0, "Error: backup is disabled\n"},
      {{"move-backup-item", "Photos", "--commit"}, true, 1, "Error: --target is required with commit\n"},
      {{"delete-backup-item", "--commit"}, true, 1, "Error: a backup item is required with commit\n"},
      {{"delete-backup-item", "/", "--commit"}, true, 1, "Error: a backup item is required with commit\n"},
      {{"delete-backup-item", "../Other", "--commit"}, true, 0,
       "Error: the backup item may not hold \".\" or \"..\": ../Other\n"},
      {{"move-backup-item", "Photos", "--commit", "--target", "../../Other/x"}, true, 1,
       "Error: --target may not hold \".\" or \"..\": ../../Other/x\n"},
  };
  for (const auto& c : cases) {
    ItemDaemon id;
    // Set before the run; the Status handler reads it when the request arrives.
    id.enabled = c.enabled;
    clitest::Outcome o = clitest::Run(id.d, c.args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(id.calls.size(), c.calls) << c.err;
    ASSERT_NE(o.err.find(c.err), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Usage:"), std::string::npos) << o.err;
  }

  // The daemon's refusal is logged and handed back as the transport gives it.
  ItemDaemon id;
  id.changeAnswer = grpc::Status(grpc::StatusCode::UNKNOWN, "unknown method: DeletePath");
  clitest::Outcome o = clitest::Run(id.d, {"delete-backup-item", "Photos", "--commit"});
  EXPECT_EQ(o.code, 1);
  // The two lines are searched for as one text, so the logged failure has to come directly before
  // the reported error. The listing before them and the usage are left out of the comparison.
  EXPECT_NE(o.err.find("Failed to delete backup folder /backup/Laptop/Photos\n"
                       "Error: rpc error: code = Unknown desc = unknown method: DeletePath\n"),
            std::string::npos)
      << o.err;
}

}  // namespace backupitem_test
}  // namespace
}  // namespace qorsa::cmd

// The built qorsa-cli and qorsad against the fake cloud: the backup-item commands listing, copying,
// moving and deleting folders of this device's remote backup area.
#include <gtest/gtest.h>

#include "tools/e2e/e2e.h"
#include "tools/fakecloud/files.h"

namespace qorsa {
namespace {
namespace backupitem_e2e_test {

using e2e::Show;

// Runs one World, with alice logged in as alice-laptop, through a chain of backup-item commands
// that build on each other. Docs is listed, copied to Copy and moved to Moved, and then Copy is
// deleted, so the order of the steps matters. After each step the cloud's file table is read
// directly, not through the CLI. The last table holds commands that must be refused, and the file
// left in Moved proves that they changed nothing.
TEST(BackupItemE2eTest, ListCopyMoveAndDeleteARemoteBackupFolder) {
  auto w = e2e::World::Start();
  ASSERT_TRUE(w) << w.error().Message();
  e2e::World& world = **w;
  ASSERT_FALSE(world.StartDaemon());
  Error err = world.Login("alice", "alice-laptop");
  ASSERT_FALSE(err) << err.Message() << world.DaemonLog();
  std::string device;
  // The area's path contains the device's id, not its display name, so the id must be looked up
  // after the login.
  if (auto a = world.Cloud().state().Get("alice")) {
    for (const auto& d : a->Devices) {
      if (d.display_name() == "alice-laptop") device = d.id();
    }
  }
  ASSERT_FALSE(device.empty()) << "the login registered no device";
  fakecloud::Files& files = world.Cloud().files();
  const std::string area = "/backup/" + device;
  files.AddFile("alice", area + "/Docs/a.txt", "alpha", 1700000000000);
  // A deleted file may still have an entry, marked by a non-zero DeletedMs, so finding an entry is
  // not enough.
  auto here = [&](const std::string& path) {
    auto e = files.Get("alice", area + path);
    return e.has_value() && e->DeletedMs == 0;
  };

  // Without --commit a command only lists, through the log on standard error.
  auto dry = world.Cli({"delete-backup-item", "Docs"});
  ASSERT_EQ(dry.Code, 0) << Show(dry) << world.DaemonLog();
  EXPECT_NE(dry.Err.find("Docs/a.txt"), std::string::npos) << Show(dry);
  EXPECT_TRUE(here("/Docs/a.txt"));

  auto copy = world.Cli({"copy-backup-item", "Docs", "--target", "Copy", "--commit"});
  ASSERT_EQ(copy.Code, 0) << Show(copy) << world.DaemonLog();
  EXPECT_TRUE(e2e::Eventually([&] { return here("/Copy/a.txt"); })) << Show(copy);
  EXPECT_TRUE(here("/Docs/a.txt"));

  auto move = world.Cli({"move-backup-item", "Docs", "--target", "Moved", "--commit"});
  ASSERT_EQ(move.Code, 0) << Show(move) << world.DaemonLog();
  // Both halves are polled together, since a move is complete only when the new path exists and
  // the old one is gone.
  EXPECT_TRUE(e2e::Eventually([&] { return here("/Moved/a.txt") && !here("/Docs/a.txt"); })) << Show(move);

  auto del = world.Cli({"delete-backup-item", "Copy", "--commit"});
  ASSERT_EQ(del.Code, 0) << Show(del) << world.DaemonLog();
  EXPECT_TRUE(e2e::Eventually([&] { return !here("/Copy/a.txt"); })) << Show(del);
  EXPECT_TRUE(here("/Moved/a.txt"));

  // Refused before anything is asked of the service.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"delete-backup-item", "Moved/../..", "--commit"}, "may not hold \".\" or \"..\""},
      {{"move-backup-item", "Moved", "--target", "../Elsewhere", "--commit"}, "may not hold \".\" or \"..\""},
      {{"copy-backup-item", "Moved", "--commit"}, "--target is required with commit"},
      {{"delete-backup-item", "--commit"}, "a backup item is required with commit"},
  };
  for (const Case& c : refused) {
    auto o = world.Cli(c.args);
    EXPECT_EQ(o.Code, 1) << Show(o);
    EXPECT_NE(o.Err.find(c.err), std::string::npos) << Show(o);
  }
  // Moved is the item that three of the refused commands name.
  EXPECT_TRUE(here("/Moved/a.txt"));
}

}  // namespace backupitem_e2e_test
}  // namespace
}  // namespace qorsa

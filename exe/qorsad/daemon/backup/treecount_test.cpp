#include "exe/qorsad/daemon/backup/treecount.h"

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/backup/enginetest_test.h"

namespace qorsa::backup::enginetest {
namespace {
namespace treecount_test {

TEST_F(Engine, CountTreeReportsRunningTotalsInWalkOrder) {
  // The root (2 files) first, then its folders last name first: b (5), a (0).
  Write("r1", "1");
  Write("r2", "22");
  Mkdir("a");
  for (int i = 0; i < 5; ++i) Write(fmt::format("b/f{}", i), "xyz");
  symlink("/etc/passwd", (root_.String() + "/link").c_str());
  CountTreeDeps d;
  d.clock = &concurrent::RealClock();
  d.db = db_;
  d.settings = std::make_shared<config::SchedulerRuntimeSettings>();
  d.crash = crash_;
  d.rt.env = &faults_;
  std::vector<measure::Count> seen;
  ASSERT_FALSE(CountTree(d, root_, [&](const measure::Count& c) {
    seen.push_back(c);
    return true;
  }));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (measure::Count{2, 3, 0}));
  EXPECT_EQ(seen[1], (measure::Count{7, 18, 0}));
  EXPECT_EQ(seen[2], (measure::Count{7, 18, 0}));
  EXPECT_FALSE(Stored(""));  // nothing recorded

  int calls = 0;
  ASSERT_FALSE(CountTree(d, root_, [&](const measure::Count&) {
    ++calls;
    return false;
  }));
  EXPECT_EQ(calls, 1);
}

TEST_F(Engine, StoredRootsComeBackByNameDescendingWithRemoteCleared) {
  auto empty = GetBackupRootsFromDB(*db_);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 1u);  // the fixture's own root
  ASSERT_FALSE(rawdb_->RemoveRoot(backup_->GetRoot()));
  auto none = GetBackupRootsFromDB(*db_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  for (const char* name : {"Pictures", "Documents", "Music"}) {
    backupmodel::Root r;
    r.Path = localpath::NewFromAbsolute(std::string("/home/me/") + name);
    r.Name = name;
    r.Device = "dev1";
    r.DeviceID = "dev1";
    // Only Music starts with the flag set, so one root needs clearing and two must stay as they
    // are.
    r.Remote = std::string(name) == "Music";
    ASSERT_FALSE(rawdb_->AddRoot(r).second);
  }
  auto roots = GetBackupRootsFromDB(*db_);
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 3u);
  EXPECT_EQ((*roots)[0].Name, "Pictures");
  EXPECT_EQ((*roots)[1].Name, "Music");
  EXPECT_EQ((*roots)[2].Name, "Documents");
  for (const auto& r : *roots) EXPECT_FALSE(r.Remote);
  // Reading the database directly shows that the cleared flag was saved and not just changed in
  // the returned records.
  auto stored = rawdb_->GetRoots();
  ASSERT_TRUE(stored);
  for (const auto& r : *stored) EXPECT_FALSE(r.Remote) << r.Name;
}

}  // namespace treecount_test
}  // namespace
}  // namespace qorsa::backup::enginetest

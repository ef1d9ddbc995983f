#include "exe/qorsad/daemon/remote/translator.h"

#include <atomic>

#include <gtest/gtest.h>

#include "exe/qorsad/daemon/remote/testing.h"

namespace qorsa::remote {
namespace {
namespace translator_test {

qftp::Device Dev(std::string id, std::string name) {
  qftp::Device d;
  d.ID = std::move(id);
  d.DisplayName = std::move(name);
  // Reads d.ID because id has already been moved from.
  d.Path = remotepath::RPath(remotepath::Backup, "/" + d.ID);
  return d;
}

TEST(DeviceConflictMapTest, VisibleNamesAreUniqueWhateverTheInputOrder) {
  struct Case {
    std::string name;
    std::vector<qftp::Device> devices;
    std::map<std::string, std::string> want;  // id -> visible name
  };
  // Traced for the case where numbers skip taken names: z alone bears PC_2 and claims it first.
  // Sorted by identifier, a gets PC, b tries PC_2 and lands on PC_3, and c starts at PC_3 and
  // lands on PC_4.
  const Case cases[] = {
      {"two alike", {Dev("a", "PC"), Dev("b", "PC")}, {{"a", "PC"}, {"b", "PC_2"}}},
      {"two alike, reversed", {Dev("b", "PC"), Dev("a", "PC")}, {{"a", "PC"}, {"b", "PC_2"}}},
      {"a lone PC_2 keeps its name", {Dev("z", "PC_2"), Dev("a", "PC"), Dev("b", "PC")},
       {{"z", "PC_2"}, {"a", "PC"}, {"b", "PC_3"}}},
      {"numbers skip taken names", {Dev("b", "PC"), Dev("a", "PC"), Dev("c", "PC"), Dev("z", "PC_2")},
       {{"z", "PC_2"}, {"a", "PC"}, {"b", "PC_3"}, {"c", "PC_4"}}},
      {"distinct names", {Dev("a", "laptop"), Dev("b", "desk")}, {{"a", "laptop"}, {"b", "desk"}}},
  };
  for (const auto& c : cases) {
    DeviceConflictMap m = DeviceConflictMap::Build(c.devices);
    EXPECT_EQ(m.byid, c.want) << c.name;
    // Catches an entry in visible that no identifier maps to, which the byid comparison would not
    // show.
    EXPECT_EQ(m.visible.size(), c.want.size()) << c.name;
    for (const auto& [id, name] : c.want) {
      EXPECT_EQ(m.visible.at(name).ID, id) << c.name;
      EXPECT_EQ(m.FromVisiblename(name), id) << c.name;
      EXPECT_EQ(m.FromVisiblename(id), id) << c.name;
    }
    EXPECT_EQ(m.devices.size(), c.devices.size()) << c.name;
  }
}

using testing::FixedDevices;

TEST(PathTranslatorTest, TranslatesBackupDevicesBothWays) {
  auto devices = std::make_shared<FixedDevices>(std::vector{Dev("a", "PC"), Dev("b", "PC")});
  FixedDevices& c = *devices;
  PathTranslator t(devices);

  // Nothing translates before the first refresh; the miss refreshes and then finds it.
  auto p = t.NewRemotePath("/backup/PC_2/docs");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p, remotepath::RPath(remotepath::Backup, "/b/docs"));
  EXPECT_EQ(c.refreshes, 1);
  auto byID = t.NewRemotePath("/backup/b/docs");
  ASSERT_TRUE(byID);
  EXPECT_EQ(*byID, *p);
  EXPECT_EQ(t.NewPublicPath(*p).value(), "/backup/PC_2/docs");
  EXPECT_EQ(c.refreshes, 1);

  // Other modules pass through without a device query.
  EXPECT_EQ(t.NewRemotePath("/sync/PC_2/docs").value(), remotepath::RPath(remotepath::Sync, "/PC_2/docs"));
  EXPECT_EQ(c.refreshes, 1);
}

TEST(PathTranslatorTest, AMissCostsTwoRefreshes) {
  auto devices = std::make_shared<FixedDevices>();
  FixedDevices& c = *devices;
  PathTranslator t(devices);
  auto pub = t.NewPublicPath(remotepath::RPath(remotepath::Backup, "/x/docs"));
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().Message(), "Cannot translate internal device ID x");
  EXPECT_EQ(c.refreshes, 2);

  auto id = t.TranslateToID("nobody");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(), "Cannot find device nobody");
  EXPECT_EQ(c.refreshes, 4);

  // A device that appears at the first refresh is found without the second.
  c.Set({Dev("x", "laptop")});
  EXPECT_EQ(t.NewPublicPath(remotepath::RPath(remotepath::Backup, "/x/docs")).value(), "/backup/laptop/docs");
  EXPECT_EQ(c.refreshes, 5);
}

TEST(PathTranslatorTest, ModuleRootsAndDeviceAreasNeedNoQuery) {
  auto devices = std::make_shared<FixedDevices>();
  std::atomic<int>& refreshes = devices->refreshes;
  PathTranslator t(devices);
  remotepath::RPath root(remotepath::Backup, "/");
  EXPECT_EQ(t.NewPublicPath(root).value(), root.String());
  EXPECT_EQ(t.NewPublicName(root), "Backup");
  EXPECT_EQ(t.NewPublicName(remotepath::RPath(remotepath::Backup, "/unknown")), "");
  EXPECT_EQ(t.NewPublicName(remotepath::RPath(remotepath::Archive, "/a/b.txt")), "b.txt");
  EXPECT_EQ(refreshes, 0);

  t.UpdateDeviceList({Dev("id1", "laptop")});
  EXPECT_EQ(t.NewPublicName(remotepath::RPath(remotepath::Backup, "/id1")), "laptop");
  EXPECT_EQ(t.NewPublicName(remotepath::RPath(remotepath::Backup, "/id1/docs")), "docs");
  t.Reset();
  EXPECT_EQ(t.NewPublicName(remotepath::RPath(remotepath::Backup, "/id1")), "");
  EXPECT_TRUE(t.Current().byid.empty());
}

}  // namespace translator_test
}  // namespace
}  // namespace qorsa::remote

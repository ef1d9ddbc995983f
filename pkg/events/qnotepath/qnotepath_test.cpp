/*
 * Checks the conversions of push path texts: a table runs RemotePath over module, backup and
 * failing texts, and a second test covers the conversions that depend on a device lookup or a
 * target module.
 */
#include "pkg/events/qnotepath/qnotepath.h"

#include <gtest/gtest.h>

namespace qorsa::qnotepath {
namespace {
namespace qnotepath_test {

TEST(QnotePath, RemotePath) {
  struct Case {
    const char* text;
    bool ok;
    remotepath::Module module;
    const char* path;
  } cases[] = {
      {"/u1/Qorsa/Sync/docs/a.txt", true, remotepath::Sync, "/docs/a.txt"},
      {"u1/Qorsa/Archive/x", true, remotepath::Archive, "/x"},
      {"/u1/Laptop/Documents/x", true, remotepath::Backup, "/Laptop/Documents/x"},
      {"/u1", true, remotepath::Backup, ""},
      {"/u1/qorsa/Sync/a", true, remotepath::Backup, "/qorsa/Sync/a"},  // "Qorsa" is matched exactly
      {"/u1/Qorsa/NoModule/a", false, {}, ""},
      {"", false, {}, ""},
  };
  for (const auto& c : cases) {
    auto r = QnotePath(c.text).RemotePath();
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    // A text that must fail has no value to look into, so its module and path columns go unread.
    if (!c.ok) continue;
    EXPECT_EQ(r->Module(), c.module) << c.text;
    EXPECT_EQ(r->Path(), c.path) << c.text;
  }
}

TEST(QnotePath, ConversionsWithDevicesAndModules) {
  // Knows a single device, so that another name shows how a failed lookup ends the conversion.
  remotepath::Translate ids = [](std::string_view name) -> Result<std::string> {
    if (name == "Laptop") return std::string("dev-1");
    return errors::Fail(errors::New("unknown device"));
  };
  auto backup = QnotePath("/u1/Laptop/Documents/x").TryConvertToRemote(ids);
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->Module(), remotepath::Backup);
  // Only the device name is replaced: "Laptop" becomes "dev-1" and the rest stays.
  EXPECT_EQ(backup->Path(), "/dev-1/Documents/x");
  // The same text fails without a lookup, though RemotePath would accept it.
  EXPECT_FALSE(QnotePath("/u1/Laptop/Documents/x").TryConvertToRemote());
  EXPECT_FALSE(QnotePath("/u1/Desktop/x").TryConvertToRemote(ids));

  auto rel = QnotePath("/u1/Qorsa/Sync/a/b").TryConvertToRelativeTo(remotepath::Sync);
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->String(), "/a/b");
  // The path lies in Sync, so it has no form relative to Backup.
  EXPECT_FALSE(QnotePath("/u1/Qorsa/Sync/a/b").TryConvertToRelativeTo(remotepath::Backup));
}

}  // namespace qnotepath_test
}  // namespace
}  // namespace qorsa::qnotepath

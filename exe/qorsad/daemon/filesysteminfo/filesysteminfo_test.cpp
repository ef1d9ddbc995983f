#include "exe/qorsad/daemon/filesysteminfo/filesysteminfo.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace qorsa::filesysteminfo {
namespace {
namespace filesysteminfo_test {

namespace fs = std::filesystem;

TEST(FilesystemTest, SameFileSystemSameIdentifier) {
  fs::path base = fs::current_path() / "fsinfo_test_dir";
  fs::remove_all(base);
  fs::create_directories(base / "a");
  fs::create_directories(base / "b");
  fs::create_directory_symlink(base / "a", base / "link");

  auto a = GetFilesystem(localpath::NewFromAbsolute((base / "a").string()));
  auto b = GetFilesystem(localpath::NewFromAbsolute((base / "b").string()));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->FilesystemID.empty());
  EXPECT_EQ(a->FilesystemID, b->FilesystemID);
  EXPECT_FALSE(a->HasChanged(localpath::NewFromAbsolute((base / "b").string())));
  EXPECT_TRUE(a->HasChanged(localpath::NewFromAbsolute((base / "gone").string())));
  EXPECT_TRUE(a->Dir());
  EXPECT_FALSE(a->IsLink());
  EXPECT_FALSE(a->FilesystemType().empty());

  auto link = GetFilesystem(localpath::NewFromAbsolute((base / "link").string()));
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->IsLink());
  EXPECT_TRUE(link->Dir());

  // /proc is a file system that may never be backed up.
  auto proc = GetFilesystem(localpath::NewFromAbsolute("/proc"));
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->FilesystemType(), "proc");
  EXPECT_EQ(proc->IsValidFileSystem().Message(), "Unsupported filesystemtype: proc");
  Filesystem none;
  EXPECT_EQ(none.IsValidFileSystem().Message(), "Invalid filesystemid []");
  EXPECT_EQ(String(nullptr), "<nil>");
  EXPECT_FALSE(GetFilesystem(localpath::NewFromAbsolute((base / "gone").string())));
  fs::remove_all(base);
}

}  // namespace filesysteminfo_test
}  // namespace
}  // namespace qorsa::filesysteminfo

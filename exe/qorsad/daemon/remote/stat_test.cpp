#include "exe/qorsad/daemon/remote/stat.h"

#include <algorithm>
#include <filesystem>

#include <unistd.h>
#include <fstream>

#include <gtest/gtest.h>

namespace qorsa::remote {
namespace {
namespace stat_test {

TEST(StatTest, SystemLocationsAreRefused) {
  struct Case {
    std::string path, want;  // want empty: accepted
  };
  const Case cases[] = {
      {"/", "you cannot add [/], but you can add subfolders "},
      {"/tmp", "You cannot add [/tmp] or subfolders of it"},
      {"/tmp/", "You cannot add [/tmp] or subfolders of it"},
      {"/tmp/photos", "You cannot add [/tmp] or subfolders of it"},
      {"/TMP", "You cannot add [/tmp] or subfolders of it"},
      {"/TMP/photos", ""},
      {"/proc/1", "You cannot add [/proc] or subfolders of it"},
      {"/mnt", "You cannot add [/mnt], but you can add subfolders "},
      {"/mnt/disk1", ""},
      {"/MEDIA", "You cannot add [/media], but you can add subfolders "},
      {"/system", "You cannot add [/System], but you can add subfolders "},
      {"/home/alice", ""},
      {"/tmpfoo", ""},
  };
  for (const auto& c : cases) {
    Error err = shouldRejectPathAdd(c.path);
    EXPECT_EQ(err ? err.Message() : std::string(), c.want) << c.path;
  }
}

TEST(StatTest, MissingPathsFilesAndAcceptedFolders) {
  namespace fs = std::filesystem;
  // A folder in no refused system location (a clone may well sit under /tmp).
  fs::path base = fs::path("/var/tmp") / ("stat_test_dir." + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "sub");
  std::ofstream(base / "file.txt") << "x";

  auto [missing, merr] = Stat(localpath::NewFromAbsolute((base / "nothing").string()), false, false);
  EXPECT_FALSE(missing.Exists);
  EXPECT_EQ(merr.Message(), "path does not exist");
  EXPECT_FALSE(missing.fs);

  auto [file, ferr] = Stat(localpath::NewFromAbsolute((base / "file.txt").string()), false, false);
  EXPECT_TRUE(file.Exists);
  EXPECT_EQ(ferr.Message(), "path is not a folder");
  EXPECT_TRUE(file.fs);

  auto [dir, derr] = Stat(localpath::NewFromAbsolute((base / "sub").string()), false, false);
  ASSERT_TRUE(dir.fs);
  if (dir.fs->FilesystemType() == "tmpfs") {
    EXPECT_EQ(derr.Message(), "Unsupported filesystemtype: tmpfs");
  } else {
    EXPECT_FALSE(derr) << derr.Message();
  }
  // The path line and exactly three more: type, from, to.
  EXPECT_EQ(std::count(dir.Description.begin(), dir.Description.end(), '\n'), 3) << dir.Description;
  EXPECT_TRUE(dir.Description.starts_with("  path  : " + (base / "sub").string() + "\n")) << dir.Description;
  EXPECT_EQ(dir.Description.find('\0'), std::string::npos);
  EXPECT_NE(dir.Description.find("\nto  : /"), std::string::npos) << dir.Description;
  fs::remove_all(base);
}

}  // namespace stat_test
}  // namespace
}  // namespace qorsa::remote

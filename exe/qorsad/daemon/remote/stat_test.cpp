/*
 * Checks the path rules on plain strings, then the whole Stat sequence on an in-memory file
 * system, with a fault-injecting wrapper for a failing file system query.
 */
#include "exe/qorsad/daemon/remote/stat.h"

#include <gtest/gtest.h>

#include "pkg/file/fsenv/faultenv/faultenv.h"
#include "pkg/file/fsenv/memenv/memenv.h"

namespace qorsa::remote {
namespace {
namespace stat_test {

using localpath::LPath;

TEST(StatTest, SystemLocationsAreRefused) {
  struct Case {
    std::string path, want;  // want empty: accepted
  };
  // The cases mark where the rules end: /tmp also refuses its subfolders, while /mnt refuses only
  // itself. Messages carry the spelling from the list, so /system is reported as /System and
  // /MEDIA as /media.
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
    // An unset Error maps to an empty string, so one comparison covers refusals and acceptance.
    EXPECT_EQ(err ? err.Message() : std::string(), c.want) << c.path;
  }
}

TEST(StatTest, MissingPathsFilesAndAcceptedFolders) {
  memenv::MemEnv disk;
  const LPath base = localpath::NewFromAbsolute("/home/alice");
  // An Error is true when it holds a failure, so ASSERT_FALSE means the setup worked.
  ASSERT_FALSE(fsenv::MakeDirAll(disk, base.Join("sub")));
  ASSERT_FALSE(fsenv::WriteFile(disk, base.Join("file.txt"), "x"));

  auto [missing, merr] = Stat(disk, base.Join("nothing"), false, false);
  EXPECT_FALSE(missing.Exists);
  EXPECT_EQ(merr.Message(), "path does not exist");
  EXPECT_FALSE(missing.fs);

  // The file system lookup comes before the folder check, so a refused file still has fs filled
  // in.
  auto [file, ferr] = Stat(disk, base.Join("file.txt"), false, false);
  EXPECT_TRUE(file.Exists);
  EXPECT_EQ(ferr.Message(), "path is not a folder");
  EXPECT_TRUE(file.fs);

  auto [dir, derr] = Stat(disk, base.Join("sub"), false, false);
  ASSERT_TRUE(dir.fs);
  EXPECT_FALSE(derr) << derr.Message();
  // The path line and exactly three more: type, from, to.
  EXPECT_EQ(dir.Description, "  path  : /home/alice/sub\ntype: memenv\nfrom: memenv\nto  : /");

  // A stat failure other than "not there" is no "does not exist".
  faultenv::FaultEnv failing(disk);
  // The fault hits the file system lookup, not the existence check. Exists therefore stays true,
  // the errno survives in the error, and the description is the text for a null file system.
  failing.Inject({.op = faultenv::Op::StatFs, .err = EIO});
  auto [broken, berr] = Stat(failing, base.Join("sub"), false, false);
  EXPECT_TRUE(broken.Exists);
  EXPECT_EQ(errors::ErrnoOf(berr), EIO) << berr.Message();
  EXPECT_EQ(broken.Description, "<nil>");
}

}  // namespace stat_test
}  // namespace
}  // namespace qorsa::remote

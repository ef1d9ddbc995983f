/*
 * Exercises the real Env from Default() on a fresh temporary folder for each test, then the
 * mountinfo lookup on a fixed text. The fixture makes the folder and removes it afterwards, so the
 * file tests share nothing but the process umask. Results read in two directions: an Error is true
 * when it holds a failure, so ASSERT_FALSE around a call demands success, while a Result is true
 * when it holds a value. Content is mostly written and read back through the helpers WriteFile and
 * ReadFile, which run over the same Env.
 */
#include "pkg/file/fsenv/fsenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace qorsa::fsenv {
namespace {
namespace fsenv_test {

class FsenvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fsenv-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl has to be a writable array; afterwards it holds
    // the real folder name.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = localpath::NewFromAbsolute(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(root_.String()); }

  Env& env_ = Default();
  LPath root_;
  // umask(2) can only be read by setting it, so the mask is put to 0 and restored at once. It
  // belongs to the whole process.
  mode_t umask_ = [] { mode_t m = ::umask(0); ::umask(m); return m; }();
};

TEST_F(FsenvTest, WriteReadAppendAndStat) {
  LPath p = root_.Join("state");
  ASSERT_FALSE(WriteFile(env_, p, "hello", 0640));
  // The file exists already, so this perm is not applied: the 0640 of WriteFile, less the umask,
  // is what Stat must show below.
  auto f = env_.Create(p, {.perm = 0600, .append = true});
  ASSERT_TRUE(f);
  ASSERT_FALSE((*f)->Append(" world"));
  ASSERT_FALSE((*f)->Sync());
  ASSERT_FALSE((*f)->Close());
  EXPECT_EQ(ReadFile(env_, p).value(), "hello world");

  auto st = env_.Stat(p);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->size, 11);
  EXPECT_EQ(st->mode & 0777, 0640u & ~umask_);

  auto r = env_.Open(p);
  ASSERT_TRUE(r);
  char buf[5];
  // Offset 6 of the 11 bytes starts "world"; offset 11 is the end and gives 0 bytes, not an error.
  EXPECT_EQ((*r)->ReadAt(buf, 6).value(), 5u);
  EXPECT_EQ(std::string_view(buf, 5), "world");
  EXPECT_EQ((*r)->ReadAt(buf, 11).value(), 0u);
}

TEST_F(FsenvTest, RefusalsCarryTheSystemError) {
  LPath p = root_.Join("file");
  ASSERT_FALSE(WriteFile(env_, p, "x"));
  LPath link = root_.Join("link");
  ASSERT_EQ(::symlink(p.c_str(), link.c_str()), 0);

  auto excl = env_.Create(p, {.exclusive = true});
  ASSERT_FALSE(excl);
  EXPECT_EQ(errors::ErrnoOf(excl.error()), EEXIST);

  auto through = env_.Create(link);  // noFollow by default
  ASSERT_FALSE(through);
  EXPECT_EQ(errors::ErrnoOf(through.error()), ELOOP);
  // Create truncates by default, so had it followed the link, the target would now be empty.
  EXPECT_EQ(ReadFile(env_, p).value(), "x");
  EXPECT_FALSE(env_.Open(link, /*noFollow=*/true));
  EXPECT_TRUE(env_.Open(link));

  auto missing = env_.Stat(root_.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(files::IsNotExist(missing.error()));
  // Absence is a plain false here, not an error, although Stat fails on the same path.
  EXPECT_FALSE(Exists(env_, root_.Join("none")).value());
  EXPECT_TRUE(Exists(env_, link).value());
  EXPECT_TRUE(env_.Lstat(link)->IsSymlink());
}

TEST_F(FsenvTest, FoldersAndRemoval) {
  LPath deep = root_.Join("a", "b", "c");
  ASSERT_FALSE(MakeDirAll(env_, deep));
  ASSERT_FALSE(MakeDirAll(env_, deep));  // already there
  EXPECT_EQ(env_.Stat(deep)->mode & 0777, 0700u);
  ASSERT_FALSE(WriteFile(env_, root_.Join("a", "f"), ""));
  // Failure is what is wanted here: "f" is a file, so no folder can be made below it.
  EXPECT_TRUE(MakeDirAll(env_, root_.Join("a", "f", "g")));  // a file on the way

  auto entries = env_.ReadDir(root_.Join("a"));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "b");
  EXPECT_TRUE((*entries)[0].IsDir());
  EXPECT_EQ((*entries)[1].name, "f");
  EXPECT_EQ((*entries)[1].type, S_IFREG);

  EXPECT_TRUE(env_.Remove(root_.Join("a", "b")));  // not empty
  ASSERT_FALSE(env_.Remove(deep));
  ASSERT_FALSE(env_.Remove(root_.Join("a", "f")));
  ASSERT_FALSE(env_.SyncDir(root_.Join("a")));
  // Only "c" and "f" are gone; "b", now empty, is the one entry left.
  EXPECT_EQ(env_.ReadDir(root_.Join("a"))->size(), 1u);
  EXPECT_TRUE(files::IsNotExist(env_.Remove(root_.Join("a", "f"))));
}

TEST_F(FsenvTest, RenameReplacesAndTimesAndModesChange) {
  LPath a = root_.Join("a"), b = root_.Join("b");
  ASSERT_FALSE(WriteFile(env_, a, "new"));
  ASSERT_FALSE(WriteFile(env_, b, "old"));
  ASSERT_FALSE(env_.Rename(a, b));
  EXPECT_EQ(ReadFile(env_, b).value(), "new");
  EXPECT_FALSE(Exists(env_, a).value());

  timespec t{1'600'000'000, 123};
  ASSERT_FALSE(env_.SetTimes(b, t, t));
  // Chmod sets the bits exactly, without the umask, and leaves the modification time alone, so
  // both can be checked from one Stat.
  ASSERT_FALSE(env_.Chmod(b, 0604));
  auto st = env_.Stat(b);
  EXPECT_EQ(st->mtime.tv_sec, t.tv_sec);
  EXPECT_EQ(st->mtime.tv_nsec, t.tv_nsec);
  EXPECT_EQ(st->mode & 0777, 0604u);
}

TEST(MountInfo, TheDeepestMountOfTheDeviceHoldingThePath) {
  // Mounts 35 and 37 share device 8:2, \040 is an escaped space, and the garbage line must not
  // make a lookup fail.
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "35 22 8:2 / /home rw shared:2 - ext4 /dev/sda2 rw\n"
      "36 35 0:40 /sub /home/me/my\\040disk rw master:3 - fuse.x srv\\040one rw\n"
      "garbage line\n"
      "37 22 8:2 /x /homework rw - ext4 /dev/sda2 rw\n";
  // Both "/" (22) and "/home" (35) hold this path, and 35 is the one on device 8:2. Mount 36 lies
  // beside the path, not above it.
  auto m = FindMount(table, localpath::NewFromAbsolute("/home/me/file"), makedev(8, 2));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 35);
  EXPECT_EQ(m->point, "/home");
  EXPECT_EQ(m->type, "ext4");
  auto spaced = FindMount(table, localpath::NewFromAbsolute("/home/me/my disk/a"), makedev(0, 40));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->point, "/home/me/my disk");
  EXPECT_EQ(spaced->root, "/sub");
  EXPECT_EQ(spaced->source, "srv one");
  // A device number no mount gives (btrfs subvolumes): the deepest mount above the path.
  auto other = FindMount(table, localpath::NewFromAbsolute("/home/x"), makedev(0, 99));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->id, 35);
  // With no lines there is no mount to fall back on, so even "/" is not assumed.
  EXPECT_FALSE(FindMount("", localpath::NewFromAbsolute("/a"), 0));
  EXPECT_FALSE(ParseMountLine("1 2 8:1 / /a rw"));         // no separator and type
  EXPECT_FALSE(ParseMountLine("x 2 8:1 / /a rw - e s o"));  // no number
}

}  // namespace fsenv_test
}  // namespace
}  // namespace qorsa::fsenv

/*
 * Checks how a path is tied to its file system: the identifier, type and mount are read through
 * the fsenv environment, and a result for one path is then asked whether another path has left it.
 * The first test works on the real disk, in a folder under the working directory. The second runs
 * on a memory environment wrapped by MountedEnv, which changes the answers for chosen folders and
 * so needs no real mounts.
 */
#include "exe/qorsad/daemon/filesysteminfo/filesysteminfo.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/file/fsenv/memenv/memenv.h"

namespace qorsa::filesysteminfo {
namespace {
namespace filesysteminfo_test {

namespace fs = std::filesystem;

TEST(FilesystemTest, SameFileSystemSameIdentifier) {
  fsenv::Env& disk = fsenv::Default();
  fs::path base = fs::current_path() / "fsinfo_test_dir";
  // A run stopped by an ASSERT never reaches the removal at the end; a link left over from it
  // would make create_directory_symlink throw.
  fs::remove_all(base);
  fs::create_directories(base / "a");
  fs::create_directories(base / "b");
  fs::create_directory_symlink(base / "a", base / "link");

  auto a = GetFilesystem(disk, localpath::NewFromAbsolute((base / "a").string()));
  auto b = GetFilesystem(disk, localpath::NewFromAbsolute((base / "b").string()));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->FilesystemID.empty());
  EXPECT_EQ(a->FilesystemID, b->FilesystemID);
  EXPECT_FALSE(a->HasChanged(disk, localpath::NewFromAbsolute((base / "b").string())));
  // A path that is gone counts as changed, not as an error of its own.
  EXPECT_TRUE(a->HasChanged(disk, localpath::NewFromAbsolute((base / "gone").string())));
  EXPECT_TRUE(a->Dir(disk));
  EXPECT_FALSE(a->IsLink());
  EXPECT_FALSE(a->FilesystemType().empty());

  auto link = GetFilesystem(disk, localpath::NewFromAbsolute((base / "link").string()));
  ASSERT_TRUE(link);
  EXPECT_TRUE(link->IsLink());
  // Both hold for a link to a folder: IsLink looks at the link itself, Dir at what it points to.
  EXPECT_TRUE(link->Dir(disk));

  // /proc is a file system that may never be backed up.
  auto proc = GetFilesystem(disk, localpath::NewFromAbsolute("/proc"));
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->FilesystemType(), "proc");
  EXPECT_EQ(proc->IsValidFileSystem().Message(), "Unsupported filesystemtype: proc");
  Filesystem none;
  // A default Filesystem has an empty identifier, which shows as nothing between the brackets.
  EXPECT_EQ(none.IsValidFileSystem().Message(), "Invalid filesystemid []");
  EXPECT_EQ(String(nullptr), "<nil>");
  EXPECT_FALSE(GetFilesystem(disk, localpath::NewFromAbsolute((base / "gone").string())));
  fs::remove_all(base);
}

// A disk whose folder /usb is another file system, /scratch a tmpfs, and whose /broken cannot be
// asked for its space.
class MountedEnv : public fsenv::WrapEnv {
 public:
  using WrapEnv::WrapEnv;
  Result<fsenv::SpaceInfo> StatFs(const fsenv::LPath& path) override {
    if (Under(path, "/broken")) return errors::Fail(errors::PathError("statfs", path.String(), EIO));
    auto s = base().StatFs(path);
    // Only the identifier differs; the other numbers stay those of the wrapped environment.
    if (s && Under(path, "/usb")) s->fsid = "7.9";
    return s;
  }
  Result<fsenv::MountInfo> Mount(const fsenv::LPath& path) override {
    auto m = base().Mount(path);
    // Replaced only after the wrapped call succeeded, so its failure still comes through.
    if (m && Under(path, "/usb")) *m = {2, 9, "/", "/usb", "vfat", "/dev/sdb1"};
    if (m && Under(path, "/scratch")) *m = {3, 10, "/", "/scratch", "tmpfs", "tmpfs"};
    return m;
  }

 private:
  // The added slash keeps siblings out: /usb/photos is under /usb, /usbstick is not.
  static bool Under(const fsenv::LPath& p, const std::string& top) {
    return p.String() == top || p.String().starts_with(top + "/");
  }
};

TEST(FilesystemTest, IdentityTypeAndMountComeFromTheEnv) {
  memenv::MemEnv mem;
  MountedEnv disk(mem);
  for (const char* d : {"/home", "/home/docs", "/usb", "/usb/photos", "/scratch", "/broken"}) {
    // MakeDir returns an Error, so false means success. Parents stand before their children in the
    // list.
    ASSERT_FALSE(mem.MakeDir(localpath::NewFromAbsolute(d))) << d;
  }
  ASSERT_FALSE(fsenv::WriteFile(mem, localpath::NewFromAbsolute("/home/file"), "x"));
  auto home = GetFilesystem(disk, localpath::NewFromAbsolute("/home"));
  ASSERT_TRUE(home) << home.error().Message();
  EXPECT_EQ(home->FilesystemType(), "memenv");
  EXPECT_FALSE(home->IsValidFileSystem());
  EXPECT_TRUE(home->Dir(disk));
  EXPECT_FALSE(home->IsLink());

  struct Case {
    const char* path;
    bool changed;
  };
  // A path whose file system cannot be read, as /broken and /gone, counts as changed just like one
  // on another file system.
  for (const Case& c : {Case{"/home/docs", false}, Case{"/usb/photos", true}, Case{"/broken", true},
                        Case{"/gone", true}}) {
    EXPECT_EQ(home->HasChanged(disk, localpath::NewFromAbsolute(c.path)), c.changed) << c.path;
  }

  auto usb = GetFilesystem(disk, localpath::NewFromAbsolute("/usb/photos"));
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb->FilesystemID, "7.9");
  EXPECT_EQ(String(&*usb), "  path  : /usb/photos\ntype: vfat\nfrom: /dev/sdb1\nto  : /usb");
  auto scratch = GetFilesystem(disk, localpath::NewFromAbsolute("/scratch"));
  ASSERT_TRUE(scratch);
  EXPECT_EQ(scratch->IsValidFileSystem().Message(), "Unsupported filesystemtype: tmpfs");

  auto file = GetFilesystem(disk, localpath::NewFromAbsolute("/home/file"));
  ASSERT_TRUE(file);
  EXPECT_FALSE(file->Dir(disk));
  auto broken = GetFilesystem(disk, localpath::NewFromAbsolute("/broken"));
  ASSERT_FALSE(broken);
  // The errno of the failed StatFs must survive whatever GetFilesystem adds to the error.
  EXPECT_EQ(errors::ErrnoOf(broken.error()), EIO);
}

}  // namespace filesysteminfo_test
}  // namespace
}  // namespace qorsa::filesysteminfo

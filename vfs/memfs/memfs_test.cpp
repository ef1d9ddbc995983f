#include "vfs/memfs/memfs.h"

#include <gtest/gtest.h>

namespace qorsa::memfs {
namespace {

using localpath::NewFromAbsolute;

TEST(MemFS, StartsWithRootOnlyAndFilesShareTheirContent) {
  auto fs = Create();
  auto root = fs->ReadDir(NewFromAbsolute("/"));
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->empty());
  auto path = NewFromAbsolute("/f");
  auto w = vfs::Create(*fs, path);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("hello"));
  auto r = vfs::Open(*fs, path);
  ASSERT_TRUE(r);
  std::string buf(16, '\0');
  auto n = (*r)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf.substr(0, *n), "hello");
  // Two file systems never share a tree.
  EXPECT_FALSE(Create()->Stat(path));
}

TEST(MemFS, RenamingTheRootOrIntoItsOwnSubtreeFails) {
  auto fs = Create();
  ASSERT_FALSE(fs->Mkdir(NewFromAbsolute("/a"), 0700));
  EXPECT_TRUE(fs->Rename(NewFromAbsolute("/a"), NewFromAbsolute("/a/b")));
  EXPECT_TRUE(fs->Rename(NewFromAbsolute("/"), NewFromAbsolute("/x")));
  EXPECT_TRUE(fs->Remove(NewFromAbsolute("/")));
  EXPECT_TRUE(fs->Stat(NewFromAbsolute("/a")));
  EXPECT_FALSE(fs->Stat(NewFromAbsolute("/a/b")));
}

}  // namespace
}  // namespace qorsa::memfs

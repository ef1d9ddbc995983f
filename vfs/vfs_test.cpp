/*
 * Checks path splitting, the behaviour that the disk and memory filesystems must share, and the
 * refusals of the read-only view. The Kinds tests each run twice, with SetUp choosing the
 * filesystem by the bool parameter and the write and read helpers going through Create and Open.
 * An Error is true on failure but a Result is true on success, so ASSERT_FALSE on the one and
 * ASSERT_TRUE on the other both demand success.
 */
#include "vfs/vfs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "pkg/file/fsenv/fsenv.h"
#include "vfs/memfs/memfs.h"

namespace qorsa::vfs {
namespace {

using localpath::NewFromAbsolute;

TEST(SplitPath, Cases) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"/", {""}},
      {"", {""}},
      {".", {"."}},
      {"a/b", {".", "a", "b"}},
      {"./a/b", {".", "a", "b"}},
      {"/a/b/", {"", "a", "b"}},
      {"  /a ", {"", "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitPath(c.in, '/'), c.want) << c.in;
}

// The same behaviour from the disk and from memory.
class Kinds : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      fs_ = memfs::Create();
      root_ = NewFromAbsolute("/");
      return;
    }
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = NewFromAbsolute(tmpl);
    tmp_ = root_;
    fs_ = std::make_shared<OsFS>(fsenv::Default());
  }
  void TearDown() override {
    // Tests tmp_ and not root_: in the memory case root_ is "/", and removing that through the
    // default Env would go for the real disk. tmp_ is also still empty if mkdtemp failed.
    if (!tmp_.IsEmpty()) {
      EXPECT_FALSE(fsenv::RemoveAll(fsenv::Default(), tmp_));
    }
  }
  // The result of Close is the helper's own, so an error reported only at closing still fails the
  // test.
  Error write(const LPath& p, std::string_view data) {
    auto f = Create(*fs_, p);
    if (!f) return f.error();
    auto n = (*f)->Write(data);
    if (!n) return n.error();
    return (*f)->Close();
  }
  std::string read(const LPath& p) {
    auto f = Open(*fs_, p);
    // The message in angle brackets makes a failed open show its reason in the comparison. A
    // single Read of up to 64 bytes follows, so longer contents would come back cut.
    if (!f) return "<" + f.error().Message() + ">";
    std::string out(64, '\0');
    auto n = (*f)->Read(out);
    EXPECT_TRUE(n.has_value());
    out.resize(n ? *n : 0);
    return out;
  }
  std::shared_ptr<Filesystem> fs_;
  LPath root_, tmp_;
};

TEST_P(Kinds, RenameNeverReplaces) {
  LPath a = root_.Join("a"), b = root_.Join("b");
  ASSERT_FALSE(write(a, "one"));
  ASSERT_FALSE(write(b, "two"));
  Error err = fs_->Rename(a, b);
  EXPECT_TRUE(errors::Is(err, errors::ErrExist())) << err.Message();
  EXPECT_EQ(read(a), "one");
  EXPECT_EQ(read(b), "two");
  // With the target gone the same rename must work, which shows that the existing name was the
  // cause of the refusal.
  ASSERT_FALSE(fs_->Remove(b));
  ASSERT_FALSE(fs_->Rename(a, b));
  EXPECT_EQ(read(b), "one");
  EXPECT_TRUE(errors::Is(fs_->Stat(a).error(), errors::ErrNotExist()));
}

TEST_P(Kinds, OpenFlags) {
  LPath f = root_.Join("f");
  auto missing = Open(*fs_, f);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist()));
  ASSERT_FALSE(write(f, "abc"));
  // O_TRUNC is given as well, yet the refused open must not empty the file: the "abcde" read
  // further down needs the first "abc" intact.
  auto excl = fs_->OpenFile(f, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0600);
  ASSERT_FALSE(excl);
  EXPECT_TRUE(errors::Is(excl.error(), errors::ErrExist()));
  if (!GetParam()) {
    // The Env writes only at the end (memory overwrites in place: memfs_test).
    EXPECT_FALSE(fs_->OpenFile(f, O_RDWR, 0600));
    EXPECT_FALSE(fs_->OpenFile(f, O_WRONLY, 0600));
  }
  {
    // Neither O_TRUNC nor O_APPEND is set. OsFS takes this only because O_CREAT with O_EXCL
    // ensures a new file.
    auto fresh = fs_->OpenFile(root_.Join("fresh"), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fresh) << fresh.error().Message();
    ASSERT_TRUE((*fresh)->Write("new"));
    ASSERT_FALSE((*fresh)->Close());
    EXPECT_EQ(read(root_.Join("fresh")), "new");
  }
  {
    auto app = fs_->OpenFile(f, O_WRONLY | O_APPEND, 0600);
    ASSERT_TRUE(app) << app.error().Message();
    ASSERT_TRUE((*app)->Write("de"));
    ASSERT_FALSE((*app)->Close());
  }
  EXPECT_EQ(read(f), "abcde");
  auto nocreate = fs_->OpenFile(root_.Join("g"), O_WRONLY | O_TRUNC, 0600);
  ASSERT_FALSE(nocreate);
  EXPECT_TRUE(errors::Is(nocreate.error(), errors::ErrNotExist()));

  auto r = Open(*fs_, f);
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)->Write("x"));
  std::string buf(2, '\0');
  // Two bytes from offset 3 of "abcde" are the last two, "de".
  auto n = (*r)->ReadAt(buf, 3);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf.substr(0, *n), "de");
  EXPECT_FALSE((*r)->ReadAt(buf, -1));
  EXPECT_EQ((*r)->Name(), f.String());
}

TEST_P(Kinds, AReadSeeksAndAWriteTellsItsPosition) {
  LPath f = root_.Join("f");
  ASSERT_FALSE(write(f, "abcdef"));
  auto r = Open(*fs_, f);
  ASSERT_TRUE(r);
  std::string buf(2, '\0');
  EXPECT_EQ((*r)->Seek(2, SEEK_SET).value_or(-1), 2);
  ASSERT_EQ((*r)->Read(buf).value_or(0), 2u);
  EXPECT_EQ(buf, "cd");
  // The read from 2 left the position at 4, so one back is 3. Two before the end of six bytes is
  // 4, from where "ef" is read.
  EXPECT_EQ((*r)->Seek(-1, SEEK_CUR).value_or(-1), 3);
  EXPECT_EQ((*r)->Seek(-2, SEEK_END).value_or(-1), 4);
  ASSERT_EQ((*r)->Read(buf).value_or(0), 2u);
  EXPECT_EQ(buf, "ef");
  // The fallback is 9 so that an error cannot pass for the 0 that marks the end.
  EXPECT_EQ((*r)->Read(buf).value_or(9), 0u);  // the end
  EXPECT_FALSE((*r)->Seek(-1, SEEK_SET));
  EXPECT_FALSE((*r)->Seek(0, 7));
  EXPECT_TRUE((*r)->Truncate(1));  // refused: opened for reading
  EXPECT_EQ(read(f), "abcdef");

  auto app = fs_->OpenFile(f, O_WRONLY | O_APPEND, 0600);
  ASSERT_TRUE(app) << app.error().Message();
  // An append starts at the old length, 6, and the one byte written moves it to 7.
  EXPECT_EQ((*app)->Seek(0, SEEK_CUR).value_or(-1), 6);
  ASSERT_TRUE((*app)->Write("g"));
  EXPECT_EQ((*app)->Seek(0, SEEK_END).value_or(-1), 7);
  ASSERT_FALSE((*app)->Close());
  EXPECT_EQ(read(f), "abcdefg");
}

TEST_P(Kinds, ReadDirSortedWithoutFollowing) {
  ASSERT_FALSE(fs_->Mkdir(root_.Join("d"), 0700));
  ASSERT_FALSE(write(root_.Join("d", "b"), "12"));
  ASSERT_FALSE(write(root_.Join("d", "a"), ""));
  ASSERT_FALSE(fs_->Mkdir(root_.Join("d", "C"), 0700));
  auto l = fs_->ReadDir(root_.Join("d"));
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 3u);
  // In byte order "C" comes before "a" and "b"; an order that ignores case would put it last.
  EXPECT_EQ((*l)[0].name, "C");
  EXPECT_TRUE((*l)[0].info.IsDir());
  EXPECT_EQ((*l)[2].name, "b");
  EXPECT_EQ((*l)[2].info.size, 2);
  // "b" is a regular file, so it cannot be listed.
  EXPECT_FALSE(fs_->ReadDir(root_.Join("d", "b")));
  EXPECT_FALSE(fs_->ReadDir(root_.Join("nothing")));
  Error err = fs_->Mkdir(root_.Join("d"), 0700);
  EXPECT_TRUE(errors::Is(err, errors::ErrExist()));
  EXPECT_FALSE(fs_->RemoveAll(root_.Join("d")));
  EXPECT_FALSE(fs_->Lstat(root_.Join("d")));
}

// The names give test titles ending in /Os for false and /Mem for true.
INSTANTIATE_TEST_SUITE_P(Vfs, Kinds, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Mem" : "Os"); });

template <class T>
Error errOf(const Result<T>& r) {
  // Success gives an empty Error, which then fails the errors::Is check, so an open that wrongly
  // went through is caught.
  return r ? Error() : r.error();
}

TEST(ReadOnly, RefusesChangesAndLetsReadsThrough) {
  auto base = memfs::Create();
  LPath f = NewFromAbsolute("/f");
  {
    // Written through base, since the view could not create it.
    auto w = Create(*base, f);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Write("data"));
    ASSERT_FALSE((*w)->Close());
  }
  auto ro = ReadOnly(base);
  struct Case {
    const char* what;
    Error err;
  } cases[] = {
      {"mkdir", ro->Mkdir(NewFromAbsolute("/d"), 0700)},
      {"remove", ro->Remove(f)},
      {"removeall", ro->RemoveAll(f)},
      {"rename", ro->Rename(f, NewFromAbsolute("/g"))},
      {"open rdwr", errOf(ro->OpenFile(f, O_RDWR, 0))},
      {"open create", errOf(ro->OpenFile(NewFromAbsolute("/n"), O_WRONLY | O_CREAT | O_TRUNC, 0600))},
      {"open append", errOf(ro->OpenFile(f, O_WRONLY | O_APPEND, 0))},
      {"truncate", [&] {
         auto r = Open(*ro, f);
         // The open for reading is let through, so the refusal here comes from the file and not
         // from the filesystem.
         return r ? (*r)->Truncate(0) : r.error();
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(errors::Is(c.err, ErrReadOnly())) << c.what << ": " << c.err.Message();
    EXPECT_NE(c.err.Message().find("Filesystem is read-only"), std::string::npos) << c.what;
  }
  // Looks at base directly: "/f" has survived the refused remove and rename, and the refused
  // create has left no "/n".
  EXPECT_TRUE(base->Stat(f));
  EXPECT_FALSE(base->Stat(NewFromAbsolute("/n")));
  auto r = Open(*ro, f);
  ASSERT_TRUE(r);
  std::string buf(8, '\0');
  auto n = (*r)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(buf.substr(0, *n), "data");
  EXPECT_TRUE(errors::Is((*r)->Write("x").error(), ErrReadOnly()));
}

}  // namespace
}  // namespace qorsa::vfs

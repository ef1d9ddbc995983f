#include "vfs/memfs/memfs.h"

#include <gtest/gtest.h>

#include <limits>

#include "pkg/concurrent/clock.h"

namespace qorsa::memfs {
namespace {

using localpath::NewFromAbsolute;

localpath::LPath P(const char* p) { return NewFromAbsolute(p); }

template <class T>
std::string ErrText(const Result<T>& r) {
  return r ? "<ok>" : r.error().Message();
}
std::string ErrText(const Error& e) { return e ? e.Message() : "<ok>"; }

std::unique_ptr<vfs::File> MustOpen(vfs::Filesystem& fs, const char* path, int flags, mode_t perm = 0600) {
  auto f = fs.OpenFile(P(path), flags, perm);
  EXPECT_TRUE(f) << path << ": " << ErrText(f);
  return f ? std::move(*f) : nullptr;
}

std::string ReadAll(vfs::File& f) {
  std::string out, buf(3, '\0');  // small reads: each goes on from where the last one ended
  for (;;) {
    auto n = f.Read(buf);
    if (!n || *n == 0) return out;
    out.append(buf.data(), *n);
  }
}

std::string Content(vfs::Filesystem& fs, const char* path) {
  auto f = vfs::Open(fs, P(path));
  return f ? ReadAll(**f) : "<" + f.error().Message() + ">";
}

TEST(MemFS, StartsWithRootOnlyAndFilesShareTheirContent) {
  auto fs = Create();
  auto root = fs->ReadDir(NewFromAbsolute("/"));
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->empty());
  auto st = fs->Stat(P("/"));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsDir());
  EXPECT_EQ(st->mode & 07777, 0u);
  EXPECT_EQ(st->mtime.tv_sec, 0);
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

TEST(MemFS, OpeningMissingExistingAndFolderNodes) {
  auto fs = Create();
  ASSERT_FALSE(fs->Mkdir(P("/d"), 0750));
  ASSERT_TRUE(MustOpen(*fs, "/d/f", O_WRONLY | O_CREAT | O_EXCL, 0640));
  struct Case {
    const char* path;
    int flags;
    std::string text;  // of the error
    const Error* is;
  } cases[] = {
      {"/d/none", O_RDONLY, "open /d/none: no such file or directory", &errors::ErrNotExist()},
      {"/d/f", O_WRONLY | O_CREAT | O_EXCL, "open /d/f: file exists", &errors::ErrExist()},
      {"/d", O_RDONLY, "open /d: Is directory", nullptr},
      // A file on the way is no folder to walk.
      {"/d/f/g", O_RDWR | O_CREAT, "open /d/f/g: no such file or directory", &errors::ErrNotExist()},
      {"/none/f", O_RDWR | O_CREAT, "open /none/f: no such file or directory", &errors::ErrNotExist()},
  };
  for (const auto& c : cases) {
    auto f = fs->OpenFile(P(c.path), c.flags, 0600);
    ASSERT_FALSE(f) << c.path;
    EXPECT_EQ(f.error().Message(), c.text);
    if (c.is) {
      EXPECT_TRUE(errors::Is(f.error(), *c.is)) << c.path;
    }
  }
  // The bits as given; the file is in its folder, and nothing of the failures was left.
  auto st = fs->Stat(P("/d/f"));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->mode & 07777, 0640u);
  EXPECT_EQ(st->size, 0);
  auto d = fs->ReadDir(P("/d"));
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 1u);
  EXPECT_EQ((*d)[0].name, "f");
  EXPECT_FALSE(fs->Stat(P("/none")));
  // Lexically cleaned paths reach the same node.
  EXPECT_TRUE(fs->Stat(P("/d/../d/./f")));
}

TEST(MemFS, OpenFilesShareAContentUntilATruncatingOpenGivesTheNodeANewOne) {
  auto fs = Create();
  auto a = MustOpen(*fs, "/f", O_RDWR | O_CREAT);
  auto b = MustOpen(*fs, "/f", O_RDWR);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Write("one"));
  EXPECT_EQ(ReadAll(*b), "one");
  // The third open empties the node; the first two keep the old content between them.
  auto c = MustOpen(*fs, "/f", O_RDWR | O_TRUNC);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Write("new"));
  ASSERT_TRUE(b->Write(" two"));
  EXPECT_EQ(a->Seek(0, SEEK_SET).value_or(-1), 0);
  EXPECT_EQ(ReadAll(*a), "one two");
  EXPECT_EQ(Content(*fs, "/f"), "new");
  EXPECT_EQ(a->Name(), "/f");
}

TEST(MemFS, ReadWriteSeekAndTruncateOfOneOpenFile) {
  auto fs = Create();
  auto f = MustOpen(*fs, "/f", O_RDWR | O_CREAT);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Write("abcdef").value_or(0), 6u);
  std::string two(2, '\0'), empty;
  EXPECT_EQ(f->Read(two).value_or(9), 0u);  // the position is at the end
  EXPECT_EQ(f->Read(empty).value_or(9), 0u);

  struct Seek {
    std::int64_t offset;
    int whence;
    std::int64_t to;      // -1: fails
    std::string text;     // of the failure
  } seeks[] = {
      {6, SEEK_SET, 6, ""},   // exactly the length
      {7, SEEK_SET, -1, "Seek: too far"},
      {-1, SEEK_END, 5, ""},
      {-2, SEEK_CUR, 3, ""},
      {-4, SEEK_CUR, -1, "Seek: negative position"},
      {0, 3, -1, "Seek: invalid whence"},
      {std::numeric_limits<std::int64_t>::max(), SEEK_CUR, -1, "Seek: too far"},
  };
  for (const auto& s : seeks) {
    auto got = f->Seek(s.offset, s.whence);
    if (s.to < 0) {
      EXPECT_EQ(ErrText(got), s.text) << s.offset << " " << s.whence;
    } else {
      EXPECT_EQ(got.value_or(-1), s.to) << s.offset << " " << s.whence;
    }
  }
  // A failed seek left the position where the last good one put it.
  ASSERT_EQ(f->Read(two).value_or(0), 2u);
  EXPECT_EQ(two, "de");

  // ReadAt leaves the position alone and reads short at the end.
  std::string four(4, '\0');
  EXPECT_EQ(f->ReadAt(four, 4).value_or(9), 2u);
  EXPECT_EQ(four.substr(0, 2), "ef");
  EXPECT_EQ(f->ReadAt(four, 6).value_or(9), 0u);
  EXPECT_EQ(f->ReadAt(four, 0).value_or(9), 4u);
  EXPECT_FALSE(f->ReadAt(four, -1));
  EXPECT_EQ(f->Seek(0, SEEK_CUR).value_or(-1), 5);

  // A write in the middle overwrites and runs past the end.
  ASSERT_TRUE(f->Write("XYZ"));
  EXPECT_EQ(Content(*fs, "/f"), "abcdeXYZ");

  EXPECT_EQ(ErrText(f->Truncate(-1)), "Truncate: size must be non-negative");
  ASSERT_FALSE(f->Truncate(2));
  EXPECT_EQ(Content(*fs, "/f"), "ab");
  EXPECT_EQ(fs->Stat(P("/f"))->size, 2);
  // Lengthening after a shortening shows zeros, not what was cut off.
  ASSERT_FALSE(f->Truncate(5));
  EXPECT_EQ(Content(*fs, "/f"), std::string("ab\0\0\0", 5));
  // The position stayed past the cut; a write there fills the gap with zeros.
  ASSERT_FALSE(f->Truncate(1));
  EXPECT_EQ(f->Write("").value_or(9), 0u);  // an empty write lengthens nothing
  EXPECT_EQ(fs->Stat(P("/f"))->size, 1);
  ASSERT_TRUE(f->Write("!"));
  EXPECT_EQ(Content(*fs, "/f"), std::string("a\0\0\0\0\0\0\0!", 9));
  EXPECT_EQ(f->Stat().value_or(fsenv::FileInfo{}).size, 9);

  EXPECT_EQ(ErrText(f->Truncate(std::numeric_limits<std::int64_t>::max())), "Volume too large");
  EXPECT_EQ(Content(*fs, "/f").size(), 9u);
  EXPECT_FALSE(f->Sync());
  EXPECT_FALSE(f->Close());
}

TEST(MemFS, AppendStartsAtTheEndAndEachDirectionIsRefusedByTheOther) {
  auto fs = Create();
  {
    auto w = MustOpen(*fs, "/f", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write("abc"));
    std::string buf(2, '\0');
    EXPECT_EQ(ErrText(w->Read(buf)), "File is write-only");
    EXPECT_EQ(ErrText(w->ReadAt(buf, 0)), "File is write-only");
  }
  {
    // Once, at the open: a seek back then writes over what is there.
    auto app = MustOpen(*fs, "/f", O_WRONLY | O_APPEND);
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->Write("de"));
    EXPECT_EQ(app->Seek(0, SEEK_SET).value_or(-1), 0);
    ASSERT_TRUE(app->Write("A"));
  }
  EXPECT_EQ(Content(*fs, "/f"), "Abcde");
  {
    // Without truncation a write-only open overwrites in place.
    auto w = MustOpen(*fs, "/f", O_WRONLY);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write("x"));
  }
  EXPECT_EQ(Content(*fs, "/f"), "xbcde");
  auto r = MustOpen(*fs, "/f", O_RDONLY);
  ASSERT_TRUE(r);
  EXPECT_EQ(ErrText(r->Write("y")), "File is read-only");
  EXPECT_EQ(ErrText(r->Truncate(0)), "File is read-only");
  EXPECT_EQ(ReadAll(*r), "xbcde");
}

TEST(MemFS, FoldersListingsAndTheirErrors) {
  auto fs = Create();
  ASSERT_FALSE(fs->Mkdir(P("/d"), 0700));
  Error again = fs->Mkdir(P("/d/"), 0700);
  EXPECT_EQ(ErrText(again), "Directory \"/d\" already exists");
  EXPECT_TRUE(errors::Is(again, errors::ErrExist()));
  EXPECT_TRUE(errors::Is(fs->Mkdir(P("/"), 0700), errors::ErrExist()));
  EXPECT_EQ(ErrText(fs->Mkdir(P("/x/y"), 0700)), "mkdir /x/y: no such file or directory");
  for (const char* name : {"b", "B", "a", "\xc3\xa9"}) ASSERT_TRUE(MustOpen(*fs, (std::string("/d/") + name).c_str(), O_RDWR | O_CREAT));
  ASSERT_FALSE(fs->Mkdir(P("/d/sub"), 0755));
  auto l = fs->ReadDir(P("/d"));
  ASSERT_TRUE(l);
  std::vector<std::string> names;
  for (const auto& e : *l) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "sub", "\xc3\xa9"}));  // byte order
  EXPECT_TRUE((*l)[3].info.IsDir());
  EXPECT_EQ((*l)[3].info.size, 0);
  EXPECT_EQ((*l)[3].info.mode & 07777, 0755u);

  Error ofFile = fs->ReadDir(P("/d/a")).error();
  EXPECT_EQ(ofFile.Message(), "readdir /d/a: Is not a directory");
  Error ofMissing = fs->ReadDir(P("/d/none")).error();
  EXPECT_EQ(ofMissing.Message(), "readdir /d/none: Is not a directory");
  // Still missing to a caller that asks.
  EXPECT_TRUE(errors::Is(ofMissing, errors::ErrNotExist()));
  EXPECT_FALSE(errors::Is(ofFile, errors::ErrNotExist()));

  EXPECT_EQ(ErrText(fs->Stat(P("/d/none"))), "stat /d/none: no such file or directory");
  EXPECT_EQ(ErrText(fs->Remove(P("/d/none"))), "remove /d/none: no such file or directory");
  EXPECT_FALSE(fs->RemoveAll(P("/d/none")));
  // A folder goes with everything below it.
  ASSERT_TRUE(MustOpen(*fs, "/d/sub/deep", O_RDWR | O_CREAT));
  ASSERT_FALSE(fs->Remove(P("/d")));
  EXPECT_FALSE(fs->Stat(P("/d")));
  EXPECT_TRUE(fs->ReadDir(P("/"))->empty());
}

TEST(MemFS, RenamesReplaceNothingAndOpenFilesKeepTheirNames) {
  concurrent::FakeClock clock;
  auto fs = Create({.clock = &clock});
  ASSERT_FALSE(fs->Mkdir(P("/d"), 0700));
  auto f = MustOpen(*fs, "/d/a", O_RDWR | O_CREAT);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write("alpha"));
  ASSERT_TRUE(MustOpen(*fs, "/b", O_RDWR | O_CREAT));

  Error onto = fs->Rename(P("/d/a"), P("/b"));
  EXPECT_EQ(ErrText(onto), "rename /b: file exists");
  EXPECT_TRUE(errors::Is(onto, errors::ErrExist()));
  EXPECT_EQ(Content(*fs, "/d/a"), "alpha");
  EXPECT_EQ(Content(*fs, "/b"), "");
  EXPECT_EQ(ErrText(fs->Rename(P("/none"), P("/c"))), "rename /none: no such file or directory");
  EXPECT_EQ(ErrText(fs->Rename(P("/d/a"), P("/x/c"))), "rename /x/c: no such file or directory");

  // Writing leaves the time alone; a rename sets it to now.
  const auto written = fs->Stat(P("/d/a"))->mtime;
  clock.Advance(std::chrono::hours(1));
  ASSERT_TRUE(f->Write(" more"));
  EXPECT_EQ(fs->Stat(P("/d/a"))->mtime.tv_sec, written.tv_sec);
  ASSERT_FALSE(fs->Rename(P("/d"), P("/e")));
  EXPECT_EQ(fs->Stat(P("/e"))->mtime.tv_sec, fsenv::ToTimespec(clock.Now()).tv_sec);
  EXPECT_EQ(Content(*fs, "/e/a"), "alpha more");
  EXPECT_EQ(f->Name(), "/d/a");
  EXPECT_FALSE(fs->Stat(P("/d")));

  ASSERT_FALSE(fs->Chtimes(P("/e/a"), timespec{1, 0}, timespec{42, 0}));
  EXPECT_EQ(fs->Stat(P("/e/a"))->mtime.tv_sec, 42);
  EXPECT_EQ(f->Stat().value_or(fsenv::FileInfo{}).mtime.tv_sec, 42);
  EXPECT_TRUE(errors::Is(fs->Chtimes(P("/none"), {}, {}), errors::ErrNotExist()));
  // Each node is told apart by its number, which a rename keeps.
  EXPECT_NE(fs->Stat(P("/e/a"))->ino, fs->Stat(P("/b"))->ino);
}

}  // namespace
}  // namespace qorsa::memfs

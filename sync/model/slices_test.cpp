/*
 * Checks the slice helpers and the conflicted-copy naming against small hand-built values. Two
 * builders supply files and contexts with fixed times and dates, so expected names can be written
 * out literally. The naming tests go from single names, through detection and suffix building, to
 * picking a free name against existing files. The slice tests mutate one list step by step, so
 * later expectations in a test depend on the calls before them.
 */
#include "sync/model/slices.h"

#include <gtest/gtest.h>

namespace qorsa::model {
namespace slices_test {

using relativepath::FromText;

// The defaults give files equal size and time, so tests that pass just a name compare entries by
// name alone.
FileRef F(std::string name, std::int64_t size = 1, std::int64_t ms = 1000) {
  return NewFile(name, Time::FromUnixMilli(ms), size);
}

Context Ctx(std::string user, std::string date = "2024-03-01") {
  Context c;
  c.Username = std::move(user);
  c.Date = std::move(date);
  return c;
}

// The number counts up only when both user and date match the suffix already there: " 7" becomes "
// 8" for alice, while bob's name or an older date replaces the suffix with a fresh, unnumbered
// one. The suffix goes before the last extension; a leading dot, or a dot in a directory part,
// starts no extension. Text between suffix and extension is dropped, and of two suffixes just the
// last is counted up.
TEST(ConflictedName, Table) {
  const std::string D = "2024-03-01";
  struct Case {
    const char* user;
    std::string name, want;
  } cases[] = {
      {"alice", "report.txt", "report(alice's conflicted copy " + D + ").txt"},
      {"alice", "report(alice's conflicted copy " + D + ").txt", "report(alice's conflicted copy " + D + " 2).txt"},
      {"alice", "report(alice's conflicted copy " + D + " 2).txt", "report(alice's conflicted copy " + D + " 3).txt"},
      {"alice", "report(alice's conflicted copy " + D + " 7).txt", "report(alice's conflicted copy " + D + " 8).txt"},
      {"bob", "report(alice's conflicted copy " + D + " 7).txt", "report(bob's conflicted copy " + D + ").txt"},
      {"alice", "report(bob's conflicted copy " + D + ").txt", "report(alice's conflicted copy " + D + ").txt"},
      {"alice", "report(alice's conflicted copy 2023-01-01).txt", "report(alice's conflicted copy " + D + ").txt"},
      {"", "report.txt", "report(conflicted copy " + D + ").txt"},
      {"", "report(conflicted copy " + D + ").txt", "report(conflicted copy " + D + " 2).txt"},
      {"alice", "archive.tar.gz", "archive.tar(alice's conflicted copy " + D + ").gz"},
      {"alice", "Makefile", "Makefile(alice's conflicted copy " + D + ")"},
      {"alice", ".bashrc", ".bashrc(alice's conflicted copy " + D + ")"},
      {"alice", "a(alice's conflicted copy " + D + ") b.txt", "a(alice's conflicted copy " + D + " 2).txt"},
      {"alice", "dir.v2/file", "dir.v2/file(alice's conflicted copy " + D + ")"},
      {"alice", "x(alice's conflicted copy " + D + ")(alice's conflicted copy " + D + ").txt",
       "x(alice's conflicted copy " + D + ")(alice's conflicted copy " + D + " 2).txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConflictedName(Ctx(c.user), c.name), c.want) << c.name;
}

TEST(ConflictedName, DetectAndSuffix) {
  auto d = detectConflictedName("a(bob's conflicted copy 2024-01-01 12)");
  // Stops the test here on failure, since the lines below dereference d.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->originalName, "a");
  EXPECT_EQ(d->username, "bob");
  EXPECT_EQ(d->date, "2024-01-01");
  EXPECT_EQ(d->n, 12);
  EXPECT_FALSE(detectConflictedName("plain"));
  EXPECT_EQ(detectConflictedName("a(conflicted copy d 99999999999)")->n, 1) << "a number that does not fit";
  EXPECT_EQ(createConflictSuffix("", "D", 1), "(conflicted copy D)");
  EXPECT_EQ(createConflictSuffix("u", "D", 3), "(u's conflicted copy D 3)");
}

TEST(AddConflictPath, TakesTheFirstFreeName) {
  Context c = Ctx("alice");
  FileRef f = F("report.txt", 7);
  FileSlice existing{F("report(alice's conflicted copy 2024-03-01).txt"),
                     F("report(alice's conflicted copy 2024-03-01 2).txt")};
  // The unnumbered name and " 2" are both taken, so the search ends at " 3".
  FileRef copy = AddConflictPath(c, *f, existing);
  EXPECT_EQ(copy->Name, "report(alice's conflicted copy 2024-03-01 3).txt");
  EXPECT_EQ(copy->Size, 7);
  EXPECT_EQ(f->Name, "report.txt");
  EXPECT_EQ(AddConflictPath(c, *f, {})->Name, "report(alice's conflicted copy 2024-03-01).txt");
}

TEST(Slices, Files) {
  FileSlice l{F("a", 1, 5'100), F("b", 2, 5'900), F("c")};
  EXPECT_TRUE(Contains(l, *F("b", 9)));
  // 5'900 and 5'000 ms both fall in second 5, so b matches despite the different name; 6'000 ms is
  // already the next second.
  FileHit hit = ContainsNotName(l, *F("zz", 2, 5'000));
  EXPECT_TRUE(hit.found);
  EXPECT_EQ(hit.index, 1u);
  EXPECT_FALSE(ContainsNotName(l, *F("zz", 2, 6'000)).found);
  FileSlice m = l;
  RemoveAll(m, {F("b"), F("b")});
  EXPECT_EQ(FileNames(m), (StringSlice{"a", "c"}));
  m = l;
  RemoveAll(m, {});
  EXPECT_EQ(m.size(), 3u);
  RemoveAll(m, {F("c"), F("a")});
  EXPECT_EQ(FileNames(m), (StringSlice{"b"}));
  FileSlice s{F("b"), F("B"), F("a")};
  // Byte order puts upper case first: 'B' is 0x42, 'a' is 0x61.
  Sort(s);
  EXPECT_EQ(FileNames(s), (StringSlice{"B", "a", "b"}));
}

TEST(Slices, StringsAndPaths) {
  StringSlice s{"a", "b", "c", "b"};
  // One call removes the first match only; the later "b" stays.
  Remove(s, "b");
  EXPECT_EQ(s, (StringSlice{"a", "c", "b"}));
  RemoveAll(s, {"c", "a"});
  EXPECT_EQ(s, (StringSlice{"b"}));
  PathSlice p{FromText("/a/b"), FromText("/a"), FromText("/a b"), FromText("/")};
  // Plain byte order would put "/a b" before "/a/b", as a space sorts below '/'; path order keeps
  // a child next to its parent.
  Sort(p);
  EXPECT_EQ(p, (PathSlice{FromText("/"), FromText("/a"), FromText("/a/b"), FromText("/a b")}));
  EXPECT_TRUE(Contains(p, FromText("/a/")));
  Remove(p, FromText("/a/"));
  EXPECT_FALSE(Contains(p, FromText("/a")));
}

TEST(Slices, Folders) {
  FolderSlice l{NewFolder(FromText("/docs")), NewFolder(FromText("/b"))};
  EXPECT_TRUE(GetCaseInsensitive(l, FromText("/Docs")));
  EXPECT_FALSE(Get(l, FromText("/Docs")));
  EXPECT_TRUE(Contains(l, FromText("/docs/")));
  EXPECT_TRUE(ContainsCaseInsensitive(l, FromText("/B")));
  // The callback edits a copy, and the list entry becomes the folder it returns.
  FolderRef r = Replace(l, FromText("/b"), [](FolderRef f) {
    FolderRef c = Copy(*f);
    c->AddFolder("x");
    return c;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(l[1], r);
  // With no match the callback must not run, and the result is empty.
  EXPECT_FALSE(Replace(l, FromText("/q"), [](FolderRef) -> FolderRef { ADD_FAILURE(); return {}; }));
  // The filtered list is a new one: l still holds /docs, which the next line removes.
  EXPECT_EQ(ForEachRemoveIf(l, [](const FolderRef& f) { return f->Path.String() == "/docs"; }).size(), 1u);
  EXPECT_TRUE(Remove(l, FromText("/docs")));
  EXPECT_FALSE(Remove(l, FromText("/docs")));
  EXPECT_EQ(l.size(), 1u);
}

}  // namespace slices_test
}  // namespace qorsa::model

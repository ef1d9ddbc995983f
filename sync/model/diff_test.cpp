/*
 * Checks tree comparison from two sides: small hand-written trees pin exact lists, texts and
 * errors, and seeded random trees check that a difference applied to its source gives its target.
 * A test builds its trees, runs Diff or minimalDiff on them and looks at the lists of the result
 * or at its text form. Texts can be compared byte for byte because String and WriteText sort the
 * difference first. An Error that tests false means success, hence ASSERT_FALSE around Save and
 * WriteText.
 */
#include "sync/model/diff.h"

#include <random>

#include <gtest/gtest.h>

#include "pkg/crypto/md5/md5.h"
#include "pkg/file/fsenv/memenv/memenv.h"
#include "sync/model/modeltest/modeltest.h"
#include "sync/model/slices.h"

namespace qorsa::model {
namespace diff_test {

using modeltest::MakeTree;
using modeltest::Paths;
using relativepath::FromText;

TEST(Diff, EqualTrees) {
  Tree a = MakeTree({"/a/f:1:5", "/b/"});
  Tree b = a.Copy();
  // The time moves only within its second: 5,999 ms is still second 5, so the file must not count
  // as changed.
  b.TryGet(FromText("/a"))->Get("f")->Mod = Time::FromUnixMilli(5'999);
  auto d = Diff(DefaultContext(), a, b);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Equal());
  // An empty difference passes IsAllAdds but not OnlyAdds, which needs at least one added folder.
  EXPECT_TRUE(d->IsAllAdds());
  EXPECT_FALSE(d->OnlyAdds());
  EXPECT_EQ(d->NumChanges(), 0u);
  EXPECT_EQ(d->Stats(), "0 added 0 deleted 0 changed 0 renamed");
  EXPECT_EQ(PrintTreeDiff(*d, false), "");
}

TEST(Diff, FolderComparison) {
  Tree a = MakeTree({"/a.txt:1:5", "/same:1:5", "/t:1:5", "/gone:1:5", "/old/"});
  Tree b = MakeTree({"/A.txt:1:5", "/same:1:5", "/t:1:6", "/new:1:5", "/x/y/"});
  // With renames off, /old and /x must come out as a delete and an add. File names that differ in
  // case are different files, so a.txt is deleted and A.txt added.
  auto d = Diff(DefaultContext(), a, b, true);
  ASSERT_TRUE(d);
  // The root is the one folder present in both trees, so it alone has a changed entry.
  ASSERT_EQ(d->Changed.size(), 1u);
  FolderDiff& root = *d->Changed[0];
  root.Sort();
  EXPECT_EQ(FileNames(root.AddedFiles), (StringSlice{"A.txt", "new"}));
  EXPECT_EQ(FileNames(root.DeletedFiles), (StringSlice{"a.txt", "gone"}));
  ASSERT_EQ(root.ChangedFiles.size(), 1u);
  EXPECT_EQ(root.ChangedFiles[0].Left->Name, "t");
  EXPECT_EQ(root.AddedFolders, (StringSlice{"x"}));
  EXPECT_EQ(root.DeletedFolders, (StringSlice{"old"}));
  EXPECT_EQ(Paths(d->Added), (std::vector<std::string>{"/x", "/x/y"}));
  EXPECT_EQ(Paths(d->Deleted), (std::vector<std::string>{"/old"}));
  EXPECT_NE(d->Added[0].get(), b.TryGet(FromText("/x"))) << "kept folders are copies";
  EXPECT_FALSE(d->IsAllAdds());
}

// An added folder's record is the difference's own, its files are the target tree's records:
// a first round of many files holds each once.
TEST(Diff, AddedFoldersShareTheTargetsFileRecords) {
  // /old and /p/moved hold the same file, which makes them a rename, while /p and /q remain
  // additions.
  Tree a = MakeTree({"/old/f:1:1"});
  Tree b = MakeTree({"/p/n:2:2", "/p/moved/f:1:1", "/q/g:3:3"});
  const Tree before = b.Copy();
  auto d = Diff(DefaultContext(), a, b);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Renamed.size(), 1u);
  EXPECT_EQ(d->Renamed[0].String(), "/old => /p/moved");
  ASSERT_EQ(Paths(d->Added), (std::vector<std::string>{"/p", "/q"}));
  for (const FolderRef& added : d->Added) {
    const Folder* there = b.TryGet(added->Path);
    ASSERT_NE(there, nullptr);
    EXPECT_NE(added.get(), there);
    ASSERT_EQ(added->Files().size(), there->Files().size()) << added->Path.String();
    // Compares pointers, not contents: both lists must hold the very same record.
    for (std::size_t i = 0; i < added->Files().size(); ++i) EXPECT_EQ(added->Files()[i], there->Files()[i]);
  }
  // The rename accounts for /p/moved: the difference's /p leaves it out, the tree's keeps it.
  EXPECT_TRUE(d->Added[0]->Folders().empty());
  // Lists changed through the difference are its own.
  d->Added[0]->RemoveFile("n");
  d->Added[1]->AddFile(NewFile("h", Time::FromUnix(4), 4));
  EXPECT_TRUE(b.SameAs(before));
  EXPECT_EQ(b.String(), before.String());
}

TEST(Diff, FolderDiffJSON) {
  auto d = std::make_shared<FolderDiff>();
  d->Path = FromText("/a");
  // Given out of order to show that String sorts. Null starts as kConflictedFiles, so that list
  // prints as null and the other empty ones as [].
  d->AddedFolders = {"z", "b"};
  EXPECT_EQ(d->String(),
            "{\n \"added-files\": [],\n \"added-folders\": [\n  \"b\",\n  \"z\"\n ],\n \"changed-files\": [],\n"
            " \"conflicted-files\": null,\n \"deleted-files\": [],\n \"deleted-folders\": [],\n \"path\": \"/a\"\n}");
}

TEST(Diff, TextFormReadsBack) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 20; ++i) {
    Tree a = modeltest::RandomTree(rng, {.folders = 15});
    Tree b = modeltest::Edit(a, rng, 8);
    auto d = Diff(DefaultContext(), a, b);
    ASSERT_TRUE(d);
    // Loaded records are new objects, so texts and checksums are compared instead of pointers.
    std::string text = d->String();
    auto back = LoadTreeDiff(text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->String(), text);
    EXPECT_EQ(back->Checksum(), d->Checksum());
  }
  // Each must be refused: cut-off text, a list in place of the object, a null folder, a null file,
  // a rename without its new side, and a path that is a number.
  for (const char* bad : {"[", "[]", R"({"Added":[null]})", R"({"Changed":[{"changed-files":[{"Left":null}]}]})",
                          R"({"Renamed":[{"Old":{}}]})", R"({"Changed":[{"path":1}]})"}) {
    EXPECT_FALSE(LoadTreeDiff(bad)) << bad;
  }
}

// The text handed on in pieces, the saved dump and the text the checksum digests are all the
// whole text, for differences of each kind and for one long enough to take several pieces.
TEST(Diff, TheTextFormInPiecesIsTheWholeText) {
  std::mt19937_64 rng(9);
  // Big enough for the text of the first sync to fill several pieces, which the check for at least
  // three of them below depends on.
  const Tree photos = modeltest::RandomTree(rng, {.folders = 4000, .filesPerFolder = 12, .maxDepth = 6});
  struct Case {
    const char* name;
    Tree a, b;
  };
  std::vector<Case> cases;
  cases.push_back({"equal", MakeTree({"/a/f:1:5"}), MakeTree({"/a/f:1:5"})});
  cases.push_back({"adds and deletes", MakeTree({"/old/f:1:5", "/k/g:1:1"}), MakeTree({"/new/x/h:2:7", "/k/g:3:1"})});
  // /a to /A is a rename by case alone; /x to /y takes the subfolder s along.
  cases.push_back({"renames", MakeTree({"/a/", "/x/f:1:1", "/x/s/g:2:2"}), MakeTree({"/A/", "/y/f:1:1", "/y/s/g:2:2"})});
  cases.push_back({"edits", photos.Copy(), modeltest::Edit(photos, rng, 40)});
  cases.push_back({"first sync", Tree(), photos.Copy()});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Diff(DefaultContext(), c.a, c.b);
    ASSERT_TRUE(d);
    const std::string whole = d->String();
    std::vector<std::string> pieces;
    ASSERT_FALSE(d->WriteText([&](std::string_view p) -> Error {
      pieces.emplace_back(p);
      return {};
    }));
    std::string joined;
    for (const auto& p : pieces) {
      // A piece ends only after a whole record, so it may run past 1,048,576 bytes. The test
      // leaves 65,536 bytes for that last record.
      EXPECT_LT(p.size(), (1u << 20) + 64 * 1024) << "one record at most past a piece";
      joined += p;
    }
    EXPECT_EQ(joined, whole);
    EXPECT_EQ(d->Checksum(), md5::Checksum(whole));

    // A new in-memory file system for each case, so the dump read back can only be the one just
    // saved.
    memenv::MemEnv env;
    const auto file = localpath::NewFromAbsolute("/state", "dumps/local.diff");
    ASSERT_FALSE(d->Save(env, file));
    EXPECT_EQ(fsenv::ReadFile(env, file).value_or("<missing>"), whole);
    auto back = LoadTreeDiff(whole);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->String(), whole);

    if (std::string_view(c.name) == "first sync") {
      // With three pieces or more, failing on the second leaves at least one that must not be
      // handed on.
      ASSERT_GE(pieces.size(), 3u) << "too small a difference to show the pieces";
      int calls = 0;
      Error err = d->WriteText([&](std::string_view) -> Error { return ++calls == 2 ? errors::New("full") : Error(); });
      EXPECT_EQ(err.Message(), "full");
      EXPECT_EQ(calls, 2) << "nothing is handed on after a failure";
    }
  }
}

TEST(Diff, ListHelpers) {
  auto fd = std::make_shared<FolderDiff>();
  fd->Path = FromText("/a");
  FolderDiffSlice l{fd};
  // Get goes by exact text, so the trailing slash makes it miss; Remove goes by Equal, which takes
  // /a/ and /a as the same path.
  EXPECT_FALSE(Get(l, FromText("/a/")));
  EXPECT_TRUE(Remove(l, FromText("/a/")));
  RenamedFolderSlice r{{false, NewFolder(FromText("/x")), NewFolder(FromText("/y"))},
                       {false, NewFolder(FromText("/x")), NewFolder(FromText("/z"))},
                       {false, NewFolder(FromText("/w")), NewFolder(FromText("/y"))}};
  // /x => /y comes first and is kept. The second rename shares its old path and the third its new
  // path, so both are dropped.
  RenamedFolderSlice kept = ReduceRenames(r);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].String(), "/x => /y");
  EXPECT_TRUE(ContainsFrom(r, FromText("/w")));
  EXPECT_FALSE(ContainsFrom(r, FromText("/w/")));
}

TEST(Diff, Printing) {
  TreeDiff d;
  d.Added.push_back(NewFolder(FromText("/a")));
  EXPECT_EQ(PrintTreeDiff(d, false), "added folders:\n\t+ /a  \n");
  d.Deleted.push_back(NewFolder(FromText("/b")));
  d.Renamed.push_back({false, NewFolder(FromText("/c")), NewFolder(FromText("/d"))});
  // Each heading and each entry is coloured on its own: colour code, text with its line break,
  // then the reset code. Headings are white (37), additions green (32), deletions red (31) and
  // renames yellow (33).
  EXPECT_EQ(PrintTreeDiff(d, true),
            "\x1b[37madded folders:\n\x1b[0m\x1b[32m\t+ /a  \n\x1b[0m\x1b[37mdeleted folders:\n\x1b[0m"
            "\x1b[31m\t- /b  \n\x1b[0m\x1b[37mrenamed folders:\n\x1b[0m\x1b[33m/c => /d\n\x1b[0m");
}

TEST(Diff, InconsistentTreesGiveAnError) {
  Tree a = MakeTree({"/a/"});
  Tree b = MakeTree({"/b/f:1:1"});
  // Leaves a path in the map whose record is a null pointer, which must end in an error and not be
  // followed.
  b.Folders()[FromText("/z")] = FolderRef();
  EXPECT_FALSE(Diff(DefaultContext(), a, b));
}

// Applying the difference of A and B to A gives B, for random pairs of trees.
TEST(Diff, ApplyingTheDifferenceGivesTheTarget) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    // Each seed restarts the generator, so a failing pair can be rebuilt from its seed alone. Seed
    // 45 gives 5 + 5 = 10 folders and 1 + 9 = 10 edits.
    std::mt19937_64 rng(seed);
    Tree a = modeltest::RandomTree(rng, {.folders = 5 + static_cast<int>(seed % 40)});
    Tree b = modeltest::Edit(a, rng, 1 + static_cast<int>(seed % 12));
    // Both modes must reach the same target: without renames, a moved folder has to work out as a
    // delete and an add.
    for (bool noRename : {false, true}) {
      auto d = Diff(DefaultContext(), a, b, noRename);
      ASSERT_TRUE(d) << seed;
      auto applied = modeltest::ApplyDiff(a, *d);
      ASSERT_TRUE(applied) << "seed " << seed << ": " << applied.error().Message() << "\nA:\n"
                           << modeltest::Describe(a) << "B:\n"
                           << modeltest::Describe(b) << PrintTreeDiff(*d, false);
      std::string why;
      ASSERT_TRUE(modeltest::SameContent(*applied, b, &why))
          << "seed " << seed << " noRename " << noRename << ": " << why << "\nA:\n"
          << modeltest::Describe(a) << "B:\n"
          << modeltest::Describe(b) << PrintTreeDiff(*d, false);
    }
  }
}

TEST(MinimalDiff, AsksForMissingSubtrees) {
  Tree a = MakeTree({"/p/", "/gone/"});
  Tree b = MakeTree({"/p/new/"});
  // Takes out the records while the parents still list the names, as in a tree that is only partly
  // loaded.
  b.Folders().erase(FromText("/p/new"));
  a.Folders().erase(FromText("/gone"));
  auto r = minimalDiff(DefaultContext(), a, b);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->diff);
  // A path may be asked for more than once: /gone is expected twice.
  EXPECT_EQ(r->needMetadata, (PathSlice{FromText("/gone"), FromText("/gone"), FromText("/p/new")}));
}

TEST(MinimalDiff, PairsRenames) {
  Tree a = MakeTree({"/a/", "/x/f:1:1", "/x/s/g:2:2"});
  Tree b = MakeTree({"/A/", "/y/f:1:1", "/y/s/g:2:2"});
  auto r = minimalDiff(DefaultContext(), a, b);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->diff);
  // The subfolder /x/s moves with /x and gets no rename of its own.
  std::vector<std::string> renames;
  for (const RenamedFolder& x : r->diff->Renamed) renames.push_back(x.String());
  EXPECT_EQ(renames, (std::vector<std::string>{"/a => /A", "/x => /y"}));
  EXPECT_TRUE(r->diff->Added.empty());
  EXPECT_TRUE(r->diff->Deleted.empty());
  EXPECT_TRUE(r->diff->Changed.empty());

  // Empty folders offer no content to match by. Above, /a pairs with /A, whose name differs only
  // in case, but here /b must not be taken for a renamed /a.
  Tree c = MakeTree({"/a/"});
  Tree e = MakeTree({"/b/"});
  auto none = minimalDiff(DefaultContext(), c, e);
  ASSERT_TRUE(none && none->diff);
  EXPECT_TRUE(none->diff->Renamed.empty());
}

}  // namespace diff_test
}  // namespace qorsa::model

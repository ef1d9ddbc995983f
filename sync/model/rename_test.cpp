/*
 * Checks folder rename detection on two levels. Small hand-built trees go through Diff, and the
 * renamed, added, deleted and changed lists are held against literal answers. The last test
 * instead feeds 400 seeded random edits both to internal::detectRenames and to Reference, a plain
 * walk over the lists without any index. Each side edits its difference in place, so each starts
 * from its own, and Summary turns the outcomes into text that must match exactly.
 */
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "sync/model/diff.h"
#include "sync/model/modeltest/modeltest.h"

namespace qorsa::model {
namespace rename_test {

using modeltest::MakeTree;
using modeltest::Paths;
using relativepath::FromText;

std::vector<std::string> Renames(const TreeDiff& d) {
  std::vector<std::string> out;
  for (const RenamedFolder& r : d.Renamed) out.push_back(r.String());
  return out;
}

TEST(Renames, MovedSubtreeIsOneRename) {
  Tree a = MakeTree({"/a/f:1:1", "/a/s/g:2:2", "/a/s/t/h:3:3", "/a/e/", "/keep/k:1:1"});
  Tree b = a.Copy();
  // The target lies below /keep, which exists in both trees, yet Changed must stay empty: the
  // arrival of /keep/a may not also show up as a change of /keep. The empty /a/e has no contents
  // to match by and follows only because it sits at the same relative path under the rename.
  modeltest::MoveSubtree(b, FromText("/a"), FromText("/keep/a"));
  auto d = Diff(DefaultContext(), a, b);
  ASSERT_TRUE(d);
  EXPECT_EQ(Renames(*d), (std::vector<std::string>{"/a => /keep/a"}));
  EXPECT_TRUE(d->Added.empty()) << PrintTreeDiff(*d, false);
  EXPECT_TRUE(d->Deleted.empty()) << PrintTreeDiff(*d, false);
  EXPECT_TRUE(d->Changed.empty()) << PrintTreeDiff(*d, false);
}

TEST(Renames, CaseRenames) {
  // 100 files in /Docs, 5 edited: a rename with the edits as moved changed folders.
  std::vector<std::string> entries, renamed;
  for (int i = 0; i < 100; ++i) {
    entries.push_back("/Docs/f" + std::to_string(i) + ":1:1");
    // The first five entries differ in one number, so the sub-trees are not equal and the pair has
    // to take the case-only branch. Changed files do not count towards its ratio, which is 0 here.
    renamed.push_back("/docs/f" + std::to_string(i) + (i < 5 ? ":2:1" : ":1:1"));
  }
  Tree a = MakeTree(entries), b = MakeTree(renamed);
  auto d = Diff(DefaultContext(), a, b);
  ASSERT_TRUE(d);
  EXPECT_EQ(Renames(*d), (std::vector<std::string>{"/Docs => /docs"}));
  ASSERT_EQ(d->Changed.size(), 1u);
  // The comparison runs on sub-trees cut out at /Docs and /docs; the changed folder must come back
  // under its full new path.
  EXPECT_EQ(d->Changed[0]->Path.String(), "/docs");
  EXPECT_EQ(d->Changed[0]->ChangedFiles.size(), 5u);
  EXPECT_TRUE(d->Added.empty());
  EXPECT_TRUE(d->Deleted.empty());

  // 10 new subfolders against 99 files and the top: ratio 10/110 < 0.1 is a rename, 11/111
  // is not... and exactly 0.1 is not either.
  auto withNew = [&](int folders, int files) {
    std::vector<std::string> o, n;
    for (int i = 0; i < files; ++i) {
      o.push_back("/Docs/f" + std::to_string(i) + ":1:1");
      n.push_back("/docs/f" + std::to_string(i) + ":1:1");
    }
    // Each added subfolder raises both the numerator and the total, and the total also counts the
    // top folder.
    for (int i = 0; i < folders; ++i) n.push_back("/docs/n" + std::to_string(i) + "/");
    Tree x = MakeTree(o), y = MakeTree(n);
    auto r = Diff(DefaultContext(), x, y);
    return Renames(*r).size();
  };
  EXPECT_EQ(withNew(9, 90), 1u);   // 9 / (10 + 90) = 0.09
  EXPECT_EQ(withNew(10, 89), 0u);  // 10 / (11 + 89) = 0.1
  // 20 / (21 + 80) is about 0.2, well over the limit.
  EXPECT_EQ(withNew(20, 80), 0u);

  // Two empty folders pair at once when their paths differ only in case. /x and /y are empty too,
  // but no recorded rename lies above them, so they stay deleted and added.
  Tree e1 = MakeTree({"/new/", "/x/"}), e2 = MakeTree({"/New/", "/y/"});
  auto empties = Diff(DefaultContext(), e1, e2);
  EXPECT_EQ(Renames(*empties), (std::vector<std::string>{"/new => /New"}));
  EXPECT_EQ(Paths(empties->Added), (std::vector<std::string>{"/y"}));
  EXPECT_EQ(Paths(empties->Deleted), (std::vector<std::string>{"/x"}));
}

TEST(Renames, EmptyFoldersFollowAnEarlierRename) {
  Tree a = MakeTree({"/p/f:1:1", "/p/e/"});
  // /p pairs with /q through equal contents. After that /p/e and /q/e share the relative path e
  // below that rename, so they are accounted for without a rename of their own.
  Tree b = MakeTree({"/q/f:1:1", "/q/e/"});
  auto d = Diff(DefaultContext(), a, b);
  EXPECT_EQ(Renames(*d), (std::vector<std::string>{"/p => /q"}));
  EXPECT_TRUE(d->Added.empty() && d->Deleted.empty());

  Tree c = MakeTree({"/e/", "/f:1:1"}), e = MakeTree({"/full/f:1:1", "/f:1:1"});
  auto mixed = Diff(DefaultContext(), c, e);
  EXPECT_TRUE(mixed->Renamed.empty()) << "an empty and a non-empty folder never pair";
}

TEST(Renames, TwoCopiesOfOneFolder) {
  Tree a = MakeTree({"/o/f:1:1"});
  Tree b = MakeTree({"/c1/f:1:1", "/c2/f:1:1"});
  auto d = Diff(DefaultContext(), a, b);
  // /c1 comes first in path order and uses up /o, which leaves nothing for /c2 to pair with.
  EXPECT_EQ(Renames(*d), (std::vector<std::string>{"/o => /c1"}));
  EXPECT_EQ(Paths(d->Added), (std::vector<std::string>{"/c2"}));
  // With the last argument set, detection is skipped and the plain lists remain.
  auto none = Diff(DefaultContext(), a, b, true);
  EXPECT_TRUE(none->Renamed.empty());
  EXPECT_EQ(Paths(none->Added), (std::vector<std::string>{"/c1", "/c2"}));
  EXPECT_EQ(Paths(none->Deleted), (std::vector<std::string>{"/o"}));
}

// The walk exactly as written: every added folder against the deleted list from its start.
struct Reference {
  // Edited in place: paired folders leave Deleted, and a case-only rename may append to Added and
  // Changed.
  TreeDiff& d;
  const Tree& a;
  const Tree& b;
  internal::RenameResult out;
  // Old path to new path for the changed folders inside a case-only rename, so that a later rename
  // of a child can find the moved entry.
  std::unordered_map<Path, Path> moved;

  // Scans in recording order, so the earliest matching rename wins; the indexed version has to
  // pick the lowest index to agree.
  const RenamedFolder* Enclosing(const Folder& o, const Folder& n) {
    for (const RenamedFolder& r : out.renames) {
      if (r.Old->Path.IsParentOf(o.Path) && r.New->Path.IsParentOf(n.Path)) return &r;
    }
    return nullptr;
  }
  // The erase shifts the later folders down one place, so the walk must stop after a call; Run
  // breaks each time.
  void Account(const FolderRef& o, const FolderRef& n) {
    out.newPaths[n->Path] = n;
    out.oldPaths[o->Path] = o;
    d.Deleted.erase(std::find(d.Deleted.begin(), d.Deleted.end(), o));
  }
  void Record(const FolderRef& o, const FolderRef& n) {
    out.renames.push_back({false, o, n});
    Account(o, n);
  }
  void Run() {
    // A copy, because the case-only branch appends to d.Added, which could invalidate the
    // iteration.
    const FolderSlice added = d.Added;
    for (const FolderRef& n : added) {
      for (std::size_t i = 0; i < d.Deleted.size(); ++i) {
        // Held by value: Account erases this element from the list while o is still in use.
        FolderRef o = d.Deleted[i];
        bool ce = n->Path.CaseInsensitiveEqual(o->Path);
        if (!n->Empty() && !o->Empty()) {
          if (FolderTreeIsEqual(*n, *o, a, b)) {
            if (const RenamedFolder* r = Enclosing(*o, *n)) {
              auto x = o->Path.RelativeTo(r->Old->Path), y = n->Path.RelativeTo(r->New->Path);
              if (!x || !y) continue;
              // Under /a => /b, /a/x and /b/x agree on x and both are accounted for. /a/x and /b/y
              // do not, so both stay in their lists, but the walk ends either way.
              if (*x == *y) Account(o, n);
              break;
            }
            if (auto it = moved.find(o->Path.DirOrRoot()); it != moved.end()) {
              FolderDiffSlice kept;
              for (auto& c : d.Changed) {
                if (c->Path == it->second) {
                  // The child is now reported as a rename, so its name leaves the deleted folders
                  // of its moved parent. A parent with no other change drops out of Changed
                  // altogether.
                  auto pos = std::find(c->DeletedFolders.begin(), c->DeletedFolders.end(), o->Path.Base());
                  if (pos != c->DeletedFolders.end()) c->DeletedFolders.erase(pos);
                  if (!c->HasChanges()) continue;
                }
                kept.push_back(c);
              }
              d.Changed = kept;
            }
            Record(o, n);
            break;
          }
          if (ce) {
            if (Enclosing(*o, *n)) {
              Account(o, n);
              break;
            }
            Tree sn = b.SubTree(n->Path), so = a.SubTree(o->Path);
            auto cmp = diffNoRename(d.context, so, sn);
            double ratio = double(cmp->Added.size() + cmp->Deleted.size() + cmp->Renamed.size()) /
                           double(sn.Stats().Folders + sn.Stats().Files);
            if (ratio < 0.1 && cmp->Renamed.empty()) {
              for (auto& c : cmp->Changed) {
                Path np = n->Path.JoinRel(c->Path);
                moved[o->Path.JoinRel(c->Path)] = np;
                c->Path = np;
                d.Changed.push_back(c);
              }
              for (auto& f : cmp->Added) {
                f->Path = n->Path.JoinRel(f->Path);
                d.Added.push_back(f);
              }
              Record(o, n);
            }
            // Ends the walk even when the ratio was too high; later deleted folders are not tried
            // for n.
            break;
          }
          continue;
        }
        if (n->Empty() && o->Empty()) {
          if (ce) {
            Record(o, n);
            break;
          }
          // A single rename suffices if both folders sit at the same relative path below its old
          // and new ends.
          bool follows = std::any_of(out.renames.begin(), out.renames.end(), [&](const RenamedFolder& r) {
            auto x = o->Path.RelativeTo(r.Old->Path), y = n->Path.RelativeTo(r.New->Path);
            return x && y && *x == *y;
          });
          if (follows) {
            Account(o, n);
            break;
          }
        }
      }
    }
  }
};

std::string Summary(TreeDiff& d, const internal::RenameResult& r) {
  std::string s;
  for (const RenamedFolder& x : r.renames) s += "R " + x.String() + "\n";
  std::vector<std::string> keys;
  for (const auto& [p, f] : r.newPaths) keys.push_back("N " + p.String());
  for (const auto& [p, f] : r.oldPaths) keys.push_back("O " + p.String());
  // Only the rows from the two path maps are sorted, so map iteration order cannot matter. Renames
  // and the three lists keep their order, and a pair found in another order fails the test.
  std::sort(keys.begin(), keys.end());
  for (const std::string& k : keys) s += k + "\n";
  for (const FolderRef& f : d.Added) s += "A " + f->Path.String() + "\n";
  for (const FolderRef& f : d.Deleted) s += "D " + f->Path.String() + "\n";
  for (auto& c : d.Changed) s += "C " + c->String() + "\n";
  return s;
}

TEST(Renames, IndexedWalkMatchesTheWalkAsWritten) {
  int renamed = 0;
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    std::mt19937_64 rng(seed);
    // Gives 10 to 59 folders and 0 to 2 files per folder. Every third seed asks for no files,
    // which exercises the rules for empty folders.
    Tree a = modeltest::RandomTree(rng, {.folders = 10 + static_cast<int>(seed % 50), .filesPerFolder = static_cast<int>(seed % 3)});
    Tree b = modeltest::Edit(a, rng, 1 + static_cast<int>(seed % 15));
    if (seed % 4 == 0) {
      // Copies of moved folders, so that several deleted folders qualify.
      b = modeltest::Edit(b, rng, 3);
    }
    auto ctx = DefaultContext();
    auto x = diffNoRename(ctx, a, b), y = diffNoRename(ctx, a, b);
    ASSERT_TRUE(x && y);
    auto got = internal::detectRenames(*ctx, *x, a, b, false);
    Reference ref{*y, a, b, {}, {}};
    ref.Run();
    // Summed over all seeds, so that the test cannot pass on trees in which nothing was ever
    // renamed.
    renamed += static_cast<int>(got.renames.size());
    ASSERT_EQ(Summary(*x, got), Summary(*y, ref.out)) << "seed " << seed << "\nA:\n"
                                                      << modeltest::Describe(a) << "B:\n"
                                                      << modeltest::Describe(b);
  }
  EXPECT_GT(renamed, 100) << "the random edits should move folders";
}

}  // namespace rename_test
}  // namespace qorsa::model

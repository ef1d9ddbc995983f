/*
 * Builds folder trees for tests, changes them at random and checks diffs between them. MakeTree
 * makes a tree from short text entries and RandomTree from a random generator, Edit derives a
 * changed copy, ApplyDiff replays a TreeDiff on its base, and SameContent tells whether two trees
 * match. A tree stores its folders by path, and each folder also lists its subfolders' names, so
 * code that adds, moves or removes a folder has to update both places.
 */
#include "sync/model/modeltest/modeltest.h"

#include <algorithm>
#include <set>

#include <fmt/core.h>

namespace qorsa::modeltest {

using model::FileRef;
using model::Folder;
using model::FolderRef;
using model::Path;

namespace {

// Returns the folder at p, creating it and its missing ancestors. For /a/b in a tree with only a
// root it adds /a/b, then /a with b in its list, then lists a in the root. The recursion ends at
// the root or at the first folder that exists, whose own entry in its parent is not checked.
Folder& Ensure(Tree& t, const Path& p) {
  if (Folder* f = t.TryGet(p)) return *f;
  t.Add(model::NewFolder(p));
  Folder& f = *t.TryGet(p);
  if (!(p == relativepath::Root())) Ensure(t, p.DirOrRoot()).AddFolder(p.Base());
  return f;
}

// Has names that differ only in case and one with bytes outside ASCII. The range 0 to 9 in
// RandomName must follow the number of entries.
const char* kWords[] = {"docs", "Docs", "a", "b", "photos", "x", "notes", "caf\xC3\xA9", "src", "2024"};

// Ten words and 31 numbers give 310 names, such as docs7, so repeats do occur and callers check
// for a path that is already taken.
std::string RandomName(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> w(0, 9), n(0, 30);
  return fmt::format("{}{}", kWords[w(rng)], n(rng));
}

// Collects top and all below it as copies of the paths, so that callers can erase and insert
// folders while they go through the result.
std::vector<Path> Below(const Tree& t, const Path& top) {
  std::vector<Path> out;
  for (const auto& [p, f] : t.Folders()) {
    if (p == top || top.IsParentOf(p)) out.push_back(p);
  }
  return out;
}

}  // namespace

Tree MakeTree(const std::vector<std::string>& entries) {
  Tree t;
  Ensure(t, relativepath::Root());
  for (const std::string& e : entries) {
    // A trailing "/" marks a folder; anything else is a file, written as path, path:size or
    // path:size:second. "/a/f:3:1005" makes /a and in it f with size 3 and time 1005 s. With
    // "/a/f:3" the time stays 1000, and without numbers the size is 1.
    if (e.ends_with('/')) {
      Ensure(t, relativepath::FromText(e.substr(0, e.size() - 1)));
      continue;
    }
    std::string path = e;
    std::int64_t size = 1, second = 1000;
    if (auto c = e.find(':'); c != std::string::npos) {
      path = e.substr(0, c);
      std::string rest = e.substr(c + 1);
      auto c2 = rest.find(':');
      size = std::stoll(rest.substr(0, c2));
      if (c2 != std::string::npos) second = std::stoll(rest.substr(c2 + 1));
    }
    Path p = relativepath::FromText(path);
    Ensure(t, p.DirOrRoot()).AddFile(model::NewFile(p.Base(), model::Time::FromUnix(second), size));
  }
  t.ReloadStats();
  return t;
}

Tree RandomTree(std::mt19937_64& rng, const Shape& shape) {
  Tree t;
  Ensure(t, relativepath::Root());
  std::vector<Path> folders{relativepath::Root()};
  // The file count runs from 0 to twice filesPerFolder, which makes filesPerFolder the average.
  // Sizes and times have few possible values, so files alike in both are common.
  std::uniform_int_distribution<int> files(0, shape.filesPerFolder * 2), size(0, 5), sec(1000, 1010);
  // shape.folders is an upper limit, as a round that picks a parent at full depth or a taken name
  // adds nothing.
  for (int i = 0; i < shape.folders; ++i) {
    // This refers into the vector that grows at the end of the round, so parent must not be used
    // after the push_back.
    const Path& parent = folders[std::uniform_int_distribution<std::size_t>(0, folders.size() - 1)(rng)];
    if (static_cast<int>(parent.Split().size()) >= shape.maxDepth) continue;
    Path p = parent.Join(RandomName(rng));
    if (t.Contains(p)) continue;
    Ensure(t, p);
    folders.push_back(p);
  }
  for (const Path& p : folders) {
    Folder& f = *t.TryGet(p);
    int n = files(rng);
    for (int k = 0; k < n; ++k) {
      f.AddFile(model::NewFile(RandomName(rng) + ".txt", model::Time::FromUnix(sec(rng)), size(rng)));
    }
  }
  t.ReloadStats();
  return t;
}

// Moves from and all below it to a new path: with /a going to /x/b, /a/s becomes /x/b/s. The
// target must be free and must not lie inside from; Edit checks both before calling.
void MoveSubtree(Tree& t, const Path& from, const Path& to) {
  for (const Path& p : Below(t, from)) {
    // The reference keeps the folder alive while it is out of the map. Its Path and its key have
    // to change together.
    FolderRef f = t.Folders().at(p);
    t.Folders().erase(p);
    f->Path = to.JoinRel(*p.RelativeTo(from));
    t.Folders()[f->Path] = f;
  }
  // The old parent drops the name before the new one takes it. For a rename in place both are the
  // same folder.
  if (Folder* parent = t.TryGet(from.DirOrRoot())) parent->RemoveFolder(from.Base());
  if (Folder* parent = t.TryGet(to.DirOrRoot())) parent->AddFolder(to.Base());
}

// Works on a copy of base. The number of edits is a number of tries, as a try that finds no file,
// hits the root or meets a taken path changes nothing.
Tree Edit(const Tree& base, std::mt19937_64& rng, int edits) {
  Tree t = base.Copy();
  std::uniform_int_distribution<int> kind(0, 8), sec(1000, 1010);
  for (int i = 0; i < edits; ++i) {
    // Fetched anew in each round, because the previous edit may have added, moved or removed
    // folders.
    std::vector<Path> folders = t.FolderNames();
    const Path p = folders[std::uniform_int_distribution<std::size_t>(0, folders.size() - 1)(rng)];
    Folder& f = *t.TryGet(p);
    switch (kind(rng)) {
      case 0:  // add a file
        f.AddFile(model::NewFile(RandomName(rng) + ".md", model::Time::FromUnix(sec(rng)), 3));
        break;
      case 1:  // change a file
        if (!f.Files().empty()) {
          // The file is replaced by a changed copy. Changing the record in place would show
          // wherever else the same record is held.
          FileRef c = model::Copy(*f.Files()[0]);
          c->Size += 1;
          f.AddFile(c);
        }
        break;
      case 2:  // delete a file
        if (!f.Files().empty()) f.RemoveFile(f.Files().back()->Name);
        break;
      case 3:  // add a folder with a file
        if (p.Split().size() < 5) {
          Path n = p.Join(RandomName(rng));
          if (!t.Contains(n)) {
            Ensure(t, n).AddFile(model::NewFile("new.txt", model::Time::FromUnix(sec(rng)), 2));
          }
        }
        break;
      case 4:  // delete a folder and everything below it
        if (!(p == relativepath::Root())) {
          // Erasing the records is not enough; the name must also leave the parent's list, or it
          // would point to a folder that is gone.
          for (const Path& q : Below(t, p)) t.Folders().erase(q);
          if (Folder* parent = t.TryGet(p.DirOrRoot())) parent->RemoveFolder(p.Base());
        }
        break;
      case 5:  // rename a folder
      case 6: {  // move a folder under another one
        if (p == relativepath::Root()) break;
        // The kind is drawn again, so both cases act alike: an odd number, four of the nine, picks
        // any folder as the new parent, and an even one keeps the present parent, which makes a
        // plain rename.
        Path target = kind(rng) % 2 ? folders[std::uniform_int_distribution<std::size_t>(0, folders.size() - 1)(rng)]
                                    : p.DirOrRoot();
        // A folder cannot move into itself or below itself, as its subtree would lose its link to
        // the root.
        if (target == p || p.IsParentOf(target)) break;
        Path to = target.Join(RandomName(rng));
        if (t.Contains(to)) break;
        MoveSubtree(t, p, to);
        break;
      }
      case 7: {  // rename in letter case only
        if (p == relativepath::Root()) break;
        std::string name = p.Base();
        std::string flipped = name;
        // Swaps the case of every letter, so Docs7 becomes dOCS7. A name without letters, such as
        // 20247, comes out unchanged and is skipped below.
        for (char& c : flipped) c = std::islower(static_cast<unsigned char>(c)) ? static_cast<char>(std::toupper(c)) : static_cast<char>(std::tolower(c));
        Path to = p.DirOrRoot().Join(flipped);
        if (flipped == name || t.Contains(to)) break;
        MoveSubtree(t, p, to);
        break;
      }
      default: {  // an empty folder
        if (p.Split().size() < 5) {
          Path n = p.Join(RandomName(rng));
          if (!t.Contains(n)) Ensure(t, n);
        }
        break;
      }
    }
  }
  t.ReloadStats();
  return t;
}

// Replays the diff in a fixed order: deletions, renames, additions, then changes inside folders.
// An added folder may thus take a path that a rename has just left. A diff that does not fit the
// tree gives an error.
Result<Tree> ApplyDiff(const Tree& a, const model::TreeDiff& d) {
  Tree t = a.Copy();
  for (const FolderRef& f : d.Deleted) t.Folders().erase(f->Path);
  // Renames name paths of the base tree; a folder goes where its nearest renamed ancestor went.
  auto map = [&](const Path& p) {
    // The longest old path that is p or above it wins. With /a to /b and /a/s to /b/t, /a/s/x
    // becomes /b/t/x and /a/y becomes /b/y. Comparing lengths is enough, since all candidates are
    // on the same line of ancestors.
    const model::RenamedFolder* best = nullptr;
    for (const model::RenamedFolder& r : d.Renamed) {
      if ((r.Old->Path == p || r.Old->Path.IsParentOf(p)) &&
          (!best || r.Old->Path.String().size() > best->Old->Path.String().size())) {
        best = &r;
      }
    }
    return best ? best->New->Path.JoinRel(*p.RelativeTo(best->Old->Path)) : p;
  };
  for (const model::RenamedFolder& r : d.Renamed) {
    if (!t.Contains(r.Old->Path)) return errors::Fail(errors::New("rename of a missing folder " + r.String()));
  }
  if (!d.Renamed.empty()) {
    // A new map is filled, so that two folders trading names do not overwrite each other halfway.
    // Two folders ending on one path is an error.
    Tree::FolderMap moved;
    for (auto& [p, f] : t.Folders()) {
      f->Path = map(p);
      if (moved.count(f->Path)) return errors::Fail(errors::New("two folders renamed to " + f->Path.String()));
      moved[f->Path] = f;
    }
    t.Folders() = std::move(moved);
  }
  for (const model::RenamedFolder& r : d.Renamed) {
    // The old parent may have moved itself, so it is looked up at its mapped path. All old names
    // go before any new one is added: when a and b trade places, adding b and then removing it for
    // the second rename would lose it.
    if (Folder* parent = t.TryGet(map(r.Old->Path.DirOrRoot()))) parent->RemoveFolder(r.Old->Path.Base());
  }
  for (const FolderRef& f : d.Added) {
    if (t.Contains(f->Path)) return errors::Fail(errors::New("added folder already there: " + f->Path.String()));
    // Copied so that the changes below do not reach the records of the diff.
    t.Folders()[f->Path] = model::Copy(*f);
  }
  // Comes after the additions because the new parent may itself be an added folder.
  for (const model::RenamedFolder& r : d.Renamed) {
    if (Folder* parent = t.TryGet(r.New->Path.DirOrRoot())) parent->AddFolder(r.New->Path.Base());
  }
  for (const auto& c : d.Changed) {
    // Changed folders are looked up after the renames, so their paths are those of the new tree.
    Folder* f = t.TryGet(c->Path);
    if (!f) return errors::Fail(errors::New("changed folder missing: " + c->Path.String()));
    for (const FileRef& x : c->DeletedFiles) f->RemoveFile(x->Name);
    for (const FileRef& x : c->AddedFiles) f->AddFile(model::Copy(*x));
    for (const model::FileDiff& x : c->ChangedFiles) f->AddFile(model::Copy(*x.Right));
    for (const std::string& n : c->DeletedFolders) f->RemoveFolder(n);
    for (const std::string& n : c->AddedFolders) f->AddFolder(n);
  }
  return t;
}

// Compares names as sets, so their order does not matter. Only the first difference is reported,
// and why may be null.
bool SameContent(const Tree& a, const Tree& b, std::string* why) {
  auto fail = [&](std::string text) {
    if (why) *why = std::move(text);
    return false;
  };
  for (const Path& p : a.FolderNames()) {
    const Folder* g = b.TryGet(p);
    if (!g) return fail("only on the left: " + p.String());
    const Folder& f = *a.TryGet(p);
    std::set<std::string> fa(f.Folders().begin(), f.Folders().end()), fb(g->Folders().begin(), g->Folders().end());
    if (fa != fb) return fail("subfolders differ in " + p.String());
    std::set<std::string> na, nb;
    for (const FileRef& x : f.Files()) {
      na.insert(x->Name);
      const model::File* y = g->Find(x->Name);
      // difffile gives true for files that match, in spite of its name.
      if (!y || !model::difffile(*x, *y)) return fail("file differs: " + p.Join(x->Name).String());
    }
    for (const FileRef& y : g->Files()) nb.insert(y->Name);
    if (na != nb) return fail("file names differ in " + p.String());
  }
  // The loop above goes through a alone, so folders that exist only in b are found here.
  for (const auto& [p, g] : b.Folders()) {
    if (!a.Contains(p)) return fail("only on the right: " + p.String());
  }
  return true;
}

std::vector<std::string> Paths(const model::FolderSlice& folders) {
  std::vector<std::string> out;
  for (const FolderRef& f : folders) out.push_back(f->Path.String());
  return out;
}

// One line for each folder, with subfolders in brackets and files as name:size:second, for example
// "/a [s ] f:1:1000 ".
std::string Describe(const Tree& t) {
  std::string out;
  for (const Path& p : t.FolderNames()) {
    const Folder& f = *t.TryGet(p);
    out += p.String() + " [";
    for (const std::string& n : f.Folders()) out += n + " ";
    out += "] ";
    for (const FileRef& x : f.Files()) out += fmt::format("{}:{}:{} ", x->Name, x->Size, x->Mod.Unix());
    out += "\n";
  }
  return out;
}

// The defaults make 1 + 10 + 10 * 99 = 1001 folders with 100 files each, 100100 files in all.
Tree AlbumTree(const std::function<model::FileRef(int i, int seed)>& file) { return AlbumTree(file, 10, 99); }

// Each folder gets a seed of its own in order of creation: the root 0, the first album 1, its days
// 2 to 100 with the default counts, the next album 101. The file callback can use it to vary the
// files between folders.
Tree AlbumTree(const std::function<model::FileRef(int i, int seed)>& file, int albums, int days) {
  Tree t;
  // Does not link the folder into its parent, so the caller must pass each folder the names of its
  // subfolders, matching the paths added later.
  auto add = [&](const Path& p, int seed, const std::vector<std::string>& subs) {
    model::FolderRef f = model::NewFolder(p);
    for (int i = 0; i < 100; ++i) f->AddFile(file(i, seed));
    for (const auto& s : subs) f->AddFolder(s);
    t.Add(f);
  };
  std::vector<std::string> top;
  for (int a = 0; a < albums; ++a) top.push_back(fmt::format("Album {:02d}", a));
  add(relativepath::Root(), 0, top);
  int seed = 1;
  for (int a = 0; a < albums; ++a) {
    std::vector<std::string> subs;
    for (int b = 0; b < days; ++b) subs.push_back(fmt::format("Day {:03d}", b));
    Path ap = relativepath::Root().Join(top[a]);
    add(ap, seed++, subs);
    for (const auto& s : subs) add(ap.Join(s), seed++, {});
  }
  return t;
}

}  // namespace qorsa::modeltest

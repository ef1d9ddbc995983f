// The three-way split and the settling of renames, deletions and changes that clash.
//
// Where one side deleted or renamed what the other side changed, the change wins: the folder is
// kept or re-created with the changed content, and only what nobody touched is deleted.
#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "pkg/log/log.h"
#include "sync/model/internal.h"
#include "sync/model/reconcile.h"
#include "sync/model/slices.h"

namespace qorsa::model {

namespace {

using internal::MustGet;
using internal::Stop;

// One side of a clash: its input difference, its own output, its tree.
struct Side {
  TreeDiff* diff;
  TreeDiff* only;
  const Tree* tree;
  bool local;
};

FolderRef FolderWith(const Path& path, const FileSlice& files, const StringSlice& folders) {
  FolderRef f = NewFolder(path);
  for (const FileRef& file : files) f->AddFile(file);
  for (const std::string& name : folders) f->AddFolder(name);
  return f;
}

FolderDiffRef NewDiff(const Path& path) {
  auto d = std::make_shared<FolderDiff>();
  d->Path = path;
  return d;
}

bool NameIn(const FileSlice& files, std::string_view name) {
  return std::any_of(files.begin(), files.end(), [&](const FileRef& f) { return f->Name == name; });
}

bool NameIn(const FileDiffSlice& files, std::string_view name) {
  return std::any_of(files.begin(), files.end(), [&](const FileDiff& f) { return f.Right->Name == name; });
}

bool NameIn(const StringSlice& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void RemoveFirst(StringSlice& names, std::string_view name) {
  auto it = std::find(names.begin(), names.end(), name);
  if (it != names.end()) names.erase(it);
}

FolderDiffRef FirstAt(const FolderDiffSlice& list, const Path& p) {
  for (const FolderDiffRef& d : list) {
    if (d->Path.Equal(p)) return d;
  }
  return nullptr;
}

// Everything of folder not named in keep, as deletions at path.
FolderDiffRef ConvertDeletedToChanged(const Path& path, const Folder& folder, const std::unordered_set<std::string>& keep) {
  FolderDiffRef d = NewDiff(path);
  for (const FileRef& f : folder.Files()) {
    if (!keep.count(f->Name)) d->DeletedFiles.push_back(f);
  }
  for (const std::string& name : folder.Folders()) {
    if (!keep.count(name)) d->DeletedFolders.push_back(name);
  }
  return d;
}

// Path equality ignores one trailing "/": keys drop it.
std::string PathKey(const Path& p) {
  const std::string& s = p.String();
  return s.size() > 1 && s.back() == '/' ? s.substr(0, s.size() - 1) : s;
}

class Splitter {
 public:
  Splitter(TreeDiff& l, TreeDiff& r, const Tree& lt, const Tree& rt) : ld_(l), rd_(r), lt_(lt), rt_(rt) {
    for (TreeDiff* d : {&out_.local, &out_.remote, &out_.both}) d->context = l.context;
  }

  SplitResult Run() {
    Sort(ld_.Changed);
    Sort(rd_.Changed);
    Side L{&ld_, &out_.local, &lt_, true};
    Side R{&rd_, &out_.remote, &rt_, false};

    // Local renames, then remote renames.
    RenamedFolderSlice keep;
    for (std::size_t i = 0; i < ld_.Renamed.size(); ++i) {
      RenamedFolder r = ld_.Renamed[i];
      if (!Evaluate(r, L, R)) keep.push_back(r);
    }
    ld_.Renamed = std::move(keep);
    keep.clear();
    for (std::size_t i = 0; i < rd_.Renamed.size(); ++i) {
      RenamedFolder r = rd_.Renamed[i];
      if (!Evaluate(r, R, L)) keep.push_back(r);
    }
    rd_.Renamed = std::move(keep);

    // Added folders.
    {
      std::unordered_set<std::string> remoteAdded, localAdded;
      for (const FolderRef& f : rd_.Added) remoteAdded.insert(PathKey(f->Path));
      for (const FolderRef& f : ld_.Added) localAdded.insert(PathKey(f->Path));
      for (const FolderRef& f : ld_.Added) (remoteAdded.count(PathKey(f->Path)) ? out_.both : out_.local).Added.push_back(f);
      for (const FolderRef& f : rd_.Added) {
        if (!localAdded.count(PathKey(f->Path))) out_.remote.Added.push_back(f);
      }
    }

    // Deleted folders, remote then local.
    auto keys = [](const FolderSlice& list) {
      std::unordered_set<std::string> k;
      for (const FolderRef& f : list) k.insert(PathKey(f->Path));
      return k;
    };
    const auto localGone = keys(ld_.Deleted);
    FolderSlice remoteDeleted = rd_.Deleted;
    for (const FolderRef& d : remoteDeleted) {
      if (localGone.count(PathKey(d->Path))) {
        out_.both.Deleted.push_back(d);
        continue;
      }
      if (CheckDeleteChange(*d, R, L)) RemoveExact(rd_.Deleted, d);
    }
    const auto remoteGone = keys(rd_.Deleted);
    FolderSlice localDeleted = ld_.Deleted;
    for (const FolderRef& d : localDeleted) {
      if (remoteGone.count(PathKey(d->Path))) continue;
      if (CheckDeleteChange(*d, L, R)) RemoveExact(ld_.Deleted, d);
    }

    // Changed folders, matched by exact path.
    std::unordered_map<std::string_view, FolderDiffRef> remoteAt, localAt;
    for (const FolderDiffRef& r : rd_.Changed) remoteAt.emplace(r->Path.ToBytes(), r);
    for (const FolderDiffRef& l : ld_.Changed) localAt.emplace(l->Path.ToBytes(), l);
    for (const FolderDiffRef& l : ld_.Changed) {
      auto found = remoteAt.find(l->Path.ToBytes());
      FolderDiffRef r = found == remoteAt.end() ? nullptr : found->second;
      if (!r) {
        out_.local.Changed.push_back(l);
        continue;
      }
      auto [lo, ro, bo] = SplitFolder(*l, *r);
      ResolveRenameConflicts(*lo, *bo);
      if (lo->HasChanges()) out_.local.Changed.push_back(lo);
      if (ro->HasChanges()) out_.remote.Changed.push_back(ro);
      // A folder one side has only after a rename of this round: what both sides changed in it
      // waits for the next round, which sees it in one place on both sides.
      if (bo->HasChanges() && lt_.TryGet(bo->Path) && rt_.TryGet(bo->Path)) out_.both.Changed.push_back(bo);
    }
    for (const FolderDiffRef& r : rd_.Changed) {
      if (!localAt.count(r->Path.ToBytes())) out_.remote.Changed.push_back(r);
    }
    // What one side is to carry out below a folder that it is also to rename happens at the
    // folder's new place.
    for (const RenamedFolder& r : out_.remote.Renamed) Follow(r, out_.local);
    for (const RenamedFolder& r : out_.local.Renamed) Follow(r, out_.remote);
    return std::move(out_);
  }

 private:
  static void Follow(const RenamedFolder& r, TreeDiff& d) {
    const Path& o = r.Old->Path;
    const Path& n = r.New->Path;
    for (FolderRef& f : d.Added) {
      if (!(f->Path.Equal(o) || o.IsParentOf(f->Path))) continue;
      FolderRef moved = Copy(*f);
      moved->Path = n.JoinRel(*f->Path.RelativeTo(o));
      f = moved;
    }
    for (const FolderDiffRef& c : d.Changed) {
      if (c->Path.Equal(o) || o.IsParentOf(c->Path)) c->Path = n.JoinRel(*c->Path.RelativeTo(o));
    }
  }

  static void RemoveExact(FolderSlice& list, const FolderRef& f) {
    auto it = std::find(list.begin(), list.end(), f);
    if (it != list.end()) list.erase(it);
  }

  // A change on one side against a deletion on the other never loses the change.
  std::tuple<FolderDiffRef, FolderDiffRef, FolderDiffRef> SplitFolder(const FolderDiff& l, const FolderDiff& r) {
    FolderDiffRef lo = NewDiff(l.Path), ro = NewDiff(l.Path), bo = NewDiff(l.Path);
    for (const FileRef& f : l.AddedFiles) (NameIn(r.AddedFiles, f->Name) ? bo : lo)->AddedFiles.push_back(f);
    for (const FileDiff& f : l.ChangedFiles) {
      (NameIn(r.ChangedFiles, f.Right->Name) ? bo : lo)->AddedFiles.push_back(f.Right);
    }
    for (const FileRef& f : l.DeletedFiles) {
      if (NameIn(r.DeletedFiles, f->Name)) {
        bo->DeletedFiles.push_back(f);
      } else if (!NameIn(r.ChangedFiles, f->Name)) {
        lo->DeletedFiles.push_back(f);
      }
    }
    for (const std::string& n : l.AddedFolders) (NameIn(r.AddedFolders, n) ? bo : lo)->AddedFolders.push_back(n);
    for (const std::string& n : l.DeletedFolders) {
      if (!NameIn(r.DeletedFolders, n)) lo->DeletedFolders.push_back(n);
    }
    for (const FileDiff& f : r.ChangedFiles) {
      if (!NameIn(l.ChangedFiles, f.Right->Name)) ro->AddedFiles.push_back(f.Right);
    }
    for (const FileRef& f : r.AddedFiles) {
      if (!NameIn(l.AddedFiles, f->Name)) ro->AddedFiles.push_back(f);
    }
    for (const FileRef& f : r.DeletedFiles) {
      if (!NameIn(l.DeletedFiles, f->Name) && !NameIn(l.ChangedFiles, f->Name)) ro->DeletedFiles.push_back(f);
    }
    for (const std::string& n : r.AddedFolders) {
      if (!NameIn(l.AddedFolders, n)) ro->AddedFolders.push_back(n);
    }
    for (const std::string& n : r.DeletedFolders) {
      if (!NameIn(l.DeletedFolders, n)) ro->DeletedFolders.push_back(n);
    }
    return {lo, ro, bo};
  }

  // A local file the remote tree already holds under its name is the same file when the
  // contents agree; otherwise it must not be taken for the target of a move.
  void ResolveRenameConflicts(FolderDiff& lo, FolderDiff& bo) {
    if (lo.AddedFiles.empty()) return;
    // A folder the remote side has only after a rename of this round holds no namesakes yet.
    const Folder* there = rt_.TryGet(lo.Path);
    if (!there) return;
    const Folder& remote = *there;
    FileSlice stay;
    for (const FileRef& f : lo.AddedFiles) {
      const File* r = remote.Find(f->Name);
      if (!r) {
        stay.push_back(f);
        continue;
      }
      if (Error err = ld_.context->Checksum(lo.Path, *f)) log::Printf("Could not checksum {}", err.Message());
      if (f->HasChecksum() && f->Checksum() == r->Checksum()) {
        bo.AddedFiles.push_back(f);
      } else {
        // The mark is this round's plan's: the local tree's record stays as it was listed.
        FileRef marked = Copy(*f);
        marked->SetCannotRename(true);
        stay.push_back(std::move(marked));
      }
    }
    lo.AddedFiles = std::move(stay);
  }

  // --- Renames ---------------------------------------------------------------------------

  // True when the rename needs no rename action any more.
  bool Evaluate(const RenamedFolder& r, Side& x, Side& y) {
    const Path o = r.Old->Path, n = r.New->Path;
    const Path nParent = n.DirOrRoot();
    bool settled = false;

    FolderDiffSlice sources, below;
    for (const FolderDiffRef& c : y.diff->Changed) {
      if (c->Path.Equal(o)) sources.push_back(c);
      else if (o.IsParentOf(c->Path)) below.push_back(c);
    }
    for (const FolderDiffRef& c : sources) {
      if (FolderRef p = Remove(y.diff->Deleted, nParent)) {
        ResolveRenameDelete(r, *c, *p, x, y);
        settled = true;
        y.diff->Changed.erase(std::find(y.diff->Changed.begin(), y.diff->Changed.end(), c));
      } else {
        ResolveRenameChange(r, *c, y);
      }
    }
    if (settled) return true;
    // Changes deeper inside the renamed folder follow it as well, or they would be carried out
    // at a place the other side no longer has.
    for (const FolderDiffRef& c : below) ResolveRenameChange(r, *c, y);
    if (x.local && InverseRename(r)) return true;

    // A move into the renamed folder follows it. The record is the one every list of the
    // other side shares (its placed rename too), so it changes in place.
    for (RenamedFolder& s : y.diff->Renamed) {
      auto rel = s.New->Path.RelativeTo(o);
      if (!rel) continue;
      treePath_.emplace(s.New.get(), s.New->Path);
      s.New->Path = n.JoinRel(*rel);
    }

    FolderSlice deleted = y.diff->Deleted;
    for (const FolderRef& d : deleted) {
      if (std::find(y.diff->Deleted.begin(), y.diff->Deleted.end(), d) == y.diff->Deleted.end()) continue;
      if (d->Path.Equal(o)) {
        // The other side deleted the source: the renamed folder reaches it as new folders.
        settled = true;
        AddSubTree(*x.tree, n, x.only->Added);
        for (FolderDiffSlice* list : {&y.diff->Changed, &y.only->Changed}) {
          for (const FolderDiffRef& c : *list) {
            if (c->Path.Equal(o.DirOrRoot())) RemoveFirst(c->DeletedFolders, o.Base());
            if (c->Path.Equal(n.DirOrRoot())) RemoveFirst(c->DeletedFolders, n.Base());
          }
          std::erase_if(*list, [](const FolderDiffRef& c) { return !c->HasChanges(); });
        }
        // The deleted folders below the source went with it.
        std::erase_if(y.diff->Deleted, [&](const FolderRef& f) { return f->Path.Equal(o) || o.IsParentOf(f->Path); });
        ForgetWhereNeitherHolds(d);
        continue;
      }
      if (Contains(x.diff->Deleted, d->Path)) continue;
      std::unordered_set<std::string> keep;
      if (d->Path.IsParentOf(o)) {
        if (auto c = d->Path.TopChildDirectory(o)) keep.insert(*c);
      }
      if (d->Path.IsParentOf(n)) {
        if (auto c = d->Path.TopChildDirectory(n)) keep.insert(*c);
      }
      if (keep.empty()) continue;
      // The deleting side is y and the changing side x here.
      FolderDiffRef f = CheckDeleteChangeResult(*d, y, x);
      ResolveParentDeleteRename(f, *d, keep, x, y);
      RemoveExact(y.diff->Deleted, d);
    }
    if (settled) return true;

    if (x.local) {
      if (const RenamedFolder* q = ContainsFrom(rd_.Renamed, o)) {
        ResolveBothRenamed(r, *q);
      } else {
        out_.local.Renamed.push_back(r);
      }
    } else if (!ContainsFrom(ld_.Renamed, o)) {
      out_.remote.Renamed.push_back(r);
    }
    return false;
  }

  // The other side changed the folder that was renamed: its changes apply at the new place.
  void ResolveRenameChange(const RenamedFolder& r, FolderDiff& c, Side& y) {
    const Path o = c.Path, n = r.New->Path.JoinRel(*c.Path.RelativeTo(r.Old->Path));
    c.Path = n;
    auto move = [&](const StringSlice& names, FolderSlice& list, bool added) {
      std::vector<Path> work;
      for (const std::string& name : names) work.push_back(relativepath::New(name));
      while (!work.empty()) {
        Path e = work.back();
        work.pop_back();
        Path from = o.JoinRel(e);
        FolderRef found;
        for (FolderRef& f : list) {
          if (f->Path.Equal(from)) {
            found = f;
            f = Copy(*f);
            f->Path = n.JoinRel(e);
            break;
          }
        }
        if (!found) {
          if (added) Stop(fmt::format("Added folder {} not found! (Renaming from {} to {})", from.String(), o.String(), n.String()));
          Stop("Deleted folder not found!");
        }
        for (const std::string& sub : found->Folders()) work.push_back(e.Join(sub));
      }
    };
    move(c.AddedFolders, y.diff->Added, true);
    move(c.DeletedFolders, y.diff->Deleted, false);
  }

  // The other side changed the renamed folder and deleted the folder it was moved into.
  void ResolveRenameDelete(const RenamedFolder& r, const FolderDiff& c, const Folder& p, Side& x, Side& y) {
    const Folder& oldF = *r.Old;
    const Folder& newF = *r.New;
    // What the other side changed in the source is kept, never deleted.
    auto touched = [&](std::string_view name) { return NameIn(c.DeletedFiles, name) || NameIn(c.ChangedFiles, name); };
    FolderRef atN = NewFolder(newF.Path);
    for (const FileRef& f : newF.Files()) {
      if (!touched(f->Name)) atN->AddFile(f);
    }
    for (const std::string& s : newF.Folders()) {
      if (!NameIn(c.DeletedFolders, s)) atN->AddFolder(s);
    }
    x.only->Added.push_back(atN);
    FolderDiffRef atO = NewDiff(oldF.Path);
    for (const FileRef& f : oldF.Files()) {
      if (!touched(f->Name)) atO->DeletedFiles.push_back(f);
    }
    for (const std::string& s : oldF.Folders()) {
      if (!NameIn(c.DeletedFolders, s)) atO->DeletedFolders.push_back(s);
    }
    x.only->Changed.push_back(atO);
    FolderRef back = FolderWith(c.Path, c.AddedFiles, c.AddedFolders);
    for (const FileDiff& f : c.ChangedFiles) back->AddFile(f.Right);
    y.only->Added.push_back(back);
    FolderDiffRef delN = NewDiff(newF.Path);
    delN->DeletedFiles = c.DeletedFiles;
    delN->DeletedFolders = c.DeletedFolders;
    y.only->Changed.push_back(delN);
    FolderDiffRef delP = NewDiff(p.Path);
    delP->DeletedFiles = p.Files();
    delP->DeletedFolders = p.Folders();
    y.only->Changed.push_back(delP);
    x.only->Added.push_back(FolderWith(p.Path, {}, {newF.Path.Base()}));
    // P comes back on y's side; where y deleted P's parents as well, they come back too, holding
    // only the way down to P.
    Path cur = p.Path;
    while (auto q = cur.Dir()) {
      FolderDiffRef at = FirstAt(y.diff->Changed, *q);
      if (at) {
        RemoveFirst(at->DeletedFolders, cur.Base());
        return;
      }
      if (!Remove(y.diff->Deleted, *q)) break;
      Folder& there = MustGet(*x.tree, *q);
      y.only->Changed.push_back(ConvertDeletedToChanged(*q, there, {cur.Base()}));
      x.only->Added.push_back(FolderWith(*q, {}, {cur.Base()}));
      cur = *q;
    }
    Stop(fmt::format("Deleted path {} has no parent", p.Path.String()));
  }

  // Locally A moved into B while remotely B moved into A: both sides end with both folders.
  bool InverseRename(const RenamedFolder& l) {
    const Path lo = l.Old->Path, ln = l.New->Path;
    bool found = false;
    RenamedFolderSlice keep;
    for (const RenamedFolder& q : rd_.Renamed) {
      const Path qo = q.Old->Path, qn = q.New->Path;
      if (!(lo.IsParentOf(qn) && qo.IsParentOf(ln))) {
        keep.push_back(q);
        continue;
      }
      found = true;
      // Each moved folder goes over whole: its own record alone would leave what lies below it
      // for another round.
      out_.local.Added.push_back(FolderWith(qo, {}, {ln.Base()}));
      AddSubTree(lt_, ln, out_.local.Added);
      FolderDiffRef dl = NewDiff(lo);
      dl->DeletedFiles = l.Old->Files();
      dl->DeletedFolders = l.Old->Folders();
      out_.local.Changed.push_back(dl);
      out_.remote.Added.push_back(FolderWith(lo, {}, {qn.Base()}));
      AddSubTree(rt_, qn, out_.remote.Added);
      FolderDiffRef dr = NewDiff(qo);
      dr->DeletedFiles = q.Old->Files();
      dr->DeletedFolders = q.Old->Folders();
      out_.remote.Changed.push_back(dr);
    }
    rd_.Renamed = std::move(keep);
    return found;
  }

  // Renamed to two places: each side receives the other's folder as new folders.
  void ResolveBothRenamed(const RenamedFolder& l, const RenamedFolder& q) {
    if (l.New->Path.Equal(q.New->Path)) {
      out_.both.Renamed.push_back(l);
      return;
    }
    auto walk = [&](const Tree& t, const FolderRef& topRecord, FolderSlice& into) {
      // A record that followed a rename of the other side is found under its old place.
      auto moved = treePath_.find(topRecord.get());
      const Path top = moved == treePath_.end() ? topRecord->Path : moved->second;
      std::vector<Path> work{top};
      while (!work.empty()) {
        Path p = work.back();
        work.pop_back();
        Folder& f = MustGet(t, p);
        if (moved == treePath_.end()) {
          into.push_back(FolderRef(&f));
        } else {
          FolderRef c = Copy(f);
          c->Path = topRecord->Path.JoinRel(*p.RelativeTo(top));
          into.push_back(c);
        }
        for (auto it = f.Folders().rbegin(); it != f.Folders().rend(); ++it) work.push_back(p.Join(*it));
      }
    };
    walk(rt_, q.New, out_.remote.Added);
    walk(lt_, l.New, out_.local.Added);
    ForgetWhereNeitherHolds(l.Old);
  }

  // Copies of the folder at path and of every folder below it, in the tree's order.
  static void AddSubTree(const Tree& t, const Path& path, FolderSlice& into) {
    Tree sub = t.SubTree(path);
    for (const Path& p : sub.FolderNames()) {
      FolderRef f = Copy(*sub.Folders().at(p));
      f->Path = path.JoinRel(p);
      into.push_back(f);
    }
  }

  // A folder that a settled rename took away from both sides goes from the last-synced state
  // too, as a folder deleted on both sides would; without it the record outlives both copies.
  void ForgetWhereNeitherHolds(const FolderRef& old) {
    if (lt_.TryGet(old->Path) || rt_.TryGet(old->Path) || Contains(out_.both.Deleted, old->Path)) return;
    out_.both.Deleted.push_back(old);
  }

  // A folder deleted by y holds the source or target of x's rename: it stays on x with only
  // the branches the rename needs, and comes back, empty, on y.
  void ResolveParentDeleteRename(FolderDiffRef f, const Folder& d, const std::unordered_set<std::string>& keep,
                                 Side& x, Side& y) {
    // A folder an earlier settlement already thinned out keeps what that one kept.
    if (!f) f = FirstAt(y.only->Changed, d.Path);
    if (f) {
      for (const std::string& k : keep) RemoveFirst(f->DeletedFolders, k);
    } else {
      Folder& there = MustGet(*x.tree, d.Path);
      y.only->Changed.push_back(ConvertDeletedToChanged(d.Path, there, keep));
    }
    if (auto parent = d.Path.Dir()) {
      if (FolderDiffRef c = FirstAt(y.diff->Changed, *parent)) RemoveFirst(c->DeletedFolders, d.Path.Base());
      if (FolderDiffRef c = FirstAt(y.only->Changed, *parent)) RemoveFirst(c->DeletedFolders, d.Path.Base());
    }
    x.only->Added.push_back(NewFolder(d.Path));
  }

  // --- Deletions against changes -----------------------------------------------------------

  // x deleted d, y changed something below it. True when the deletion was withdrawn.
  bool CheckDeleteChange(const Folder& d, Side& x, Side& y) { return CheckDeleteChangeResult(d, x, y) != nullptr; }

  FolderDiffRef CheckDeleteChangeResult(const Folder& d, Side& x, Side& y) {
    FolderDiffRef result;
    FolderDiffSlice below;
    for (const FolderDiffRef& c : y.diff->Changed) {
      if (d.Path.Equal(c->Path) || d.Path.IsParentOf(c->Path)) below.push_back(c);
    }
    for (const FolderDiffRef& c : below) {
      result = ResolveDeleteChange(d, *c, x, y);
      y.diff->Changed.erase(std::find(y.diff->Changed.begin(), y.diff->Changed.end(), c));
    }
    return result;
  }

  FolderDiffRef ResolveDeleteChange(const Folder& d, const FolderDiff& c, Side& x, Side& y) {
    FolderRef f = NewFolder(c.Path);
    std::unordered_set<std::string> keep;
    for (const FileRef& a : c.AddedFiles) {
      f->AddFile(a);
      keep.insert(a->Name);
    }
    for (const std::string& n : c.AddedFolders) {
      f->AddFolder(n);
      keep.insert(n);
    }
    // The changed version is the one to keep.
    for (const FileDiff& ch : c.ChangedFiles) {
      f->AddFile(ch.Right);
      keep.insert(ch.Right->Name);
    }
    for (const RenamedFolder& r : x.diff->Renamed) {
      if (r.Old->Path.DirOrRoot().Equal(c.Path)) keep.insert(r.Old->Path.Base());
    }
    // A folder the changing side moved in is a change as well.
    for (const RenamedFolder& r : y.diff->Renamed) {
      if (r.New->Path.DirOrRoot().Equal(c.Path)) {
        keep.insert(r.New->Path.Base());
        f->AddFolder(r.New->Path.Base());
      }
    }
    if (keep.empty()) return nullptr;
    y.only->Added.push_back(f);
    Folder& there = MustGet(*y.tree, c.Path);
    FolderDiffRef conv = ConvertDeletedToChanged(c.Path, there, keep);
    x.only->Changed.push_back(conv);
    IndicateNotDeleted(d, c.Path, x, y);
    return conv;
  }

  void IndicateNotDeleted(const Folder& d, const Path& p, Side& x, Side& y) {
    if (p.Equal(d.Path)) {
      if (auto parent = d.Path.Dir()) {
        if (FolderDiffRef c = FirstAt(x.diff->Changed, *parent)) RemoveFirst(c->DeletedFolders, d.Path.Base());
      }
      return;
    }
    Path cur = p;
    while (auto q = cur.Dir()) {
      FolderDiffRef a = FirstAt(x.diff->Changed, *q);
      if (a) RemoveFirst(a->DeletedFolders, cur.Base());
      FolderDiffRef b = FirstAt(x.only->Changed, *q);
      if (b) RemoveFirst(b->DeletedFolders, cur.Base());
      if (a || b) {
        y.only->Added.push_back(NewFolder(cur));
        return;
      }
      std::unordered_set<std::string> keep{cur.Base()};
      for (const RenamedFolder& r : x.diff->Renamed) {
        if (r.Old->Path.DirOrRoot().Equal(*q)) keep.insert(r.Old->Path.Base());
      }
      Folder& there = MustGet(*y.tree, *q);
      x.only->Changed.push_back(ConvertDeletedToChanged(*q, there, keep));
      // Every folder on the way down is re-created too, not only the top one.
      if (!cur.Equal(p)) y.only->Added.push_back(NewFolder(cur));
      cur = *q;
    }
  }

  TreeDiff& ld_;
  TreeDiff& rd_;
  const Tree& lt_;
  const Tree& rt_;
  SplitResult out_;
  // Records moved along with a rename of the other side, and the path their tree has them at.
  std::unordered_map<const Folder*, Path> treePath_;
};

// Whether p is at or below one of the folders.
bool AtOrBelow(const Path& p, const PathSlice& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const Path& f) { return f.Equal(p) || f.IsParentOf(p); });
}

}  // namespace

Result<SplitResult> SplitDiffs(TreeDiff& local, TreeDiff& remote, const Tree& localTree, const Tree& remoteTree) {
  if (!local.context) local.context = DefaultContext();
  return internal::Recover([&]() -> Result<SplitResult> {
    return Splitter(local, remote, localTree, remoteTree).Run();
  });
}

Result<ActionSlice> GetActionsRecovered(TreeDiff& local, TreeDiff& remote, const Tree& localTree,
                                        const Tree& remoteTree) {
  auto split = SplitDiffs(local, remote, localTree, remoteTree);
  if (!split) return errors::Fail(split.error());
  ActionSlice out = LocalActions(split->local, localTree);
  ActionSlice r = RemoteActions(split->remote, remoteTree);
  auto both = ConflictActions(split->both, localTree, remoteTree);
  if (!both) return errors::Fail(both.error());
  // Moved, not copied: a first sync that downloads everything would otherwise hold every path
  // of its plan twice.
  out.reserve(out.size() + r.size() + both->size());
  std::ranges::move(r, std::back_inserter(out));
  std::ranges::move(*both, std::back_inserter(out));

  PathSlice refused;
  for (const Tree* t : {&localTree, &remoteTree}) {
    for (const auto& [p, err] : t->NameErrors()) refused.push_back(p);
  }
  if (refused.empty()) return out;
  std::erase_if(out, [&](const Action& a) {
    if (AtOrBelow(a.Path(), refused) || AtOrBelow(a.Parent, refused)) return true;
    bool rename = a.IsRenameFolder() || a.IsRenameFile();
    return rename && (AtOrBelow(a.Rename->From, refused) || AtOrBelow(a.Rename->To, refused));
  });
  return out;
}

}  // namespace qorsa::model

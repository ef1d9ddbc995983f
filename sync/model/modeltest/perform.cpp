/*
 * Plans sync rounds over three in-memory trees and carries the plans out on them. PlanRound
 * compares copies of the local and remote trees with the last-synced one and returns batches of
 * actions; Perform passes these in order to one Performer, which changes the World it was given.
 * Most actions check their preconditions, change one side and then record the outcome in the
 * last-synced tree, which later checks read to tell known versions from unknown ones. Files count
 * as equal by size, second and checksum, so SetContent belongs before PlanRound, whose context
 * reports an error for a file without a checksum.
 */
#include "sync/model/modeltest/perform.h"

#include <fmt/format.h>

#include "sync/model/diff.h"
#include "sync/model/modeltest/modeltest.h"
#include "sync/model/reconcile.h"

namespace qorsa::modeltest {

using model::Action;
using model::ActionType;
using model::File;
using model::FileRef;
using model::Folder;
using model::FolderRef;
using model::Path;

// Two 16-digit hex numbers, the size's first. The factor is odd, so multiplying modulo 2^64 keeps
// different sizes different: size 1 at second 60 gives 9e3779b97f4a7c15 followed by
// 000000000000003c.
std::string ContentOf(std::int64_t size, std::int64_t second) {
  return fmt::format("{:016x}{:016x}", static_cast<std::uint64_t>(size) * 0x9e3779b97f4a7c15ULL,
                     static_cast<std::uint64_t>(second));
}

void SetContent(Tree& t) {
  for (auto& [p, f] : t.Folders()) {
    for (const FileRef& file : f->Files()) {
      // A checksum already there stays, so a test can give a file content of its own before this
      // runs.
      if (!file->HasChecksum()) file->SetChecksum(ContentOf(file->Size, file->Mod.Unix()));
    }
  }
}

std::shared_ptr<model::Context> ContentContext() {
  auto c = model::DefaultContext();
  c->Username = "tester";
  c->Date = "2026-01-02";
  c->Checksum = [](const Path& folder, File& f) -> Error {
    if (f.HasChecksum()) return {};
    return errors::Errorf("no content for {}", folder.Join(f.Name).String());
  };
  return c;
}

namespace {

// Names are left out, and times count in whole seconds, so a difference within one second is no
// change.
bool SameData(const File& a, const File& b) {
  return a.Size == b.Size && a.Mod.Unix() == b.Mod.Unix() && a.Checksum() == b.Checksum();
}

// The name is set on a copy, so the record passed in, often one held by a tree or an action, stays
// as it was.
FileRef Fresh(const File& f, std::string_view name) {
  FileRef c = model::Copy(f);
  c->Name = std::string(name);
  c->SetCannotRename(false);
  return c;
}

// Collects the paths before anything is changed, because RemoveSubtree takes folders out of the
// same tree the loop here walks. The top folder is included.
std::vector<Path> SubtreePaths(const Tree& t, const Path& top) {
  std::vector<Path> out;
  for (const auto& [p, f] : t.Folders()) {
    if (p.Equal(top) || top.IsParentOf(p)) out.push_back(p);
  }
  return out;
}

// A folder exists twice: as a record of its own and as a name in its parent. Both are made here,
// parents first: with only the root present, /a/b makes /a and then /a/b. The recursion ends at
// the first folder found or at the root, which has no parent to be named in.
Folder& EnsureFolder(Tree& t, const Path& p) {
  if (Folder* f = t.TryGet(p)) return *f;
  if (!p.Equal(relativepath::Root())) EnsureFolder(t, p.DirOrRoot()).AddFolder(p.Base());
  t.Add(model::NewFolder(p));
  return *t.TryGet(p);
}

// The name in the parent goes as well as the records; left behind, it would point to a folder
// without a record.
void RemoveSubtree(Tree& t, const Path& top) {
  for (const Path& p : SubtreePaths(t, top)) t.RemoveFolder(p);
  if (Folder* parent = t.TryGet(top.DirOrRoot())) parent->RemoveFolder(top.Base());
}

// Holds the World by reference, so the World must outlive it. Within an action the side comes
// before the last-synced tree, so that a refused change is not recorded as synced.
class Performer {
 public:
  explicit Performer(World& w) : w_(w) {}

  // The action's effect on the side it changes and on the last-synced tree; an error refuses it.
  Error Apply(const Action& a) {
    switch (a.ActionType) {
      case ActionType::CreateLocalFolder:
      case ActionType::CreateRemoteFolder: {
        Tree& t = a.ActionType == ActionType::CreateLocalFolder ? w_.local : w_.remote;
        if (Error e = CreateFolder(t, a.Path())) return e;
        Known(a.Path());
        return {};
      }
      case ActionType::PersistBothKnownFolder:
        Known(a.Path());
        return {};
      case ActionType::Download:
      case ActionType::Upload: {
        bool down = a.ActionType == ActionType::Download;
        if (Error e = PutFile(down ? w_.local : w_.remote, a.Parent, *a.File, a.File->Name, true)) return e;
        SyncFile(a);
        return {};
      }
      case ActionType::PersistBothKnownFile:
        // The local version the plan saw takes the remote time; a changed one is left alone.
        if (a.Conflict) {
          Folder* f = w_.local.TryGet(a.Parent);
          const File* there = f ? f->Find(a.Conflict->Name) : nullptr;
          if (there && SameData(*there, *a.Conflict)) {
            // Only the time changes; size and checksum stay those of the local file.
            FileRef timed = Fresh(*there, there->Name);
            timed->Mod = a.File->Mod;
            f->AddFile(timed);
          }
        }
        SyncFile(a);
        return {};
      case ActionType::BothDeletedFile:
        SyncFile(a);
        return {};
      case ActionType::DeleteLocalFile:
      case ActionType::DeleteRemoteFile: {
        Tree& t = a.ActionType == ActionType::DeleteLocalFile ? w_.local : w_.remote;
        Folder* f = t.TryGet(a.Parent);
        const File* there = f ? f->Find(a.File->Name) : nullptr;
        // A file already gone is no error, since the delete has nothing left to do; the
        // last-synced tree is still updated. One that differs from the planned version is kept.
        if (there && !SameData(*there, *a.File)) return errors::Errorf("{} changed since it was planned", a.PathString());
        if (there) f->RemoveFile(a.File->Name);
        SyncFile(a);
        return {};
      }
      case ActionType::DeleteLocalFolder:
      case ActionType::DeleteRemoteFolder: {
        Tree& t = a.ActionType == ActionType::DeleteLocalFolder ? w_.local : w_.remote;
        const Path p = a.Path();
        if (t.TryGet(p)) {
          // The whole sub-tree is checked before the first folder is removed, so a refusal leaves
          // it complete.
          if (Error e = OnlyKnown(t, p)) return e;
          RemoveSubtree(t, p);
        }
        RemoveSubtree(w_.synced, p);
        return {};
      }
      case ActionType::PersistBothDeletedKnownFolder:
        RemoveSubtree(w_.synced, a.Path());
        return {};
      case ActionType::RenameLocalFolder:
      case ActionType::RenameRemoteFolder: {
        Tree& t = a.ActionType == ActionType::RenameLocalFolder ? w_.local : w_.remote;
        if (Error e = MoveFolder(t, a.Rename->From, a.Rename->To)) return e;
        SyncMove(a.Rename->From, a.Rename->To);
        return {};
      }
      case ActionType::BothRenamedFolder:
        SyncMove(a.Rename->From, a.Rename->To);
        return {};
      case ActionType::RenameLocalFile:
      case ActionType::RenameRemoteFile: {
        Tree& t = a.ActionType == ActionType::RenameLocalFile ? w_.local : w_.remote;
        // MoveFile updates the last-synced tree itself. With IgnoreSaveError set, the old entry
        // goes but none is made at the new path.
        return MoveFile(t, a.Rename->From, a.Rename->To, !a.IgnoreSaveError);
      }
      case ActionType::Conflict: {
        // The remote version comes down and stays up under the copy's name; only then does the
        // local version replace it under the file's own name.
        Folder* r = w_.remote.TryGet(a.Parent);
        const File* theirs = r ? r->Find(a.File->Name) : nullptr;
        if (!theirs) return errors::Errorf("conflict: remote {} is gone", a.PathString());
        // Copied from the remote tree as it is now, and before the file's own name is overwritten
        // there, as theirs points into that tree.
        FileRef copy = Fresh(*theirs, a.Conflict->Name);
        if (Error e = PutFile(w_.local, a.Parent, *copy, copy->Name, false)) return e;
        if (Error e = PutFile(w_.remote, a.Parent, *copy, copy->Name, false)) return e;
        Folder& rf = *w_.remote.TryGet(a.Parent);
        rf.AddFile(Fresh(*a.File, a.File->Name));
        Folder& s = EnsureFolder(w_.synced, a.Parent);
        s.AddFile(Fresh(*a.File, a.File->Name));
        // PutFile stored copies of its own, so this record is not shared with either side.
        s.AddFile(copy);
        return {};
      }
      default:
        return errors::Errorf("the performer has no {}", model::String(a.ActionType));
    }
  }

 private:
  Error CreateFolder(Tree& t, const Path& p) {
    Folder* parent = t.TryGet(p.DirOrRoot());
    // EnsureFolder would quietly make a missing parent, so a plan that creates a child before its
    // parent has to be caught here. A folder that is already there passes unchanged.
    if (!parent) return errors::Errorf("no folder {} to create {} in", p.DirOrRoot().String(), p.String());
    if (parent->ContainsFile(p.Base())) return errors::Errorf("a file holds the name {}", p.String());
    EnsureFolder(t, p);
    return {};
  }

  // The last-synced tree learns of a folder both sides have.
  void Known(const Path& p) { EnsureFolder(w_.synced, p); }

  // A file replaced only when the last-synced tree knows its current version.
  Error PutFile(Tree& t, const Path& parent, const File& f, const std::string& name, bool replace) {
    Folder* folder = t.TryGet(parent);
    if (!folder) return errors::Errorf("no folder {} for {}", parent.String(), name);
    // Files and folders share one set of names within a parent.
    if (folder->ContainsFolder(name)) return errors::Errorf("a folder holds the name {}", parent.Join(name).String());
    if (const File* there = folder->Find(name)) {
      if (!replace) return errors::Errorf("{} exists", parent.Join(name).String());
      Folder* s = w_.synced.TryGet(parent);
      const File* known = s ? s->Find(name) : nullptr;
      // As the real performer: what the last sync recorded, or the very content that comes.
      const bool sameContent = there->Size == f.Size && there->HasChecksum() && there->Checksum() == f.Checksum();
      // Suppose the last sync recorded 5 bytes at second 60 and 7 bytes at second 90 come in. If
      // the tree still holds 5 at 60, known matches and the file is replaced; if it holds 6 at 80,
      // no test matches and it is refused. The last test ignores the time, but checksums from
      // ContentOf include the second, so it matters only for files given checksums another way.
      if (!SameData(*there, f) && !(known && SameData(*known, *there)) && !sameContent) {
        return errors::Errorf("{} holds a version the last-synced tree does not know", parent.Join(name).String());
      }
    }
    folder->AddFile(Fresh(f, name));
    return {};
  }

  // The action is copied with a file record of its own, so the last-synced tree does not share one
  // with the plan. ApplyAction picks the change by the action's type.
  void SyncFile(const Action& a) {
    Action copy = a;
    if (copy.File) copy.File = Fresh(*a.File, a.File->Name);
    Folder& s = EnsureFolder(w_.synced, a.Parent);
    (void)s.ApplyAction(copy);
  }

  Error OnlyKnown(const Tree& t, const Path& top) {
    for (const Path& p : SubtreePaths(t, top)) {
      const Folder& f = *t.TryGet(p);
      const Folder* s = w_.synced.TryGet(p);
      // An empty folder the last sync never saw may go, as no file is lost with it. Past this line
      // a missing s means there are no files to look at.
      if (!s && !f.Empty()) return errors::Errorf("{} is unknown and not empty", p.String());
      for (const FileRef& file : f.Files()) {
        const File* k = s ? s->Find(file->Name) : nullptr;
        if (!k || !SameData(*k, *file)) return errors::Errorf("{} is unknown", p.Join(file->Name).String());
      }
    }
    return {};
  }

  Error MoveFolder(Tree& t, const Path& from, const Path& to) {
    if (!t.TryGet(from)) return errors::Errorf("no folder {} to move", from.String());
    Folder* parent = t.TryGet(to.DirOrRoot());
    if (!parent) return errors::Errorf("no folder to move {} into", to.String());
    // The exception for paths equal but for case lets /Docs become /docs even where looking up the
    // target finds the source itself.
    if ((!from.CaseInsensitiveEqual(to) && t.TryGet(to)) || parent->ContainsFile(to.Base())) {
      return errors::Errorf("{} is taken", to.String());
    }
    // Moving /a to /a/b would put the folder beneath itself.
    if (from.IsParentOf(to)) return errors::Errorf("{} into itself", from.String());
    MoveSubtree(t, from, to);
    return {};
  }

  void SyncMove(const Path& from, const Path& to) {
    // Without a record at the old path there is nothing to move.
    if (!w_.synced.TryGet(from) || from == to) return;
    if (w_.synced.TryGet(to)) RemoveSubtree(w_.synced, to);
    // The new parent may be a folder the last-synced tree has not recorded yet.
    EnsureFolder(w_.synced, to.DirOrRoot());
    MoveSubtree(w_.synced, from, to);
  }

  Error MoveFile(Tree& t, const Path& from, const Path& to, bool record) {
    Folder* src = t.TryGet(from.DirOrRoot());
    const File* f = src ? src->Find(from.Base()) : nullptr;
    if (!f) return errors::Errorf("no file {} to move", from.String());
    Folder* dst = t.TryGet(to.DirOrRoot());
    if (!dst) return errors::Errorf("no folder to move {} into", to.String());
    if (dst->ContainsFolder(to.Base()) || (dst->ContainsFile(to.Base()) && !(from == to))) {
      return errors::Errorf("{} is taken", to.String());
    }
    // f points into src, so the copy comes before the removal. Removing before adding also matters
    // when both paths are the same: the other order would delete the file just added.
    FileRef moved = Fresh(*f, to.Base());
    src->RemoveFile(from.Base());
    dst->AddFile(moved);
    if (Folder* s = w_.synced.TryGet(from.DirOrRoot())) s->RemoveFile(from.Base());
    if (record) EnsureFolder(w_.synced, to.DirOrRoot()).AddFile(Fresh(*moved, to.Base()));
    return {};
  }

  World& w_;
};

// Siblings are unrelated: /docs/a.txt blocks /docs and /, but not /docs/b.txt.
bool Related(const Path& a, const Path& b) { return a.Equal(b) || a.IsParentOf(b) || b.IsParentOf(a); }

// A rename touches both ends, so its failure blocks later work at the old path and at the new one.
std::vector<Path> PathsOf(const Action& a) {
  std::vector<Path> out{a.Path()};
  if (a.IsRenameFolder() || a.IsRenameFile()) {
    out.push_back(a.Rename->From);
    out.push_back(a.Rename->To);
  }
  return out;
}

}  // namespace

PerformReport Perform(World& w, const std::vector<model::ActionSlice>& batches,
                      const std::function<bool(const Action&)>& fail) {
  PerformReport rep;
  Performer p(w);
  // Kept across batches, so a failure in the first still blocks actions in the last.
  std::vector<Path> blocked;
  for (const model::ActionSlice& batch : batches) {
    for (const Action& a : batch) {
      std::vector<Path> paths = PathsOf(a);
      bool isBlocked = false;
      for (const Path& b : blocked) {
        for (const Path& q : paths) isBlocked = isBlocked || Related(b, q);
      }
      if (isBlocked) {
        ++rep.skipped;
        continue;
      }
      Error err;
      // Asked only about actions that are not blocked; a forced failure then counts, is listed and
      // blocks just like a refusal.
      if (fail && fail(a)) {
        err = errors::New("made to fail");
      } else {
        err = p.Apply(a);
      }
      if (err) {
        ++rep.failed;
        rep.refusals.push_back(a.PrettyPrint() + ": " + err.Message());
        blocked.insert(blocked.end(), paths.begin(), paths.end());
        continue;
      }
      ++rep.done;
    }
  }
  w.local.ReloadStats();
  w.remote.ReloadStats();
  w.synced.ReloadStats();
  return rep;
}

Result<std::vector<model::ActionSlice>> PlanRound(const World& w) {
  // Planning marks and checksums records: it works on copies, as a round works on fresh trees.
  Tree s = w.synced.Copy(), l = w.local.Copy(), r = w.remote.Copy();
  auto ctx = ContentContext();
  auto ld = model::Diff(ctx, s, l);
  if (!ld) return errors::Fail(ld.error());
  auto rd = model::Diff(ctx, s, r);
  if (!rd) return errors::Fail(rd.error());
  // With no difference on either side the plan is empty, and the later steps are not run.
  if (ld->Equal() && rd->Equal()) return std::vector<model::ActionSlice>{};
  auto actions = model::GetActionsRecovered(*ld, *rd, l, r);
  if (!actions) return errors::Fail(actions.error());
  auto batches = model::Group(*actions);
  if (!batches) {
    // The grouping error is returned with the full list of actions, so a failing test shows the
    // plan that could not be ordered.
    std::string text = batches.error().Message() + " in:";
    for (const Action& a : *actions) text += "\n    " + a.PrettyPrint();
    return errors::Fail(errors::New(text));
  }
  return batches;
}

}  // namespace qorsa::modeltest

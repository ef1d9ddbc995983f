// Action generation: one-sided differences become actions on the other side, and what both
// sides changed becomes agreed records, transfers or conflicted copies.
//
// A file that vanished in one place and appeared in another with the same size, second and
// checksum is one move. Candidates are looked up by size and second in an index over the
// changed folders, which visits the same folders in the same order as walking them all.
#include <algorithm>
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

struct Kinds {
  ActionType transfer, deleteFile, renameFolder, createFolder, renameFile, deleteFolder;
};
constexpr Kinds kLocalKinds{ActionType::Upload,           ActionType::DeleteRemoteFile,   ActionType::RenameRemoteFolder,
                            ActionType::CreateRemoteFolder, ActionType::RenameRemoteFile, ActionType::DeleteRemoteFolder};
constexpr Kinds kRemoteKinds{ActionType::Download,         ActionType::DeleteLocalFile,   ActionType::RenameLocalFolder,
                             ActionType::CreateLocalFolder, ActionType::RenameLocalFile, ActionType::DeleteLocalFolder};

Action FileAction(ActionType t, const Path& parent, FileRef f) {
  Action a;
  a.ActionType = t;
  a.Parent = parent;
  a.File = std::move(f);
  return a;
}

Action FolderAction(ActionType t, const Path& parent, std::string name) {
  Action a;
  a.ActionType = t;
  a.Parent = parent;
  a.FolderName = std::move(name);
  return a;
}

Action WithNext(Action a, ActionType next) {
  a.Next = std::make_shared<const Action>(FolderAction(next, a.Parent, *a.FolderName));
  return a;
}

Action RenameAction(ActionType t, const Path& parent, FileRef f, Path from, Path to) {
  Action a = FileAction(t, parent, std::move(f));
  a.Rename = model::Rename{std::move(from), std::move(to)};
  return a;
}

bool SameContent(const File& a, const File& b) { return a.HasChecksum() && b.HasChecksum() && a.Checksum() == b.Checksum(); }

// The same content on both sides, local f and remote g. The last-synced record keeps one time
// that both sides are compared with, so a local file in another second first takes the remote
// time (Conflict names the local version it must still be); otherwise the next round would
// take the local time for a change. An upload cannot mend it: the service keeps its own time
// for content it already holds, and the round after would bring that time down.
Action BothKnown(const Path& parent, const FileRef& f, const FileRef& g) {
  Action a = FileAction(ActionType::PersistBothKnownFile, parent, g);
  if (f->Mod.Unix() != g->Mod.Unix()) a.Conflict = f;
  return a;
}

// The local record of a file that goes up, spelled as the service spells the file it replaces:
// under the NFC spelling the service would keep a second file beside it.
FileRef SpelledAsKnown(const FileRef& local, const File& known) {
  if (known.RemoteName().empty() || !local->RemoteName().empty()) return local;
  FileRef f = Copy(*local);
  f->SetRemoteName(known.RemoteName());
  return f;
}

struct Key {
  std::int64_t size, second;
  friend bool operator==(const Key&, const Key&) = default;
};
struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    return std::hash<std::int64_t>()(k.size) * 1000003u ^ std::hash<std::int64_t>()(k.second);
  }
};
Key KeyOf(const File& f) { return Key{f.Size, f.Mod.Unix()}; }

// The files of one list of every changed folder, by size and second, with removals.
class Candidates {
 public:
  Candidates(const FolderDiffSlice& folders, FileSlice FolderDiff::*list) {
    for (std::size_t i = 0; i < folders.size(); ++i) {
      for (const FileRef& f : (*folders[i]).*list) {
        auto& v = byKey_[KeyOf(*f)];
        if (v.empty() || v.back().folder != i) v.push_back(Entry{i, {}});
        v.back().files.push_back(f.get());
      }
    }
  }

  // Calls visit(folder, first remaining candidate) for each changed folder, in order, until it
  // answers true.
  template <class Visit>
  void ForEach(const File& f, Visit visit) {
    auto it = byKey_.find(KeyOf(f));
    if (it == byKey_.end()) return;
    for (Entry& e : it->second) {
      while (e.next < e.files.size() && removed_.count(e.files[e.next])) ++e.next;
      File* first = nullptr;
      for (std::size_t i = e.next; i < e.files.size(); ++i) {
        if (!removed_.count(e.files[i])) {
          first = e.files[i];
          break;
        }
      }
      if (first && visit(e.folder, first)) return;
    }
  }

  void Remove(const File* f) { removed_.insert(f); }
  bool Removed(const File* f) const { return removed_.count(f) != 0; }

 private:
  struct Entry {
    std::size_t folder;
    std::vector<File*> files;
    std::size_t next = 0;
  };
  std::unordered_map<Key, std::vector<Entry>, KeyHash> byKey_;
  std::unordered_set<const File*> removed_;
};

FileRef RefOf(const FileSlice& list, const File* f) {
  for (const FileRef& r : list) {
    if (r.get() == f) return r;
  }
  return nullptr;
}

class Generator {
 public:
  Generator(TreeDiff& d, bool local)
      : d_(d), local_(local), k_(local ? kLocalKinds : kRemoteKinds),
        deleted_(d.Changed, &FolderDiff::DeletedFiles), added_(d.Changed, &FolderDiff::AddedFiles) {}

  ActionSlice Run() {
    ActionSlice out;
    // About one action a changed entry, reserved at once: grown by doubling, the list would move
    // every action at each step and hold its old and new storage meanwhile.
    out.reserve(Estimate());
    ActionSlice renames;
    for (const RenamedFolder& r : d_.Renamed) {
      Action a;
      a.ActionType = k_.renameFolder;
      a.Parent = r.Old->Path.DirOrRoot();
      a.Rename = model::Rename{r.Old->Path, r.New->Path};
      renames.push_back(a);
      if (!r.ImperfectRename) continue;
      auto fd = r.Old->Diff(*DefaultContext(), *r.New);
      if (!fd->HasChanges()) continue;
      for (const FileRef& f : fd->AddedFiles) out.push_back(FileAction(k_.transfer, r.New->Path, f));
      for (const FileRef& f : fd->DeletedFiles) out.push_back(FileAction(k_.deleteFile, r.New->Path, f));
    }
    ActionSlice reduced = ReduceRenameFolders(renames);
    out.insert(out.end(), reduced.begin(), reduced.end());

    for (const FolderRef& p : d_.Added) AddedFolder(*p, out);
    for (std::size_t i = 0; i < d_.Changed.size(); ++i) {
      if (local_) {
        AddedFiles(i, out);
        DeletedFiles(i, out);
        ChangedFiles(i, out);
        DeletedFolders(i, out);
      } else {
        ChangedFiles(i, out);
        AddedFiles(i, out);
        DeletedFolders(i, out);
        DeletedFiles(i, out);
      }
    }
    // What was paired leaves the lists.
    for (const FolderDiffRef& c : d_.Changed) {
      std::erase_if(c->DeletedFiles, [&](const FileRef& f) { return deleted_.Removed(f.get()); });
      if (!local_) std::erase_if(c->AddedFiles, [&](const FileRef& f) { return pairedAdded_.count(f.get()) != 0; });
    }
    return out;
  }

 private:
  std::size_t Estimate() const {
    std::size_t n = d_.Renamed.size();
    for (const FolderRef& p : d_.Added) n += 1 + p->Files().size();
    for (const FolderDiffRef& c : d_.Changed) {
      n += c->AddedFiles.size() + c->DeletedFiles.size() + c->ChangedFiles.size() + c->DeletedFolders.size();
    }
    return n;
  }

  // Fills in f's checksum where this side needs it; false when it cannot be had.
  bool Checksum(const Path& folder, File& f) {
    if (!local_) return true;
    if (checked_.count(&f)) return checked_[&f];
    Error err = d_.context->Checksum(folder, f);
    if (err) log::Printf("ctx.Checksum failed for {}: {}", folder.Join(f.Name).String(), err.Message());
    return checked_[&f] = !err;
  }

  void AddedFolder(const Folder& p, ActionSlice& out) {
    const Path parent = p.Path.DirOrRoot();
    out.push_back(WithNext(FolderAction(k_.createFolder, parent, p.Path.Base()), ActionType::AddToParent));
    for (const FileRef& f : p.Files()) {
      bool upload = true;
      deleted_.ForEach(*f, [&](std::size_t di, File* cand) {
        FolderDiff& dd = *d_.Changed[di];
        if (!Checksum(p.Path, *f) || !SameContent(*f, *cand)) return false;
        deleted_.Remove(cand);
        Path from = dd.Path.Join(cand->Name), to = p.Path.Join(f->Name);
        FileRef c = RefOf(dd.DeletedFiles, cand);
        if (from.IsParentOf(to)) {
          out.push_back(FileAction(k_.deleteFile, dd.Path, c));
        } else {
          out.push_back(RenameAction(k_.renameFile, p.Path, c, from, to));
          upload = false;
        }
        return true;
      });
      if (upload) out.push_back(FileAction(k_.transfer, p.Path, f));
    }
  }

  void AddedFiles(std::size_t ii, ActionSlice& out) {
    FolderDiff& in = *d_.Changed[ii];
    for (const FileRef& r : in.AddedFiles) {
      if (added_.Removed(r.get())) continue;
      bool paired = false;
      bool transfer = true;
      if (!(local_ && r->CannotRename())) {
        deleted_.ForEach(*r, [&](std::size_t ki, File* cand) {
          FolderDiff& k = *d_.Changed[ki];
          if (!Checksum(in.Path, *r) || !SameContent(*r, *cand)) return false;
          deleted_.Remove(cand);
          Path from = k.Path.Join(cand->Name), to = in.Path.Join(r->Name);
          FileRef c = RefOf(k.DeletedFiles, cand);
          if (local_ && from.IsParentOf(to)) {
            out.push_back(FileAction(k_.deleteFile, k.Path, c));
          } else {
            // The move never clears its target first: the performer refuses to replace one.
            out.push_back(RenameAction(k_.renameFile, in.Path, c, from, to));
            transfer = false;
          }
          paired = true;
          return true;
        });
      }
      if (paired && !local_) pairedAdded_.insert(r.get());
      if (transfer) out.push_back(FileAction(k_.transfer, in.Path, r));
      // Transferred or moved, it is no move target for the deleted-files pass any more.
      added_.Remove(r.get());
    }
  }

  void DeletedFiles(std::size_t ii, ActionSlice& out) {
    FolderDiff& in = *d_.Changed[ii];
    for (const FileRef& r : in.DeletedFiles) {
      if (deleted_.Removed(r.get())) continue;
      bool paired = false;
      added_.ForEach(*r, [&](std::size_t ni, File* cand) {
        if (local_ && cand->CannotRename()) return false;
        FolderDiff& n = *d_.Changed[ni];
        if (!Checksum(n.Path, *cand) || !SameContent(*r, *cand)) return false;
        Path from = in.Path.Join(r->Name), to = n.Path.Join(cand->Name);
        if (from.IsParentOf(to)) return false;
        added_.Remove(cand);
        if (!local_) pairedAdded_.insert(cand);
        out.push_back(RenameAction(k_.renameFile, in.Path, RefOf(n.AddedFiles, cand), from, to));
        paired = true;
        return true;
      });
      if (paired) {
        deleted_.Remove(r.get());
      } else {
        out.push_back(FileAction(k_.deleteFile, in.Path, r));
      }
    }
  }

  void ChangedFiles(std::size_t ii, ActionSlice& out) {
    FolderDiff& in = *d_.Changed[ii];
    for (const FileDiff& c : in.ChangedFiles) {
      out.push_back(FileAction(k_.transfer, in.Path, local_ ? SpelledAsKnown(c.Right, *c.Left) : c.Right));
    }
  }

  void DeletedFolders(std::size_t ii, ActionSlice& out) {
    FolderDiff& in = *d_.Changed[ii];
    for (const std::string& n : in.DeletedFolders) out.push_back(FolderAction(k_.deleteFolder, in.Path, n));
  }

  TreeDiff& d_;
  bool local_;
  Kinds k_;
  Candidates deleted_;
  Candidates added_;
  std::unordered_set<const File*> pairedAdded_;
  std::unordered_map<const File*, bool> checked_;
};

ActionSlice Generate(TreeDiff& d, bool local) {
  if (!d.context) d.context = DefaultContext();
  d.Sort();
  return Generator(d, local).Run();
}

// Copies of both sides' files, so that a conflicted-copy name is free on either side.
FileSlice Siblings(const Folder& a, const Folder& b) {
  FileSlice all = a.Files();
  all.insert(all.end(), b.Files().begin(), b.Files().end());
  return all;
}

Action ConflictAction(const Context& ctx, const Path& parent, FileRef local, const File& remote, const FileSlice& siblings) {
  Action a = FileAction(ActionType::Conflict, parent, std::move(local));
  a.Conflict = AddConflictPath(ctx, remote, siblings);
  return a;
}

}  // namespace

ActionSlice LocalActions(TreeDiff& d, const Tree&) { return Generate(d, true); }

ActionSlice RemoteActions(TreeDiff& d, const Tree&) { return Generate(d, false); }

Result<ActionSlice> ConflictActions(const TreeDiff& d, const Tree& localTree, const Tree& remoteTree) {
  return internal::Recover([&]() -> Result<ActionSlice> {
    const Context& ctx = d.context ? *d.context : *DefaultContext();
    auto checksum = [&](const Path& folder, File& f) {
      Error err = ctx.Checksum(folder, f);
      if (err) log::Printf("ctx.Checksum failed for {}: {}", folder.Join(f.Name).String(), err.Message());
      return !err;
    };
    ActionSlice out;
    for (const RenamedFolder& r : d.Renamed) {
      Action a;
      a.ActionType = ActionType::BothRenamedFolder;
      a.Rename = model::Rename{r.Old->Path, r.New->Path};
      out.push_back(a);
    }
    for (const FolderRef& p : d.Added) {
      out.push_back(WithNext(FolderAction(ActionType::PersistBothKnownFolder, p->Path.DirOrRoot(), p->Path.Base()),
                             ActionType::AddToParent));
      std::unordered_set<std::string> handled;
      FileSlice files = p->Files();
      Folder& remote = MustGet(remoteTree, p->Path);
      for (const FileRef& f : files) {
        handled.insert(f->Name);
        FileRef g = remote.Get(f->Name);
        if (!g) {
          out.push_back(FileAction(ActionType::Upload, p->Path, f));
        } else if (checksum(p->Path, *f) && SameContent(*f, *g)) {
          out.push_back(BothKnown(p->Path, f, g));
        } else {
          out.push_back(ConflictAction(ctx, p->Path, f, *g, Siblings(*p, remote)));
        }
      }
      FileSlice remoteFiles = remote.Files();
      for (const FileRef& g : remoteFiles) {
        if (!handled.count(g->Name)) out.push_back(FileAction(ActionType::Download, p->Path, g));
      }
    }
    for (const FolderRef& p : d.Deleted) {
      out.push_back(WithNext(FolderAction(ActionType::PersistBothDeletedKnownFolder, p->Path.DirOrRoot(), p->Path.Base()),
                             ActionType::RemoveFromParent));
    }
    for (const FolderDiffRef& c : d.Changed) {
      Folder& l = MustGet(localTree, c->Path);
      Folder& r = MustGet(remoteTree, c->Path);
      for (const FileRef& entry : c->AddedFiles) {
        FileRef f = l.Get(entry->Name), g = r.Get(entry->Name);
        if (!f || !g) Stop("INCONSISTENT TREE");
        if (!checksum(c->Path, *f) || !SameContent(*f, *g)) {
          out.push_back(ConflictAction(ctx, c->Path, f, *g, Siblings(l, r)));
        } else if (f->Mod.Unix() < g->Mod.Unix()) {
          // The newer remote time comes down with the file.
          out.push_back(FileAction(ActionType::Download, c->Path, g));
        } else {
          out.push_back(BothKnown(c->Path, f, g));
        }
      }
      for (const std::string& n : c->AddedFolders) {
        out.push_back(WithNext(FolderAction(ActionType::PersistBothKnownFolder, c->Path, n), ActionType::AddToParent));
      }
      for (const std::string& n : c->DeletedFolders) {
        out.push_back(FolderAction(ActionType::PersistBothDeletedKnownFolder, c->Path, n));
      }
      for (const FileRef& f : c->DeletedFiles) out.push_back(FileAction(ActionType::BothDeletedFile, c->Path, f));
    }
    return out;
  });
}

}  // namespace qorsa::model

// Actions made outside the regular round: a refused move on the service done the long way,
// and a listed remote subtree brought down.
#include "sync/model/reconcile.h"

namespace qorsa::model {

// A file move yields two actions, an upload at the new place and a delete at the old, or none when
// the tree has no such file. A folder move yields the folder creations, then the uploads, then one
// delete of the old folder, so the old copy goes last.
ActionSlice TransformMoveToUploadAndDelete(Tree& tree, const Action& move) {
  const Path& from = move.Rename->From;
  const Path& to = move.Rename->To;
  ActionSlice out;
  if (move.ActionType == ActionType::RenameLocalFile || move.ActionType == ActionType::RenameRemoteFile) {
    FileRef f = tree.GetFile(from);
    // Without the record there is nothing known to upload or to delete.
    if (!f) return out;
    // Copied before the rename below, which edits the tree's own record; the delete still needs
    // the old name.
    FileRef old = Copy(*f);
    f->Name = to.Base();
    Action up;
    up.ActionType = ActionType::Upload;
    up.Parent = to.DirOrRoot();
    up.File = f;
    out.push_back(up);
    Action del;
    del.ActionType = ActionType::DeleteRemoteFile;
    del.Parent = from.DirOrRoot();
    del.File = old;
    out.push_back(del);
    return out;
  }
  Tree sub = tree.SubTree(from);
  // Keys are relative to from: for a move of /a to /c/d, "/" becomes folder d under /c, and /b
  // becomes b under /c/d.
  for (const Path& rel : sub.FolderNames()) {
    Action c;
    c.ActionType = ActionType::CreateRemoteFolder;
    if (rel.Equal(relativepath::Root())) {
      c.Parent = to.DirOrRoot();
      c.FolderName = to.Base();
    } else {
      c.Parent = to.JoinRel(rel.DirOrRoot());
      c.FolderName = rel.Base();
    }
    out.push_back(c);
  }
  for (const Path& rel : sub.FolderNames()) {
    for (const FileRef& f : sub.Folders().at(rel)->Files()) {
      Action up;
      up.ActionType = ActionType::Upload;
      up.Parent = to.JoinRel(rel);
      up.File = f;
      out.push_back(up);
    }
  }
  Action del;
  del.ActionType = ActionType::DeleteRemoteFolder;
  del.Parent = from.DirOrRoot();
  del.FolderName = from.Base();
  out.push_back(del);
  return out;
}

ActionSlice ActionsFromRestoreData(const std::map<Path, FolderRef>& folders) {
  ActionSlice out;
  for (const auto& [path, folder] : folders) {
    Action c;
    c.ActionType = ActionType::CreateLocalFolder;
    c.Parent = path.DirOrRoot();
    c.FolderName = path.Base();
    // Copied from c while c.Next is still unset, so the chain ends after this second step.
    Action next = c;
    next.ActionType = ActionType::AddToParent;
    c.Next = std::make_shared<const Action>(next);
    out.push_back(c);
    for (const FileRef& f : folder->Files()) {
      // A new record, so that later changes to the download leave the source folder's file alone.
      FileRef copy = NewFile(f->Name, f->Mod, f->Size);
      copy->Name = f->Name;
      copy->SetChecksum(f->Checksum());
      copy->SetCre(f->Cre());
      Action d;
      d.ActionType = ActionType::Download;
      d.Parent = path;
      d.File = copy;
      out.push_back(d);
    }
  }
  return out;
}

}  // namespace qorsa::model

/*
 * Turns the path strings of the extension's requests into local paths and decides a status, a menu
 * or a remote path from the sync side, the backup side, the file system and the user's switches.
 * The request handlers parse, trace and check the switches, then leave the decision to PathStatus,
 * ContextMenu or RemotePathFromRoot, which tests can call directly. A menu answer carries the root
 * it was built for, and a command request names a root of the same kind for the remote path.
 * Watches run the other way: watches_ asks TreeFor which tree to follow and passes each change to
 * the callback of StartObservingPath, which finds the status through StoppedStatus.
 */
#include "exe/qorsad/daemon/filebrowser/filebrowser.h"

#include "pkg/log/log.h"

namespace qorsa::filebrowser {

namespace {

using api::ContextMenuRoot;

// Work in progress counts as online, so a file still being uploaded is offered for sharing; an
// excluded or failed one is not.
bool SharedOnline(api::NodeStatus s) { return s == api::NodeUpdated || s == api::NodeWorking; }

// Appends to what is there, so the caller's order is the menu's order: in a backup the include or
// exclude command follows these two.
void AddShareCommands(std::vector<api::ContextMenuCommand>& out, bool folder) {
  if (folder) {
    out.insert(out.end(), {api::ShareFolder, api::ViewFolderOnline});
  } else {
    out.insert(out.end(), {api::ShareFile, api::ViewFileOnline});
  }
}

// The commands whose front-end action needs the remote path.
bool NeedsRemotePath(api::ContextMenuCommand c) {
  // A command missing from this list is forwarded with an empty remote path and no error, as
  // AddToBackup is.
  return c == api::ViewFolderOnline || c == api::ShareFolder || c == api::ShareFile || c == api::ViewFileOnline;
}

}  // namespace

// d_ is declared before watches_ and so is built first. The initializer of watches_ reads d_,
// because the parameter d has been moved from by then; swapping the two members would make it read
// an unbuilt d_.
FileBrowser::FileBrowser(Deps d)
    : d_(std::move(d)),
      watches_(WatchesDeps{d_.Env, *this, d_.QueueLimit}) {}

// Asks for the current tracer at each call, so a changed debug setting counts from the next call
// on. The result is not null: without a choice, one shared discarding tracer is made on first use
// and reused.
std::shared_ptr<trace::Tracer> FileBrowser::tracer() {
  if (auto t = d_.Trace.Current()) return t;
  static const std::shared_ptr<trace::Tracer> none = trace::NewDiscardTracer();
  return none;
}

// A watch of a folder in the sync folder follows the sync root's tree; one in a backup that is
// not being deleted or moved follows that backup's tree.
std::optional<RootTree> FileBrowser::TreeFor(const LPath& path) {
  // Both a failed answer and a null tree pass the question on to the backups.
  if (auto tree = d_.Sync.WorkingTree(); tree && *tree) {
    const LPath& root = (*tree)->Root();
    // IsParentOf leaves out the root itself, so a watch of the sync root gets no tree here.
    if (root.IsParentOf(path)) return RootTree{root, *tree};
  }
  // A busy backup, or one whose root is not in place, gives no tree even though it covers the
  // path.
  if (auto b = d_.Backup->Covering(path); b && !b->Busy && b->Tree) return RootTree{b->Root, b->Tree};
  return std::nullopt;
}

void FileBrowser::AddBackupRootToWatchers(const LPath& root, std::shared_ptr<workingtree::WorkingTree> tree) {
  watches_.AddRoot(root, std::move(tree));
}

Result<std::optional<api::NodeStatus>> FileBrowser::StoppedStatus(const LPath& path) {
  auto info = d_.Env.Lstat(path);
  // Only a path known to be missing ends here, with no status at all. Any other Lstat failure is
  // kept in info and matters only in the backup branch, where the ignore rules need the file
  // information.
  if (!info && errors::Is(info.error(), errors::ErrNotExist())) return std::optional<api::NodeStatus>();
  if (auto root = d_.Sync.SyncRoot(); root && root->IsParentOf(path)) return std::optional(api::NodeUpdated);
  if (auto b = d_.Backup->Covering(path)) {
    if (!info) return errors::Fail(info.error());
    // The ignore rules come before the errors, so an excluded path that also holds an error is
    // reported as excluded.
    if (d_.Backup->Ignored(path, b->Root, *info)) return std::optional(api::NodeExcluded);
    if (d_.Backup->HasError(path)) return std::optional(api::NodeError);
    return std::optional(api::NodeUpdated);
  }
  // Unlike the empty result for a missing path, this is a real status and is sent to the watching
  // client.
  return std::optional(api::NoNodeStatus);
}

Result<api::NodeStatus> FileBrowser::PathStatus(const LPath& path, bool isFolder) {
  // A failed sync query, for instance when sync is not set up, is treated like one without a
  // status: the backups decide and the sync error is dropped.
  if (auto s = d_.Sync.QueryPathSyncStatus(path, isFolder); s && *s != api::NoNodeStatus) return *s;
  auto b = d_.Backup->QueryPathBackupStatus(path, isFolder);
  if (!b) return errors::Fail(b.error());
  // A pause hides the backup status only. A sync status has already been returned above, and a
  // failed backup query stays an error even while paused.
  if (b->Paused || d_.Settings.Paused()) return api::NoNodeStatus;
  return b->Status;
}

Result<Menu> FileBrowser::ContextMenu(const LPath& path, bool isFolder) {
  Menu m;
  // A path in the sync folder with any other status falls through. A new file that sync does not
  // know yet is then normally outside the backups too, and gets the archive upload command.
  if (auto s = d_.Sync.QueryPathSyncStatus(path, isFolder); s && SharedOnline(*s)) {
    m.Root.set_roottype(ContextMenuRoot::Sync);
    AddShareCommands(m.Commands, isFolder);
    return m;
  }
  auto b = d_.Backup->QueryPathBackupStatus(path, isFolder);
  if (!b) return errors::Fail(b.error());
  // The root of a backup gets folder commands whatever isFolder says.
  if (b->IsRoot) {
    m.Root.set_roottype(ContextMenuRoot::Backup);
    m.Root.set_backuppath(b->Root.String());
    m.Commands = {api::RemoveFromBackup, api::ShareFolder, api::ViewFolderOnline};
    return m;
  }
  // A failed Lstat is not an error here. It leaves out the commands that depend on the file
  // information: in a backup the include or exclude command, elsewhere the whole list.
  auto info = d_.Env.Lstat(path);
  if (!b->NotInBackup) {
    m.Root.set_roottype(ContextMenuRoot::Backup);
    m.Root.set_backuppath(b->Root.String());
    if (SharedOnline(b->Status)) AddShareCommands(m.Commands, isFolder);
    if (info) {
      // The choice between include and exclude follows the ignore rules, not the status, so a
      // folder in error can still be excluded.
      const bool ignored = d_.Backup->Ignored(path, b->Root, *info);
      if (isFolder) {
        m.Commands.push_back(ignored ? api::IncludeFolder : api::ExcludeFolder);
      } else {
        m.Commands.push_back(ignored ? api::IncludeFile : api::ExcludeFile);
      }
    }
    return m;
  }
  m.Root.set_roottype(ContextMenuRoot::None);
  if (info) {
    // Outside the backups the file information decides, not the caller's isFolder.
    if (info->IsDir()) {
      m.Commands = {api::AddToBackup, api::UploadFoldersToArchive};
    } else {
      m.Commands = {api::UploadFilesToArchive};
    }
  }
  return m;
}

Result<remotepath::RPath> FileBrowser::RemotePathFromRoot(const LPath& path, const ContextMenuRoot& root) {
  switch (root.roottype()) {
    case ContextMenuRoot::Backup:
      return d_.Backup->RemotePathFromRoot(path, root);
    case ContextMenuRoot::Sync: {
      auto syncRoot = d_.Sync.SyncRoot();
      if (!syncRoot) return errors::Fail(syncRoot.error());
      // With the sync root at /sync, the path /sync/docs gives the relative path docs, which is
      // joined to the remote sync module. A path outside the sync root fails here.
      auto rel = path.RelativeTo(*syncRoot);
      if (!rel) return errors::Fail(rel.error());
      return remotepath::NewFromModulePath(remotepath::Sync).JoinRel(*rel);
    }
    default:
      return errors::Fail(errors::Errorf("unknown root for path {}", path.String()));
  }
}

Error FileBrowser::StartObservingPath(const concurrent::Context& ctx, const api::StartObservingPathRequest& r,
                                      const localapi::Sender<api::ObservePathResponse>& send) {
  tracer()->Printf("StartObservingPath {}", r.path());
  auto folder = localpath::NewFromPublicString(r.path());
  if (!folder) return folder.error();
  // The callback captures by reference, send included, so Watch must be finished with it before it
  // returns.
  return watches_.Watch(ctx, *folder, [&](const Change& c) -> Error {
    std::optional<api::NodeStatus> status = api::NodeWorking;
    if (!c.Working) {
      auto stopped = StoppedStatus(c.Path);
      if (!stopped) return stopped.error();
      status = *stopped;
    }
    // A path that has gone is skipped without an error, so the watch goes on.
    if (!status) return {};
    tracer()->Printf("StartObservingPath.update: {} => {}", c.Path.String(), api::NodeStatus_Name(*status));
    api::ObservePathResponse m;
    m.set_path(c.Path.String());
    m.set_status(*status);
    return send(m);
  });
}

Result<api::StopObservingPathResponse> FileBrowser::StopObservingPath(const api::StopObservingPathRequest& r) {
  tracer()->Printf("StopObservingPath {}", r.path());
  auto folder = localpath::NewFromPublicString(r.path());
  if (!folder) return errors::Fail(folder.error());
  if (Error err = watches_.Stop(*folder)) return errors::Fail(err);
  return api::StopObservingPathResponse();
}

Result<api::IsBlackListedBackupPathResponse> FileBrowser::IsBlackListedBackupPath(
    const api::IsBlackListedBackupPathRequest& r) {
  tracer()->Printf("IsBlackListedBackupPath {}", r.path());
  auto path = localpath::NewFromPublicString(r.path());
  if (!path) return errors::Fail(path.error());
  api::IsBlackListedBackupPathResponse out;
  out.set_blacklisted(false);
  return out;
}

Result<api::QueryContextMenuResponse> FileBrowser::QueryContextMenu(const api::QueryContextMenuRequest& r) {
  auto t = tracer();
  t->Printf("QueryContextMenu: Received request for path: {}, isdir: {}", r.path(), r.isdir());
  // Read once, so the menu switch and the language come from the same settings. Without settings
  // the menu stays on and the language is "en".
  const std::optional<UserSwitches> switches = d_.Settings.Switches();
  if (switches && switches->ContextMenuOff) {
    t->Printf("QueryContextMenu: Context menu disabled in settings, returning empty response");
    return api::QueryContextMenuResponse();
  }
  auto path = localpath::NewFromPublicString(r.path());
  if (!path) {
    log::Printf("QueryContextMenu: Failed to parse path {}: {}", r.path(), path.error().Message());
    return errors::Fail(path.error());
  }
  auto menu = ContextMenu(*path, r.isdir());
  if (!menu) {
    log::Printf("QueryContextMenu: Failed to get menu items for path {}: {}", path->String(), menu.error().Message());
    return errors::Fail(menu.error());
  }
  t->Printf("QueryContextMenu: Got {} commands for path {}", menu->Commands.size(), path->String());
  menu->Root.set_language(switches ? switches->Language : "en");
  t->Printf("QueryContextMenu: Using language: {}", menu->Root.language());
  t->Printf("QueryContextMenu: Returning response with {} commands", menu->Commands.size());
  api::QueryContextMenuResponse out;
  *out.mutable_root() = std::move(menu->Root);
  for (api::ContextMenuCommand c : menu->Commands) out.add_commands(c);
  return out;
}

Error FileBrowser::ContextMenuCommand(const api::ContextMenuCommandRequest& r,
                                      const std::function<void(const api::AwaitCommandResponse&)>& forward) {
  log::Printf("Received command: {} on path: {}", api::ContextMenuCommand_Name(r.command()), r.path());
  auto path = localpath::NewFromPublicString(r.path());
  if (!path) return path.error();
  // A remote path that cannot be found does not hold the command back: it is forwarded with an
  // empty remote path, and the error is returned afterwards.
  Error kept;
  std::string remote;
  if (NeedsRemotePath(r.command())) {
    if (auto p = RemotePathFromRoot(*path, r.root())) {
      remote = p->String();
    } else {
      log::Printf("ContextMenuCommand: Failed to get remote path for {}: {}", path->String(), p.error().Message());
      kept = p.error();
    }
  }
  api::AwaitCommandResponse c;
  // The path goes out as the client wrote it, not in its parsed form, so a trailing slash is kept.
  c.set_path(r.path());
  c.set_command(r.command());
  c.set_remotepath(remote);
  forward(c);
  return kept;
}

Result<api::QueryPathStatusResponse> FileBrowser::QueryPathStatus(const api::QueryPathStatusRequest& r) {
  auto t = tracer();
  t->Printf("Received path status query for path: {}", r.path());
  api::QueryPathStatusResponse out;
  // Checked before the path is parsed or looked up, so with the icons off even a missing path gets
  // NoNodeStatus instead of an error.
  if (auto s = d_.Settings.Switches(); s && s->OverlayIconsOff) {
    t->Printf("QueryPathStatus: Overlay icons disabled in settings, returning NoNodeStatus");
    out.set_status(api::NoNodeStatus);
    return out;
  }
  auto path = localpath::NewFromPublicString(r.path());
  if (!path) {
    t->Printf("QueryPathStatus: Failed to parse path: {}", path.error().Message());
    return errors::Fail(path.error());
  }
  // The request has no folder flag, so the file system supplies it; a path that cannot be read
  // fails the call.
  auto info = d_.Env.Stat(*path);
  if (!info) {
    t->Printf("QueryPathStatus: Failed to get file info: {}", info.error().Message());
    return errors::Fail(info.error());
  }
  auto status = PathStatus(*path, info->IsDir());
  if (!status) {
    t->Printf("QueryPathStatus: Failed to get file status: {}", status.error().Message());
    return errors::Fail(status.error());
  }
  t->Printf("QueryPathStatus: Returning response with status: {} {}", path->String(), api::NodeStatus_Name(*status));
  out.set_status(*status);
  return out;
}

}  // namespace qorsa::filebrowser

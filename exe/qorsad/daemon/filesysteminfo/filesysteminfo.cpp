/*
 * Gathers what the system reports of a path's file system, to be compared or judged later.
 * GetFilesystem takes the snapshot; HasChanged takes a second one and sets it against the first,
 * while IsValidFileSystem decides from the stored values without asking the system again.
 */
#include "exe/qorsad/daemon/filesysteminfo/filesysteminfo.h"

#include <fmt/core.h>

#include "pkg/log/log.h"

namespace qorsa::filesysteminfo {

std::string FilesystemOS::String() const {
  return fmt::format("type: {}\nfrom: {}\nto  : {}", typeName, mountedFrom, mountedOn);
}

Result<Filesystem> GetFilesystem(fsenv::Env& env, const localpath::LPath& path) {
  auto space = env.StatFs(path);
  if (!space) return errors::Fail(space.error());
  // Lstat looks at the path itself, so a link is seen as a link; Dir uses Stat, which follows it.
  auto own = env.Lstat(path);
  if (!own) return errors::Fail(own.error());
  Filesystem fs;
  fs.Root = path;
  fs.FilesystemID = space->fsid;
  fs.peros = std::make_shared<FilesystemOS>();
  fs.peros->islink = own->IsSymlink();
  // The mount table's entry for where the path leads; a path that cannot be resolved (it
  // vanished in between) keeps the type and mount empty.
  if (auto m = env.Mount(path)) {
    fs.peros->typeName = m->type;
    fs.peros->mountedFrom = m->source;
    fs.peros->mountedOn = m->point;
  }
  return fs;
}

bool Filesystem::Dir(fsenv::Env& env) const {
  auto st = env.Stat(Root);
  return st && st->IsDir();
}

bool Filesystem::HasChanged(fsenv::Env& env, const localpath::LPath& path) const {
  auto now = GetFilesystem(env, path);
  if (!now) {
    log::Printf("warning: unable to get filesysteminformation for path:{} error:{}", path.String(),
                now.error().Message());
    return true;
  }
  // Only the identifier is compared; a different type or mount point under the same identifier is
  // no change.
  return now->FilesystemID != FilesystemID;
}

Error Filesystem::IsValidFileSystem() const {
  if (FilesystemID.empty()) return errors::New("Invalid filesystemid []");
  std::string t = FilesystemType();
  for (const char* bad : {"proc", "devfs", "sysfs", "tmpfs", "cgroupfs"}) {
    // The name has to match in full: tmpfs is refused, ext4 passes.
    if (t == bad) return errors::Errorf("Unsupported filesystemtype: {}", t);
  }
  return Error();
}

std::string String(const Filesystem* fs) {
  if (fs == nullptr) return "<nil>";
  return fmt::format("  path  : {}\n{}", fs->Root.String(), fs->peros ? fs->peros->String() : "<nil>");
}

}  // namespace qorsa::filesysteminfo

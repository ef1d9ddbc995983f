#include "exe/qorsad/daemon/filesysteminfo/filesysteminfo.h"

#include <mntent.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "pkg/log/log.h"

namespace qorsa::filesysteminfo {

namespace {

// True when dir is path itself or one of its ancestors, component-wise.
bool Covers(const std::string& dir, const std::string& path) {
  if (dir == "/") return true;
  if (path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

// The mount table's entry with the longest mount point that covers path. The table is read
// with the C library's own reader.
void FillMount(const std::string& path, FilesystemOS& os) {
  FILE* f = setmntent("/proc/self/mounts", "r");
  if (f == nullptr) return;
  size_t best = 0;
  mntent entry;
  char buf[4096];
  while (getmntent_r(f, &entry, buf, sizeof buf) != nullptr) {
    std::string dir = entry.mnt_dir;
    if (!Covers(dir, path) || dir.size() < best) continue;
    best = dir.size();
    os.typeName = entry.mnt_type;
    os.mountedFrom = entry.mnt_fsname;
    os.mountedOn = dir;
  }
  endmntent(f);
}

}  // namespace

std::string FilesystemOS::String() const {
  return fmt::format("type: {}\nfrom: {}\nto  : {}", typeName, mountedFrom, mountedOn);
}

Result<Filesystem> GetFilesystem(const localpath::LPath& path) {
  struct statfs sfs {};
  if (statfs(path.String().c_str(), &sfs) != 0) return errors::Fail(errors::PathError("statfs", path.String(), errno));
  struct stat st {};
  if (lstat(path.String().c_str(), &st) != 0) return errors::Fail(errors::PathError("lstat", path.String(), errno));
  Filesystem fs;
  fs.Root = path;
  int words[2];
  static_assert(sizeof(words) == sizeof(sfs.f_fsid));
  std::memcpy(words, &sfs.f_fsid, sizeof(words));
  fs.FilesystemID = fmt::format("{}.{}", words[0], words[1]);
  fs.peros = std::make_shared<FilesystemOS>();
  fs.peros->islink = S_ISLNK(st.st_mode);
  char real[PATH_MAX];
  std::string resolved = realpath(path.String().c_str(), real) != nullptr ? std::string(real) : path.String();
  FillMount(resolved, *fs.peros);
  return fs;
}

bool Filesystem::Dir() const {
  struct stat st {};
  if (stat(Root.String().c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

bool Filesystem::HasChanged(const localpath::LPath& path) const {
  auto now = GetFilesystem(path);
  if (!now) {
    log::Printf("warning: unable to get filesysteminformation for path:{} error:{}", path.String(),
                now.error().Message());
    return true;
  }
  return now->FilesystemID != FilesystemID;
}

Error Filesystem::IsValidFileSystem() const {
  if (FilesystemID.empty()) return errors::New("Invalid filesystemid []");
  std::string t = FilesystemType();
  for (const char* bad : {"proc", "devfs", "sysfs", "tmpfs", "cgroupfs"}) {
    if (t == bad) return errors::Errorf("Unsupported filesystemtype: {}", t);
  }
  return Error();
}

std::string String(const Filesystem* fs) {
  if (fs == nullptr) return "<nil>";
  return fmt::format("  path  : {}\n{}", fs->Root.String(), fs->peros ? fs->peros->String() : "<nil>");
}

}  // namespace qorsa::filesysteminfo

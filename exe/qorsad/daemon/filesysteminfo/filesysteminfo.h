// The file system a local path lies on: its identifier, type name and mount, and whether the
// path itself is a symbolic link.
#pragma once

#include <memory>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::filesysteminfo {

// The platform part: what the system reports of the file system and of the path itself.
struct FilesystemOS {
  std::string typeName;
  std::string mountedFrom;
  std::string mountedOn;
  bool islink = false;
  std::string String() const;
};

struct Filesystem {
  localpath::LPath Root;
  std::string FilesystemID;  // the two words of the system's identifier, "%d.%d"
  std::shared_ptr<FilesystemOS> peros;

  // True when the root, following links, is a folder.
  bool Dir(fsenv::Env& env) const;
  bool IsLink() const { return peros && peros->islink; }
  std::string FilesystemType() const { return peros ? peros->typeName : std::string(); }
  // True when the file system at path differs from this one or cannot be read.
  bool HasChanged(fsenv::Env& env, const localpath::LPath& path) const;
  Error IsValidFileSystem() const;
};

// What env tells of the file system holding path (statfs, its mount) and of path itself.
Result<Filesystem> GetFilesystem(fsenv::Env& env, const localpath::LPath& path);
// "<nil>" for none.
std::string String(const Filesystem* fs);

}  // namespace qorsa::filesysteminfo

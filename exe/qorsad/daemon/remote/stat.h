// Whether a local folder may become a backup root.
#pragma once

#include <optional>
#include <string>

#include "exe/qorsad/daemon/filesysteminfo/filesysteminfo.h"
#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::remote {

struct StatResult {
  bool Exists = false;
  std::string Description;
  std::optional<filesysteminfo::Filesystem> fs;
};

// No check of this platform produces it; callers still test for it.
const Error& ErrMountableFilesystem();

// ignoreWarning or desktop overrides the mountable-file-system warning.
std::pair<StatResult, Error> Stat(fsenv::Env& env, const localpath::LPath& path, bool ignoreWarning, bool desktop);
Error shouldRejectPathAdd(const std::string& path);
Error checkIfRootError(const std::string& path);

}  // namespace qorsa::remote

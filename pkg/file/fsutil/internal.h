// Helpers shared by the files of this package.
#pragma once

#include <string>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/files/files.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::fsutil::internal {

// files::Walk over env.
Error Walk(fsenv::Env& env, const localpath::LPath& root, const files::WalkFunc& visit);

}  // namespace qorsa::fsutil::internal

// Helpers shared by the files of this package.
#pragma once

#include <string>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/files/files.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::fsutil::internal {

// Visits root and everything below it depth first, each folder's entries in lexical order,
// through env. The entry is null only when root itself cannot be examined. Symbolic links are
// reported, not followed. A visitor error other than files::SkipDir/SkipAll ends the walk with
// that error.
Error Walk(fsenv::Env& env, const localpath::LPath& root, const files::WalkFunc& visit);

}  // namespace qorsa::fsutil::internal

// Helpers shared by the files of this package.
#pragma once

#include <sys/types.h>

#include <string>

#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::fsutil::internal {

Result<std::string> ReadFile(const localpath::LPath& path);
// mkdir -p; an existing folder is no error.
Error MkdirAll(const localpath::LPath& path, mode_t mode);

}  // namespace qorsa::fsutil::internal

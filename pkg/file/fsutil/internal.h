// Helpers shared by the files of this package.
#pragma once

#include <sys/types.h>

#include <string>

#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::fsutil::internal {

// MD5 of a file, streamed.
Result<std::string> ChecksumFileWithError(const localpath::LPath& path);
// MD5 of a file, or the read error's text (which never equals a checksum).
std::string ChecksumFile(const localpath::LPath& path);
Result<std::string> ReadFile(const localpath::LPath& path);
// mkdir -p; an existing folder is no error.
Error MkdirAll(const localpath::LPath& path, mode_t mode);

}  // namespace qorsa::fsutil::internal

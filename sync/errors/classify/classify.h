// The non-blocking error of a failed upload or download, its code chosen from the cause. Apart
// from sync/errors because it reads the service's errors, which the command-line client does
// not link.
#pragma once

#include <string>

#include "pkg/errors/errors.h"
#include "sync/errors/errors.h"

namespace qorsa::classify {

using syncerrors::NonBlockingErrorRef;
using syncerrors::Path;

// Insufficient capacity of the account, a permission failure, a storage hardware failure, the
// system's invalid-function error, else code 0 with the error's text.
NonBlockingErrorRef NewUploadError(const Path& path, const Error& err);
// A permission failure, a storage hardware failure, a refused unwanted program, no local space,
// a file the service does not have, else code 0; the checksum is kept.
NonBlockingErrorRef NewDownloadError(const Path& path, std::string checksum, const Error& err);

}  // namespace qorsa::classify

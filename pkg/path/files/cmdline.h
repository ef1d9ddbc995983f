// Paths as a command line or the environment give them.
#pragma once

#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::files {

// A path as given on a command line: made absolute against the working directory and cleaned,
// nothing else changed (no "~", no normal form). Fails only when the working directory cannot be
// determined.
Result<localpath::LPath> FromCommandLine(std::string_view text);

}  // namespace qorsa::files

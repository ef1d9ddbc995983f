// What the share command and the archive upload print for a shared file.
#pragma once

#include <string>

#include "exe/qorsa-cli/cmd/command.h"

namespace qorsa::cmd {

// Shares the file at path and prints its link, or copies it to the clipboard with --clipboard.
Error ShareFile(Run& r, const std::string& path);

}  // namespace qorsa::cmd

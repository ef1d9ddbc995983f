// The command tree of qorsa-cli and the one layer that runs it: global flags, the start-up hook
// that connects to and greets the daemon, the one report of the action's error, the
// "Error: ..." reports with usage, help, hidden commands and exit codes.
#pragma once

#include <string>
#include <vector>

#include "exe/qorsa-cli/cmd/environment.h"

namespace qorsa::cmd {

// Runs one command line (without the program name) and gives the exit code.
int Execute(const std::vector<std::string>& args, const Environment& env);

// The text every command but logout fails with while the session is revoked.
extern const char* const kRevokedSession;

}  // namespace qorsa::cmd

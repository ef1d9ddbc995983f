// What NewDaemon puts in place of the services its caller left out.
#pragma once

#include "exe/qorsad/daemon/config/runtimeconfig.h"
#include "exe/qorsad/daemon/services.h"

namespace qorsa::daemon {

// Fills every service that the caller left out with its stand-in, and the modules of m that stand
// on the services alone (the gate, the areas, the ready events); the settings are loaded from the
// data directory (the defaults when none are usable). The runtime of s must be set.
void FillStandIns(Services& s, Modules& m, const config::RunTimeConfig& startup);

}  // namespace qorsa::daemon

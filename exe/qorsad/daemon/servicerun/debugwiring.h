// The support and test operations' ports: the service client's delete, move, copy and debug
// announcements, the busy paths, and the diagnostics share of the system configuration.
#pragma once

#include <memory>

#include "exe/qorsad/daemon/services.h"
#include "pkg/network/qftp/qorsaapi.h"

namespace qorsa::servicerun {

// After the local services are open (the busy-path registry is among them).
void WireDebug(daemon::Services& s, std::shared_ptr<qftp::QorsaApi> api);

}  // namespace qorsa::servicerun

// The missing-file manager as the service run builds it: the cloud client's chores and the
// uploader's re-upload as its remote, and the local-file index, the backup database and the
// daemon's sync service as its three stores.
#pragma once

#include <memory>

#include "exe/qorsad/daemon/config/runtimeconfig.h"
#include "exe/qorsad/daemon/missing/missing.h"
#include "exe/qorsad/daemon/services.h"
#include "pkg/latebound/latebound.h"
#include "pkg/network/qftp/qorsaapi.h"

namespace qorsa::daemon {
class Daemon;
}

namespace qorsa::servicerun {

// The device, the local-file index, the database and the uploader must be in services already;
// the daemon is reached through its slot once it is bound.
std::shared_ptr<missing::MissingManager> WireMissing(const config::RunTimeConfig& rt, const daemon::Services& services,
                                                     std::shared_ptr<qftp::QorsaApi> api,
                                                     std::shared_ptr<latebound::LateBound<daemon::Daemon>> daemon);

}  // namespace qorsa::servicerun

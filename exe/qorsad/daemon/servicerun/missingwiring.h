// The missing-file manager as the service run builds it: the cloud client's chores and the
// uploader's re-upload as its remote, and the local-file index, the backup database and the
// daemon's sync service as its three stores.
#pragma once

#include <memory>

#include "exe/qorsad/daemon/config/runtimeconfig.h"
#include "exe/qorsad/daemon/missing/missing.h"
#include "exe/qorsad/daemon/services.h"
#include "pkg/network/qftp/devices.h"
#include "pkg/network/qftp/uploads.h"

namespace qorsa::servicerun {

// The device, the local-file index, the database, the uploader and the sync service must be in
// services already.
std::shared_ptr<missing::MissingManager> WireMissing(const config::RunTimeConfig& startup, const daemon::Services& services,
                                                     std::shared_ptr<qftp::UploadsClient> uploads,
                                                     std::shared_ptr<qftp::DevicesClient> devices);

}  // namespace qorsa::servicerun

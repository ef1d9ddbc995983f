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

// Over the process's runtime; the local-file index, the database, the uploader and the sync
// service must be built (without a device the re-upload statistics name none).
std::shared_ptr<missing::MissingManager> WireMissing(const config::RunTimeConfig& startup, const runtime::Runtime& rt,
                                                     std::shared_ptr<qftp::UploadsClient> uploads,
                                                     std::shared_ptr<qftp::DevicesClient> devices,
                                                     std::shared_ptr<qftp::Uploader> uploader,
                                                     std::shared_ptr<device::Device> device,
                                                     std::shared_ptr<localfiles::LocalFileDB> localFiles,
                                                     std::shared_ptr<database::Database> db,
                                                     std::shared_ptr<syncapp::Sync> sync);

}  // namespace qorsa::servicerun

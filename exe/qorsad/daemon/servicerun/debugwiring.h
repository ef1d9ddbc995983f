// The support and test operations as the service run builds them: the service client's delete,
// move, copy and debug announcements, the busy paths, the watcher's lost-event trigger, and the
// network diagnostics into the diagnostics share of the system configuration.
#pragma once

#include <memory>

#include "exe/qorsad/daemon/pushevents.h"
#include "exe/qorsad/daemon/services.h"
#include "pkg/network/qftp/files.h"
#include "pkg/network/qftp/uploads.h"

namespace qorsa::servicerun {

// The support and test operations; the local services (the busy-path registry, the watcher) and
// the path translator must be in s already. The lost-event trigger hands its event to push.
Result<std::shared_ptr<localapi::DebugApi>> WireDebug(const daemon::Services& s, std::shared_ptr<qftp::FilesClient> files,
                                                      std::shared_ptr<qftp::UploadsClient> uploads,
                                                      std::shared_ptr<daemon::PushEvents> push);

}  // namespace qorsa::servicerun

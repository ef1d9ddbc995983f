// The support and test operations as the service run builds them: the service client's delete,
// move, copy and debug announcements, the busy paths, the watcher's lost-event trigger, and the
// network diagnostics into the diagnostics share of the system configuration.
#pragma once

#include <memory>

#include "exe/qorsad/daemon/localapi/localapi.h"
#include "exe/qorsad/daemon/pushevents.h"
#include "exe/qorsad/daemon/remote/translator.h"
#include "pkg/auth/port.h"
#include "pkg/events/fswatch/fswatch.h"
#include "pkg/network/qftp/files.h"
#include "pkg/network/qftp/identity.h"
#include "pkg/network/qftp/uploads.h"
#include "pkg/report/workingtree/workingtree.h"
#include "pkg/runtime/runtime.h"

namespace qorsa::servicerun {

// The support and test operations over the busy-path registry, the file-system watcher and the
// path translator; the lost-event trigger hands its event to push. The diagnostics share is read
// through the runtime's file system.
Result<std::shared_ptr<localapi::DebugApi>> WireDebug(const runtime::Runtime& rt, remote::PathTranslator& translator,
                                                      std::shared_ptr<workingtree::WorkWatcherImpl> work,
                                                      std::shared_ptr<fswatch::FSWatch> watcher,
                                                      std::shared_ptr<auth::Auth> auth,
                                                      std::shared_ptr<const qftp::Identity> identity,
                                                      std::shared_ptr<qftp::FilesClient> files,
                                                      std::shared_ptr<qftp::UploadsClient> uploads,
                                                      std::shared_ptr<daemon::PushEvents> push);

}  // namespace qorsa::servicerun

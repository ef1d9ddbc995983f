// The backup side of the daemon as the service run builds it: the engine's remote operations
// over the cloud client, and the backup manager.
#pragma once

#include <memory>

#include "exe/qorsad/daemon/config/runtimeconfig.h"
#include "exe/qorsad/daemon/filebrowser/backupside.h"
#include "exe/qorsad/daemon/services.h"
#include "pkg/network/qftp/files.h"
#include "pkg/report/iostats/iostats.h"
#include "pkg/report/workingtree/workingtree.h"
#include "pkg/runtime/runtime.h"

namespace qorsa::servicerun {

// Fills Backup of services and LocalTree of modules, and answers the backup manager as the file
// manager's calls see it; the database, the device, the local-file index, the
// observer, the watcher, the settings feed, the uploader, the session's feeds, the state watchers
// and the Daemon's mailboxes must be in services already. missing may
// be null: no missing-file or device check.
Result<std::shared_ptr<filebrowser::BackupSide>> WireBackup(const config::RunTimeConfig& startup, const runtime::Runtime& rt, iostats::IOStats& stats,
                 daemon::Services& services, daemon::Modules& modules,
                 std::shared_ptr<qftp::FilesClient> files, std::shared_ptr<workingtree::WorkWatcherImpl> work,
                 std::shared_ptr<backup::Missing> missing);

}  // namespace qorsa::servicerun

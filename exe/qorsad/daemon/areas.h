// Areas of the local API that stand on the services alone, so the service run builds them
// before the Daemon and hands them over finished.
#pragma once

#include <functional>
#include <memory>

#include "exe/qorsad/daemon/filebrowser/filebrowser.h"
#include "exe/qorsad/daemon/services.h"
#include "pkg/report/trace/trace.h"

namespace qorsa::daemon {

// The file manager's calls over the sync service, backups and the settings feed of s (which
// must be set); tracer: the discarding one when empty.
std::shared_ptr<filebrowser::FileBrowser> NewFileBrowser(const Services& s,
                                                         std::shared_ptr<filebrowser::BackupSide> backups,
                                                         std::function<std::shared_ptr<trace::Tracer>()> tracer);

// The thumbnail call over the translator of s (which must be set); cache is none outside the
// desktop edition.
std::shared_ptr<localapi::ThumbnailApi> NewThumbnails(const Services& s, std::shared_ptr<iconcache::Cache> cache);

}  // namespace qorsa::daemon

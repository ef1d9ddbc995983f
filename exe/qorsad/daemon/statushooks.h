// The status summary that the web hooks receive at every interval.
#pragma once

#include <string>

#include "exe/qorsad/daemon/hook/hook.h"
#include "pkg/proto/status/status.pb.h"

namespace qorsa::daemon {

// The account line, the pause line, then one attachment for sync and one per group of backups
// (failing, transferring, done).
hook::Message renderStatusForHooks(const status::Status& st);
// Count and size of the sync folder, what it is doing and the files it could not transfer.
std::string syncHookText(const status::Sync& s);
// Count and size of one backup folder and its state.
std::string backupHookText(const status::Backup& b);

}  // namespace qorsa::daemon

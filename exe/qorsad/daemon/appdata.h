// The data-directory listing in the log, and the watch on the free space of its file system.
#pragma once

#include <cstdint>
#include <functional>

#include "exe/qorsad/daemon/hook/hook.h"
#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::daemon {

inline constexpr int64_t kAppdataFreeSpaceThreshold = 50 * 1024 * 1024;

// One log line per entry below dir; nothing when QORSAD_SKIP_APPDATA_DUMP is set.
void dumpAppdataInfo(fsenv::Env& env, const localpath::LPath& dir);

// Checks at once and then every minute until quit closes. freeSpace answers -1 when the
// query fails.
void watchAppData(const std::function<int64_t()>& freeSpace, hook::Manager& hooks, concurrent::Clock& clock,
                  const concurrent::Chan<concurrent::Unit>& quit);

void reportFreeSpaceError(hook::Manager& hooks, int64_t free);

}  // namespace qorsa::daemon

// The daemon's support and test operations: deleting, moving and copying a remote path
// directly, the busy paths, the two lost-event triggers and the network diagnostics. None of
// them applies the transfer guards; they go straight to the service client and the watchers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exe/qorsad/daemon/localapi/localapi.h"
#include "pkg/path/remotepath/remotepath.h"
#include "tools/network_debugger/network_debugger.h"

namespace qorsa::debugcalls {

struct Deps {
  // The user's path text (device names in backup paths) as a remote path.
  std::function<Result<remotepath::RPath>(std::string_view)> NewRemotePath;
  std::function<Error(const concurrent::Context&, const remotepath::RPath&)> Delete;
  // The moved or copied item that the service answers is of no use here.
  std::function<Error(const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict)> Move;
  std::function<Error(const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict)> Copy;
  // The busy paths of every root that is working or scanning.
  std::function<Result<std::vector<std::string>>()> Why;
  // Makes the file-system watcher report lost events in every watch.
  std::function<void()> TriggerMissingFsEvents;
  // Hands the push-event handling a lost-events event for the user's sync area.
  std::function<void()> TriggerMissingPushEvents;
  // The network diagnostics' context and the announcement of their test files.
  std::function<network_debugger::DebugInfo()> GetDebugInfo;
  network_debugger::Allocator AllocateDebug;
  network_debugger::RunOptions NetworkDebug;
};

// Refuses deps without the path operations, the busy paths or either trigger, naming the first.
Result<std::unique_ptr<localapi::DebugApi>> New(Deps deps);

}  // namespace qorsa::debugcalls

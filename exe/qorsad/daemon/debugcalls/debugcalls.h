// The daemon's support and test operations: deleting, moving and copying a remote path
// directly, the busy paths, the two lost-event triggers and the network diagnostics. None of
// them applies the transfer guards; they go straight to the service client and the watchers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exe/qorsad/daemon/localapi/localapi.h"
#include "exe/qorsad/daemon/remote/translator.h"
#include "pkg/path/remotepath/remotepath.h"
#include "tools/network_debugger/network_debugger.h"

namespace qorsa::qftp {
class FilesClient;
}

namespace qorsa::debugcalls {

// The service client's path operations; the moved or copied item that the service answers is of
// no use here.
class RemotePaths {
 public:
  virtual ~RemotePaths() = default;
  virtual Error Delete(const concurrent::Context& ctx, const remotepath::RPath& p) = 0;
  virtual Error Move(const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict) = 0;
  virtual Error Copy(const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict) = 0;
};

// The path operations over the cloud client's file area.
std::shared_ptr<RemotePaths> NewRemotePaths(std::shared_ptr<qftp::FilesClient> files);

// The daemon's own side: the busy paths and the lost-event triggers.
class LocalSide {
 public:
  virtual ~LocalSide() = default;
  // The busy paths of every root that is working or scanning.
  virtual Result<std::vector<std::string>> Why() = 0;
  // Makes the file-system watcher report lost events in every watch.
  virtual void TriggerMissingFsEvents() = 0;
  // Hands the push-event handling a lost-events event for the user's sync area.
  virtual void TriggerMissingPushEvents() = 0;
};

// The network diagnostics' account side.
class Diagnostics {
 public:
  virtual ~Diagnostics() = default;
  // The diagnostics' context; fails where they are not available.
  virtual Result<network_debugger::DebugInfo> Info() = 0;
  // Announces one of their test files.
  virtual Result<std::string> AllocateDebug(const concurrent::Context& ctx, const remotepath::RPath& p,
                                            const std::string& md5, int64_t size) = 0;
};

// paths turns the user's path text (device names in backup paths) into a remote path. Refuses
// none of remote, local or diagnostics, naming the first missing.
Result<std::unique_ptr<localapi::DebugApi>> New(remote::PublicPaths& paths, std::shared_ptr<RemotePaths> remote,
                                                std::shared_ptr<LocalSide> local,
                                                std::shared_ptr<Diagnostics> diagnostics,
                                                network_debugger::RunOptions networkDebug);

}  // namespace qorsa::debugcalls

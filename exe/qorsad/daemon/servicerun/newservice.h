// The service run as the entry starts it: adapts the entry's logger, crash hub, start options,
// port words and system configuration to Service.
#pragma once

#include <memory>

#include "exe/qorsad/service.h"
#include "exe/qorsad/daemon/localapi/localapi.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/process/servicerunner/servicerunner.h"
#include "pkg/runtime/runtime.h"

namespace qorsa::iostats {
class IOStats;
}
namespace qorsa::debugstate {
class DebugState;
}
namespace qorsa::transferservices {
struct TransferServices;
}
namespace qorsa::missing {
class MissingManager;
}

namespace qorsa::servicerun {

struct AccountWiring;

// The process's edges that the daemon is built over: the start options with the log file and the
// crash hub, the runtime (disk, clock, executor) and the process's statistics and debug switches.
// The cloud is the one of the configured endpoints.
struct DaemonEdges {
  qorsad::ServiceContext ctx;
  runtime::Runtime rt;
  iostats::IOStats* stats = nullptr;
  debugstate::DebugState* debug = nullptr;
};

// What the daemon borrows, kept by its owner: the transfer services outlive the daemon; the
// account side and the missing-file search, whose tasks call into the daemon's modules, go
// before it (ReleaseAccountSide).
struct DaemonParts {
  DaemonParts();
  ~DaemonParts();
  void ReleaseAccountSide();

  std::unique_ptr<transferservices::TransferServices> transfers;
  qftp::Clients api;
  // Searches run on the push events' task, which the account wiring stops before this goes.
  std::shared_ptr<missing::MissingManager> missing;
  std::unique_ptr<AccountWiring> account;
};

// The daemon as qorsad's main builds it, once per parts. Every builder on the way refuses a
// dependency that is required and left unset, with an error naming it.
Result<std::unique_ptr<localapi::Host>> BuildDaemon(const DaemonEdges& edges, DaemonParts& parts);

std::unique_ptr<servicerunner::Service> NewService(qorsad::ServiceContext ctx);

// The service addresses of the system configuration file, and its extra CA beside the system's
// roots, read through env for every client made from here on.
Error SetUpEndpoints(fsenv::Env& env);

}  // namespace qorsa::servicerun

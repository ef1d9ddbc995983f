// The service run as the entry starts it: adapts the entry's logger, crash hub, start options,
// port words and system configuration to Service.
#pragma once

#include <memory>

#include "exe/qorsad/service.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/process/servicerunner/servicerunner.h"

namespace qorsa::servicerun {

std::unique_ptr<servicerunner::Service> NewService(qorsad::ServiceContext ctx);

// The service addresses of the system configuration file, and its extra CA beside the system's
// roots, read through env for every client made from here on.
Error SetUpEndpoints(fsenv::Env& env);

}  // namespace qorsa::servicerun

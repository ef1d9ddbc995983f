// The service run as the entry starts it: adapts the entry's logger, crash hub, start options,
// port words and system configuration to Service.
#pragma once

#include <memory>

#include "exe/qorsad/service.h"
#include "pkg/process/servicerunner/servicerunner.h"

namespace qorsa::servicerun {

std::unique_ptr<servicerunner::Service> NewService(qorsad::ServiceContext ctx);

}  // namespace qorsa::servicerun

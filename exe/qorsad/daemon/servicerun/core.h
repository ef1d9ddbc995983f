// The daemon core as the local API adapter and the service run see it.
#pragma once

#include <memory>
#include <string>

#include "exe/qorsad/daemon/daemon.h"
#include "exe/qorsad/daemon/servicerun/servicerun.h"

namespace qorsa::servicerun {

// logfilePath is what Hello reports as the log file; empty when there is none.
std::unique_ptr<Daemon> NewCore(std::unique_ptr<daemon::Daemon> d, std::string logfilePath);

}  // namespace qorsa::servicerun

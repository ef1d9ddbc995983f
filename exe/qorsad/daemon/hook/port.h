// Kept only until the daemon core includes hook.h itself; remove it then.
#pragma once

#include "exe/qorsad/daemon/hook/hook.h"

namespace qorsa::hook {

// An empty manager posts nothing, which is all the stand-in ever did.
using Unavailable = Manager;

}  // namespace qorsa::hook

// The fixed error values of the daemon package.
#pragma once

#include "exe/qorsad/daemon/session/errors.h"
#include "pkg/errors/errors.h"

namespace qorsa::daemon {

using session::ErrAccountLocked;
using session::ErrNotLoggedIn;
Error ErrCouldNotFind();

}  // namespace qorsa::daemon

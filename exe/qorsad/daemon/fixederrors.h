// The fixed error values of the daemon package.
#pragma once

#include "pkg/errors/errors.h"

namespace qorsa::daemon {

Error ErrNotLoggedIn();
Error ErrAccountLocked();
Error ErrCouldNotFind();

}  // namespace qorsa::daemon

// The fixed error values that the session answers and the daemon's guards share.
#pragma once

#include "pkg/errors/errors.h"

namespace qorsa::session {

Error ErrNotLoggedIn();
Error ErrAccountLocked();

}  // namespace qorsa::session

// The local API's guard: the check that refuses a call while the daemon may not serve it (not
// logged in, an authentication error stored, the request loop not serving).
#pragma once

#include "pkg/errors/errors.h"

namespace qorsa::localapi {

class Guard {
 public:
  virtual ~Guard() = default;
  // None when the call may go on; with used, a passing call counts as a use of the API.
  virtual Error Check(bool used) = 0;
};

}  // namespace qorsa::localapi

// The local API's guard as the areas that refuse calls ask it; the Gate is the daemon's.
#pragma once

#include "pkg/errors/errors.h"

namespace qorsa::daemon {

class ApiGuard {
 public:
  virtual ~ApiGuard() = default;
  // The refusal, none when the call may go on; with used, a call that passes also counts as a
  // use of the API.
  virtual Error Check(bool used) = 0;
};

}  // namespace qorsa::daemon

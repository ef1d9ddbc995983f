// The process-wide proxy choice that the settings apply and the support calls test against: one
// owner for all three, so a module that uses one of them names what it depends on.
#pragma once

#include "pkg/errors/errors.h"

namespace settings {
class ProxySettings;
}

namespace qorsa::daemon {

class ProxyOwner {
 public:
  virtual ~ProxyOwner() = default;
  // None clears the manual proxy; an invalid one leaves the previous proxy and is the answer.
  virtual Error SetManual(const settings::ProxySettings* s) = 0;
  virtual void SetUseSystem(bool on) = 0;
  // Reaches the service through s; the choice above stays as it is.
  virtual Error Test(const settings::ProxySettings& s) = 0;
};

}  // namespace qorsa::daemon

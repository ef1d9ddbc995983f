// What the daemon core needs of the authentication facade, and a stand-in until it exists.
#pragma once

#include <memory>

#include "pkg/errors/errors.h"

namespace qorsa::auth {

class Auth {
 public:
  virtual ~Auth() = default;
  virtual bool LoggedIn() = 0;
  virtual bool HasBeenLoggedout() = 0;
  // Stops at once, for a process that ends before its request loop ran.
  virtual void EmergencyStop() = 0;
};

class Unavailable final : public Auth {
 public:
  bool LoggedIn() override { return false; }
  bool HasBeenLoggedout() override { return false; }
  void EmergencyStop() override {}
};

inline std::shared_ptr<Auth> NewUnavailable() { return std::make_shared<Unavailable>(); }

}  // namespace qorsa::auth

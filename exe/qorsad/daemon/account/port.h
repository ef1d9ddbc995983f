// What the daemon core needs of the account manager, and a stand-in until it exists.
#pragma once

#include "pkg/errors/errors.h"

namespace qorsa::account {

// Refresh levels of Update.
inline constexpr int ForceNow = 1;
inline constexpr int ForceMinimum = 2;

class AccountManager {
 public:
  virtual ~AccountManager() = default;
  virtual void Update(int force) = 0;
};

class Unavailable final : public AccountManager {
 public:
  void Update(int) override {}
};

}  // namespace qorsa::account

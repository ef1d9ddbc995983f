// The user's account as the schedulers' tests set it.
#pragma once

#include <atomic>

#include "exe/qorsad/daemon/backup/scheduler.h"

namespace qorsa::backup {

struct FakeAccount final : CloudAccount {
  bool LoggedIn() override { return loggedIn.load(); }
  bool OutOfSpace() override { return outOfSpace.load(); }
  std::atomic<bool> loggedIn{false}, outOfSpace{false};
};

}  // namespace qorsa::backup

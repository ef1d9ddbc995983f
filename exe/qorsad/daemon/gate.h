// The Daemon's request loop and the local API's guard on the state that loop publishes: calls
// are refused while an authentication error is stored or the loop does not serve. Made before
// the Daemon, so that the areas which guard their calls can be built before it; the Daemon runs
// the loop and writes the stored error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "exe/qorsad/daemon/account/port.h"
#include "exe/qorsad/daemon/localapi/guard.h"
#include "exe/qorsad/daemon/session/port.h"
#include "pkg/auth/port.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/errors/errors.h"

namespace qorsa::daemon {

// Every reference outlives the gate.
struct GateDeps {
  std::string Hostname;  // named in the refusals
  // A use of the API refreshes the account and asks for an activity report, at most once an hour.
  auth::Auth& Auth;
  account::AccountManager& Accounts;
  concurrent::Clock& Clock;
  session::ActivityReport& Activity;
};

class Gate final : public localapi::Guard {
 public:
  explicit Gate(GateDeps deps) : d_(std::move(deps)) {}

  loop::Loop& Loop() { return loop_; }
  // The stored authentication error as the loop publishes it; any task reads it.
  const std::shared_ptr<loop::Feed<Error>>& AuthError() const { return authError_; }

  // On the published state only, so a guarded call does not queue behind the loop's work; only a
  // report still on its way to the loop is waited for. With used, a passing call counts as a use.
  Error Check(bool used = false) override;
  // The refusal as the loop sees it; none while it serves with no stored error.
  Error Blocking() const;
  // Posts a change of the published state to the loop; Check waits for it while it is on its way.
  void Report(std::function<void()> change);
  // A call used the API.
  void Used();

 private:
  GateDeps d_;
  loop::Loop loop_;
  std::shared_ptr<loop::Feed<Error>> authError_ = std::make_shared<loop::Feed<Error>>();
  std::atomic<int> reports_{0};
  std::atomic<int64_t> lastAccountUpdate_{-1};  // nanoseconds since the epoch
};

}  // namespace qorsa::daemon

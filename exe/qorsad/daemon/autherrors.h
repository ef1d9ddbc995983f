// The stored authentication error: what the facade reports, posted to the web hooks once until
// it clears, and the unexpected logout when the service revoked the session. The request loop
// owns it; every task reads the stored error as a snapshot.
#pragma once

#include <memory>

#include "exe/qorsad/daemon/backup/app/port.h"
#include "exe/qorsad/daemon/backup/device/port.h"
#include "exe/qorsad/daemon/hook/hook.h"
#include "exe/qorsad/daemon/syncapp/port.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/concurrent/ready/ready.h"
#include "pkg/errors/errors.h"

namespace qorsa::daemon {

// The logged-out state of the daemon's services, which an unexpected logout sets up.
class LoggedOutState {
 public:
  virtual ~LoggedOutState() = default;
  // The push-event connection stops.
  virtual void StopPushEvents() = 0;
  // Sync, screen capture, push events, transfers and the backup schedulers stop.
  virtual void ClearInMemoryState() = 0;
};

struct AuthErrorDeps {
  loop::Loop& Loop;  // the owner
  hook::Manager& Hooks;
  syncapp::Sync& Sync;
  backupapp::Backup& Backup;
  device::Device& Device;
  bool IsDesktopApp = false;
  // Fired once the error has cleared: the logged-in work runs again.
  ready::OnEvent& LoggedIn;
  // Fired as maintenance begins or ends.
  ready::OnEventBool& Maintenance;
  LoggedOutState& LoggedOut;
  // Where the stored error is published.
  std::shared_ptr<loop::Feed<Error>> Published;
};

class AuthErrors {
 public:
  explicit AuthErrors(AuthErrorDeps deps)
      : d_(std::move(deps)), current_(d_.Loop, d_.Published) {}

  // Any task.
  Error Current() const { return *current_.Get(); }
  // The loop's task only.
  // The facade reports err, or none once the error clears.
  void Handle(const Error& err);
  // Stores err without telling anyone.
  void Set(Error err) { current_.Set(std::move(err)); }
  // A login succeeded: a later unexpected logout is told to the hooks again.
  void LoggedIn() { loggedOutPosted_ = false; }
  // The service ended the session: backups, sync and push events stop; the hooks hear of it and
  // the in-memory state is cleared once per login (never in the desktop edition).
  void UnexpectedLogout();

 private:
  AuthErrorDeps d_;
  loop::Published<Error> current_;
  bool posted_ = false;
  bool loggedOutPosted_ = false;
};

}  // namespace qorsa::daemon

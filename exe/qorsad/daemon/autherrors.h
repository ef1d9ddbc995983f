// The stored authentication error: what the facade reports, posted to the web hooks once until
// it clears, and the unexpected logout when the service revoked the session. The request loop
// owns it; every task reads the stored error as a snapshot.
#pragma once

#include <functional>
#include <memory>

#include "exe/qorsad/daemon/backup/app/port.h"
#include "exe/qorsad/daemon/backup/device/port.h"
#include "exe/qorsad/daemon/hook/hook.h"
#include "exe/qorsad/daemon/syncapp/port.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/errors/errors.h"

namespace qorsa::daemon {

// Every member is set.
struct AuthErrorDeps {
  loop::Loop* Loop = nullptr;  // the owner
  hook::Manager* Hooks = nullptr;
  syncapp::Sync* Sync = nullptr;
  backupapp::Backup* Backup = nullptr;
  device::Device* Device = nullptr;
  bool IsDesktopApp = false;
  // The error has cleared: the logged-in work runs again.
  std::function<void()> Resolved;
  // Maintenance began or ended.
  std::function<void()> Maintenance;
  // The push-event connection stops; the logged-out state of the daemon's services is set up
  // (sync, screen capture, push events, transfers and the backup schedulers stop).
  std::function<void()> StopPushEvents;
  std::function<void()> ClearInMemoryState;
  // Where the stored error is published; one of its own when none.
  std::shared_ptr<loop::Feed<Error>> Published;
};

class AuthErrors {
 public:
  explicit AuthErrors(AuthErrorDeps deps)
      : d_(std::move(deps)),
        current_(*d_.Loop, d_.Published ? d_.Published : std::make_shared<loop::Feed<Error>>()) {}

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

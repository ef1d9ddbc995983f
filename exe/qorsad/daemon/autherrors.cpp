/*
 * Turns each change of the stored authentication error into hook posts, log lines and events, all
 * on the request loop. Handle stores the new error first and keeps the previous one, so that an
 * empty report can announce what was resolved. A revoked session leaves that path for
 * UnexpectedLogout, which stops sync, backups and push events.
 */
#include "exe/qorsad/daemon/autherrors.h"

#include "pkg/auth/port.h"
#include "pkg/log/log.h"
#include "pkg/errors/coded/coded.h"

namespace qorsa::daemon {

void AuthErrors::Handle(const Error& err) {
  d_.Loop.AssertOwned();
  Error prev = Current();
  Set(err);
  if (err) {
    bool revoked = errors::Is(err, auth::ErrSessionRevoked());
    log::Printf("qorsad.auth.err => {} ({})", coded::MessageOf(errors::Cause(err)), revoked ? "true" : "false");
    if (errors::Is(err, auth::ErrMaintenance())) d_.Maintenance.Ready();
    // Returns before posted_ is looked at: the logout has its own post, counted by
    // loggedOutPosted_.
    if (revoked) {
      UnexpectedLogout();
      return;
    }
    if (!posted_) {
      posted_ = true;
      d_.Hooks.Post(fmt::format("Qorsacli authentication error: {}", coded::MessageOf(errors::Cause(err))));
    }
    return;
  }
  posted_ = false;
  // With nothing stored before there is nothing to resolve, so repeated empty reports stay silent.
  if (!prev) return;
  std::string cause = coded::MessageOf(errors::Cause(prev));
  log::Printf("qorsad.auth.err => {} => RESOLVED", cause);
  d_.Hooks.Post(fmt::format("Qorsacli authentication error: {} => RESOLVED", cause));
  d_.LoggedIn.Ready();
  if (errors::Is(prev, auth::ErrMaintenance())) {
    log::Print("MAINTENANCE RESOLVED");
    d_.Maintenance.Ready();
  }
}

void AuthErrors::UnexpectedLogout() {
  d_.Loop.AssertOwned();
  Set(auth::ErrSessionRevoked());
  log::Print("Unexpected logout");
  // A failed stop is only logged, so the later steps still run.
  if (Error err = d_.Sync.Stop()) log::Printf("error stopping sync: {}", err.Message());
  if (Error err = d_.Backup.Stop()) log::Printf("Error stopping scheduler {}", err.Message());
  d_.LoggedOut.StopPushEvents();
  if (d_.IsDesktopApp || loggedOutPosted_) return;
  loggedOutPosted_ = true;
  d_.Hooks.Post(fmt::format("Qorsacli running on [{}] has been logged out and is no longer performing backups",
                             d_.Device.Get().DeviceName));
  d_.LoggedOut.ClearInMemoryState();
}

}  // namespace qorsa::daemon

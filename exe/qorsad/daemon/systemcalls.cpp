// The start-up information, system events, the settings record and pause.
#include <unistd.h>

#include "exe/qorsad/daemon/autherrors.h"
#include "exe/qorsad/daemon/daemon.h"
#include "exe/qorsad/daemon/session/session.h"
#include "pkg/log/log.h"
#include "exe/qorsad/daemon/pause.h"
#include "exe/qorsad/daemon/settingsimport.h"
#include "exe/qorsad/daemon/settingsstore.h"
#include "exe/qorsad/daemon/status.h"

namespace qorsa::daemon {

// The whole answer is put together on the loop, and the authentication error is looked at last, so
// a failing call still updates connectedToInternet_.
Result<api::HelloResponse> Daemon::Hello(const api::HelloRequest&) {
  return loop_.Run([&]() -> Result<api::HelloResponse> {
    api::HelloResponse out;
    status::User user = getUserStatus(statusSources(), false);
    const bool loggedIn = session_->LoggedIn();
    if (!loggedIn) {
      std::shared_ptr<const account::Account> acc = session_->Account();
      user.set_username(acc->Info.username());
      user.set_email(acc->Info.email());
    }
    // A latch: this call sets it but never clears it. It stays false only for a login whose status
    // has no user name yet; with loggedIn false the condition holds at once, whatever the name.
    if (!connectedToInternet_ && !(loggedIn && user.username().empty())) connectedToInternet_ = true;
    out.set_settingsimportconsenttype(m_.Importer->ConsentType());
    auto* di = out.mutable_daemoninfo();
    di->set_datadir(startup_.AppdataPath.String());
    di->set_hostname(startup_.Hostname);
    di->set_pid(getpid());
    di->set_loggedin(loggedIn);
    di->set_hasconnectedtointernet(connectedToInternet_);
    di->mutable_versioninfo()->set_version(startup_.Version);
    if (newVersion_) di->mutable_versioninfo()->set_remoteversion(newVersion_->String());
    di->mutable_versioninfo()->set_channel("CUST");
    *out.mutable_userinfo() = std::move(user);
    *out.mutable_settings() = *Settings();
    // This comes before Current() is read, so a session found logged out during this call can
    // already fail it.
    if (s_.Auth->HasBeenLoggedout()) m_.AuthErrors->Set(auth::ErrSessionRevoked());
    // The stored authentication error answers instead of the information.
    if (Error err = m_.AuthErrors->Current()) return errors::Fail(err);
    return out;
  });
}

// DidWake is the one action with an effect; the others get the same empty answer.
Result<api::SystemStatusUpdateResponse> Daemon::SystemStatusUpdate(const api::SystemStatusUpdateRequest& r) {
  // The adapter has logged the call.
  if (r.action() == api::SystemStatusUpdateRequest::DidWake) session_->ConfirmDevice(false);
  return api::SystemStatusUpdateResponse();
}

// The argument is ignored: whichever device it names, the session is asked to confirm its own.
void Daemon::OnDeviceDeleted(const std::string&) { session_->ConfirmDevice(true); }

// Needs neither guard() nor the loop, so the settings can be read even while guard() refuses
// changes.
Result<api::GetConfigResponse> Daemon::GetConfig(const api::GetConfigRequest&) {
  api::GetConfigResponse out;
  *out.mutable_config() = *Settings();
  return out;
}

Result<api::SetConfigResponse> Daemon::SetConfig(const api::SetConfigRequest& r) {
  if (Error err = guard()) return errors::Fail(err);
  return loop_.Run([&]() -> Result<api::SetConfigResponse> {
    // The commit goes first: if it fails, the timer keeps running as it was, and the interval is
    // read from Settings() only after the commit.
    if (Error err = settings_.Commit(r.config())) return errors::Fail(err);
    webhookTimer_.Reset(config::WebhookPostIntervalDuration(*Settings()));
    return api::SetConfigResponse();
  });
}

// The range is checked before guard(), so a bad duration is reported first. 9223372037 seconds
// already overflows the product; 9223372036 fits, but is refused once the clock's count is above
// 854775807. The sum in resumeAt serves this check alone, and the pause is given the span.
Result<api::PauseAllResponse> Daemon::PauseAll(const api::PauseAllRequest& r) {
  int64_t nanoseconds = 0;
  int64_t resumeAt = 0;
  // A wrapped product, or a resume time past what a time can hold, would pause for a wrong,
  // possibly negative, span.
  if (__builtin_mul_overflow(r.durationseconds(), int64_t{1000000000}, &nanoseconds) ||
      __builtin_add_overflow(s_.rt.clock->Now().time_since_epoch().count(), nanoseconds, &resumeAt)) {
    return errors::Fail(errors::New("durationSeconds out of range"));
  }
  if (Error err = guard()) return errors::Fail(err);
  return loop_.Run([&]() -> Result<api::PauseAllResponse> {
    if (Error err = m_.Pause->Request(std::chrono::nanoseconds(nanoseconds), false)) return errors::Fail(err);
    return api::PauseAllResponse();
  });
}

Result<api::ResumeAllResponse> Daemon::ResumeAll(const api::ResumeAllRequest&) {
  if (Error err = guard()) return errors::Fail(err);
  return loop_.Run([&]() -> Result<api::ResumeAllResponse> {
    // Resuming goes through the same Request as pausing, with a zero span and the flag set to
    // true.
    if (Error err = m_.Pause->Request(std::chrono::nanoseconds(0), true)) return errors::Fail(err);
    return api::ResumeAllResponse();
  });
}

}  // namespace qorsa::daemon

// The session, the tokens and the devices of the account.
#include "exe/qorsad/daemon/autherrors.h"
#include "exe/qorsad/daemon/daemon.h"
#include "pkg/datetime/datetime.h"
#include "exe/qorsad/daemon/devices.h"
#include "pkg/log/log.h"
#include "pkg/network/qftp/transport.h"

namespace qorsa::daemon {

Result<api::GetAuthInfoResponse> Daemon::GetAuthInfo(const api::GetAuthInfoRequest&) {
  auth::AuthInfo info;
  Error err = s_.Auth->GetAuthInfo(&info);
  // This is the one error passed on to the caller; others are turned into a state below.
  if (errors::Is(err, errors::ErrNotImplemented())) return errors::Fail(err);
  api::GetAuthInfoResponse out;
  // The facade's error only tells an ended session from a live one; the call itself succeeds.
  if (info.AccessToken.empty()) {
    // Tested before err, so without an access token the answer is NeverLoggedIn even when the
    // facade also reports an error.
    out.set_state(api::GetAuthInfoResponse::NeverLoggedIn);
  } else if (err) {
    out.set_state(api::GetAuthInfoResponse::LoggedOut);
  } else {
    out.set_state(api::GetAuthInfoResponse::LoggedIn);
  }
  // Tokens and expiry are filled in whatever the state, so a caller has to look at the state
  // before using them.
  out.set_refreshtoken(std::move(info.RefreshToken));
  out.set_accesstoken(std::move(info.AccessToken));
  out.set_expires(datetime::FormatRFC3339(info.ExpireTime));
  return out;
}

Result<api::GetAuthTokenResponse> Daemon::GetAuthToken(const api::GetAuthTokenRequest&) {
  if (!*loggedIn_.Get()) return errors::Fail(ErrNotLoggedIn());
  auto token = s_.Auth->CreateToken();
  if (!token) return errors::Fail(token.error());
  api::GetAuthTokenResponse out;
  // The name comes from the account snapshot held here, not from the token call.
  out.set_username(account_.Get()->Info.username());
  out.set_token(std::move(*token));
  return out;
}

Result<api::GetAccessTokenResponse> Daemon::GetAccessToken(const api::GetAccessTokenRequest&) {
  auto token = s_.Auth->GetAccessToken();
  if (!token) return errors::Fail(token.error());
  api::GetAccessTokenResponse out;
  out.set_token(std::move(*token));
  return out;
}

Result<api::GetRemoteDeviceNamesResponse> Daemon::GetRemoteDeviceNames(const api::GetRemoteDeviceNamesRequest& r) {
  if (Error err = guard()) return errors::Fail(err);
  auto devices = s_.Cloud->ListDevices();
  if (!devices) return errors::Fail(devices.error());
  device::DeviceConfigData local = s_.Device->Get();
  api::GetRemoteDeviceNamesResponse out;
  for (const auto& d : *devices) {
    // The cloud's InstallationID is the counterpart of the local DeviceID. Without the flag, all
    // the listed devices are returned.
    if (r.matchinglocaldeviceid() && d.InstallationID != local.DeviceID) continue;
    out.add_devicenames(d.DisplayName);
  }
  return out;
}

Result<api::CreateDeviceResponse> Daemon::CreateDevice(const concurrent::Context&, const api::CreateDeviceRequest& r) {
  if (Error err = guard()) return errors::Fail(err);
  auto name = createDevice(r.name());
  if (!name) return errors::Fail(name.error());
  api::CreateDeviceResponse out;
  // The answer carries the name createDevice returned, which callers should use instead of the one
  // they asked for.
  out.set_name(*name);
  return out;
}

Result<api::LinkDeviceResponse> Daemon::LinkDevice(const concurrent::Context&, const api::LinkDeviceRequest& r) {
  if (Error err = guard()) return errors::Fail(err);
  std::string name = CleanDeviceName(r.name());
  device::DeviceConfigData cfg = s_.Device->Get();
  // An empty local name means there is no device to link; this is checked before the cloud is
  // called.
  if (cfg.DeviceName.empty()) return errors::Fail(errors::New("no existing device"));
  // The cloud is changed first and the local record only after it succeeds, so a refused call
  // leaves the local name as it was.
  if (Error err = s_.CloudDeviceCalls->ModifyDevice(cfg.DeviceRemoteID, cfg.DeviceID, name, "WORKSTATION")) {
    return errors::Fail(err);
  }
  // Both ids are written back unchanged; only the name is new.
  s_.Device->Update({name, cfg.DeviceID, cfg.DeviceRemoteID});
  api::LinkDeviceResponse out;
  out.set_name(name);
  return out;
}

Result<api::ResetLocalDeviceResponse> Daemon::ResetLocalDevice(const api::ResetLocalDeviceRequest&) {
  if (Error err = guard()) return errors::Fail(err);
  return loop_.Run([&]() -> Result<api::ResetLocalDeviceResponse> {
    // Login and lock are checked in the same loop_.Run call as the reset, after the guard outside,
    // so the decision uses the state at the moment the work starts.
    if (!*loggedIn_.Get()) return errors::Fail(ErrNotLoggedIn());
    if (account_.Get()->IsLocked()) return errors::Fail(ErrAccountLocked());
    if (Error err = s_.Backup->HandleResetLocalDevice()) return errors::Fail(err);
    // Reached only after a successful reset; a failed one leaves deviceDeleted_ untouched.
    deviceDeleted_.Set({});
    return api::ResetLocalDeviceResponse();
  });
}

Result<api::RestoreLocalDeviceResponse> Daemon::RestoreLocalDevice(const api::RestoreLocalDeviceRequest&) {
  if (Error err = guard()) return errors::Fail(err);
  // Follows the same order as the reset: a missing login is reported before a locked account, and
  // the restore runs only when neither applies.
  Error err = loop_.Run([&]() -> Error {
    if (!*loggedIn_.Get()) return ErrNotLoggedIn();
    if (account_.Get()->IsLocked()) return ErrAccountLocked();
    return handleRestoreLocalDevice();
  });
  if (err) return errors::Fail(err);
  return api::RestoreLocalDeviceResponse();
}

}  // namespace qorsa::daemon

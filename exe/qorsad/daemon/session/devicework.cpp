// Making this computer a device of the account, checking that it still is one, bringing it back
// after it was deleted elsewhere, and the patches of configurations of older versions.
#include <algorithm>

#include "exe/qorsad/daemon/session/errors.h"
#include "exe/qorsad/daemon/session/session.h"
#include "pkg/log/log.h"
#include "pkg/network/qftp/transport.h"
#include "pkg/strings/strings.h"

namespace qorsa::session {

namespace {

// The type sent when this computer registers itself or renames its device; linkToDevice picks its
// own type instead.
constexpr const char* kDeviceType = "WORKSTATION";

}  // namespace

Result<std::string> Session::CreateDeviceNamed(const std::string& requested) {
  std::string name;
  // The task hands back only an Error, so the name leaves through the captured local. It is read
  // only after offLoop has returned without an error.
  if (Error err = offLoop([&]() -> Error {
        auto created = createDevice(requested);
        if (!created) return created.error();
        name = std::move(*created);
        return Error();
      })) {
    return errors::Fail(err);
  }
  return name;
}

Error Session::LinkToDevice(const qftp::Device& d) {
  return offLoop([&] { return linkToDevice(d); });
}

// The result of offLoop is dropped because confirmLocalDeviceMatchesRemote logs its own failures
// and reports a missing device itself.
void Session::ConfirmDevice(bool logSuccess) {
  (void)offLoop([&] {
    confirmLocalDeviceMatchesRemote(logSuccess);
    return Error();
  });
}

void Session::StartLoggedIn() {
  // Counted before the post, so that whoever waits on inFlight_ cannot see zero between the
  // posting and the start of the task.
  inFlight_.Add(1);
  bool posted = d_.rt.executor->Post([this] {
    (void)serially([&] {
      // The patches fill in the remote identifier that the device check compares, so they go first.
      performPatches();
      confirmLocalDeviceMatchesRemote(true);
      // A failed account fetch is only logged; the start goes on to the stored authentication
      // error below, which alone decides whether LoggedIn fires here.
      if (Error err = fetchAccount().second) log::Printf("qorsad.startup.updateUserinfo.err => {}", err.Message());
      return Error();
    });
    // The logged-in work (backups, push events, the start greeting) waits for a clean session;
    // a stored authentication error fires it once resolved.
    if (!d_.AuthError.Current()) d_.Owner.LoggedIn();
    inFlight_.Done();
  });
  // A refused post never runs the lambda, so its count is given back here; otherwise a wait on
  // inFlight_ would not end.
  if (!posted) inFlight_.Done();
}

// Registers a new remote device and makes it the local one. It blocks on calls to the service, so
// its callers run it through offLoop.
Result<std::string> Session::createDevice(const std::string& requested) {
  std::string name = CleanDeviceName(requested);
  // A request of only control characters cleans to nothing: with the host name "office-pc" the
  // device is then called "office-pc". Without a host name either, nothing is sent to the service.
  if (name.empty()) name = d_.Hostname;
  if (name.empty()) return errors::Fail(errors::New("could not get default devicename"));
  log::Printf("qorsad.create-device.creating {} ({})", name, kDeviceType);
  device::DeviceConfigData cfg = d_.Device.Get();
  // The remote device is created before any local record changes, so a refusal leaves the old
  // configuration as it was.
  auto id = d_.Devices.CreateDevice(cfg.DeviceID, name, kDeviceType);
  if (!id) {
    log::Printf("qorsad.created-device.err => {}", id.error().Message());
    return errors::Fail(id.error());
  }
  // Only logged: the remote device exists by now, and returning here would lose its identifier
  // before it is stored.
  if (Error err = d_.Devices.RenameSession(name)) {
    log::Printf("qorsad.created-device.rename-session.err => {}", err.Message());
  }
  log::Printf("qorsad.created-device => {}", name);
  // The fields are the name, this installation's identifier, which is kept, and the remote
  // identifier just received.
  d_.Device.Update({name, cfg.DeviceID, *id});
  d_.Identity.SetDeviceName(name);
  (void)d_.Devices.PushVersionUpdate(name, *id, d_.Version);
  return name;
}

// Takes over an existing remote device by writing this installation's identifier into it, then
// stores its name and remote identifier locally. Nothing local changes if the remote change fails.
Error Session::linkToDevice(const qftp::Device& d) {
  std::string type = d_.IsDesktopApp ? d.Type : "CLI";
  device::DeviceConfigData cfg = d_.Device.Get();
  if (d.InstallationID != cfg.DeviceID) {
    log::Printf("qorsad.attach-device => changing remote installation ID from {} to {}", d.InstallationID,
                cfg.DeviceID);
  }
  if (Error err = d_.Devices.ModifyDevice(d.ID, cfg.DeviceID, d.DisplayName, type)) {
    log::Printf("qorsad.attach-device.err => {}", err.Message());
    return err;
  }
  // As in createDevice, a session that keeps its old name does not undo the link.
  if (Error err = d_.Devices.RenameSession(d.DisplayName)) {
    log::Printf("qorsad.attach-device.rename-session.err => {}", err.Message());
  }
  d_.Device.Update({d.DisplayName, cfg.DeviceID, d.ID});
  cfg = d_.Device.Get();
  (void)d_.Devices.PushVersionUpdate(cfg.DeviceName, cfg.DeviceRemoteID, d_.Version);
  d_.Identity.SetDeviceName(cfg.DeviceName);
  log::Printf("qorsad.attach-device => {}", d.DisplayName);
  return {};
}

// The first value says whether the device was found, the second whether the question could be
// answered. Only false without an error means that the device is gone.
std::pair<bool, Error> Session::confirmDevice() {
  device::DeviceConfigData cfg = d_.Device.Get();
  // With neither a name nor a remote identifier there is no device to miss, so a fresh
  // installation passes without a call to the service.
  if (cfg.DeviceName.empty() && cfg.DeviceRemoteID.empty()) return {true, {}};
  auto devices = d_.Cloud.ListDevices();
  if (!devices) return {false, devices.error()};
  // A configuration that lost its name is repaired from the device with the same remote
  // identifier. If none has it, the comparison below fails too and the answer is not found.
  if (cfg.DeviceName.empty()) {
    for (const auto& d : *devices) {
      if (d.ID != cfg.DeviceRemoteID) continue;
      log::Printf("Recovered devicename {}", d.DisplayName);
      d_.Device.Update({d.DisplayName, cfg.DeviceID, d.ID});
      return {true, {}};
    }
  }
  const std::string want = strings::ToLowerASCII(cfg.DeviceName);
  for (const auto& d : *devices) {
    // Name and identifier must both match, the name regardless of ASCII case: local "Office-PC"
    // with identifier 7 matches remote "office-pc" with 7, but not "office-pc" with 8.
    if (strings::ToLowerASCII(d.DisplayName) == want && d.ID == cfg.DeviceRemoteID) return {true, {}};
  }
  return {false, {}};
}

void Session::confirmLocalDeviceMatchesRemote(bool logSuccess) {
  auto [found, err] = confirmDevice();
  // A listing that failed proves nothing about the device, so it must not lead to the deleted
  // state.
  if (err) {
    log::Printf("qorsad.confirm-remote failed => {}", err.Message());
    return;
  }
  if (!found) {
    reportMissingDevice();
    return;
  }
  if (logSuccess) log::Print("qorsad.confirm-remote => ok");
}

void Session::reportMissingDevice() {
  const std::string name = d_.Device.Get().DeviceName;
  log::Printf("qorsad.confirm-remote-device failed => device [{}] does not exist remotely", name);
  d_.Hooks.Post(fmt::format(
      "qorsad detected an error: the configured device [{}] does not exist remotely. Qorsad cannot continue", name));
  // The deleted state is set on the loop, while this runs on another task. The error is built now
  // and travels with the posted call, so it keeps the name read above.
  d_.Loop.Post([this, err = DeviceDeletedError(name)] { SetDeviceDeleted(err); });
  // A backup side that does not implement stopping is no failure worth a log line.
  if (Error err = d_.Backup.Stop(); err && !errors::Is(err, errors::ErrNotImplemented())) {
    log::Printf("Error stopping backup {}", err.Message());
  }
}

// --- the local API's device calls ----------------------------------------------------------------

Result<api::GetRemoteDeviceNamesResponse> Session::GetRemoteDeviceNames(const api::GetRemoteDeviceNamesRequest& r) {
  if (Error err = d_.Owner.Guard()) return errors::Fail(err);
  auto devices = d_.Cloud.ListDevices();
  if (!devices) return errors::Fail(devices.error());
  device::DeviceConfigData local = d_.Device.Get();
  api::GetRemoteDeviceNamesResponse out;
  for (const auto& d : *devices) {
    // With the filter set, only devices registered under this installation's identifier are
    // listed; without it, all of the account's names are.
    if (r.matchinglocaldeviceid() && d.InstallationID != local.DeviceID) continue;
    out.add_devicenames(d.DisplayName);
  }
  return out;
}

Result<api::CreateDeviceResponse> Session::CreateDevice(const concurrent::Context&, const api::CreateDeviceRequest& r) {
  if (Error err = d_.Owner.Guard()) return errors::Fail(err);
  auto name = CreateDeviceNamed(r.name());
  if (!name) return errors::Fail(name.error());
  api::CreateDeviceResponse out;
  // Answers the name really used, which may be the cleaned request or the host name.
  out.set_name(*name);
  return out;
}

Result<api::LinkDeviceResponse> Session::LinkDevice(const concurrent::Context&, const api::LinkDeviceRequest& r) {
  if (Error err = d_.Owner.Guard()) return errors::Fail(err);
  std::string name = CleanDeviceName(r.name());
  Error err = offLoop([&]() -> Error {
    device::DeviceConfigData cfg = d_.Device.Get();
    // A rename needs a device that is already configured; making one is left to CreateDevice.
    if (cfg.DeviceName.empty()) return errors::New("no existing device");
    if (Error err = d_.Devices.ModifyDevice(cfg.DeviceRemoteID, cfg.DeviceID, name, kDeviceType)) return err;
    // Stored only after the service accepted the name; both identifiers stay the same, so it
    // remains the same device.
    d_.Device.Update({name, cfg.DeviceID, cfg.DeviceRemoteID});
    return Error();
  });
  if (err) return errors::Fail(err);
  api::LinkDeviceResponse out;
  out.set_name(name);
  return out;
}

Result<api::ResetLocalDeviceResponse> Session::ResetLocalDevice(const api::ResetLocalDeviceRequest&) {
  if (Error err = d_.Owner.Guard()) return errors::Fail(err);
  Error err = offLoop([&]() -> Error {
    if (!LoggedIn()) return ErrNotLoggedIn();
    // The lock's own error serves only as the condition; the caller gets the fixed error.
    if (Error locked = Account()->IsLocked()) return ErrAccountLocked();
    if (Error err = d_.Backup.HandleResetLocalDevice()) return err;
    return record([&] {
      // Cleared last, so a reset that failed in the backup leaves the device marked as deleted and
      // can be asked for again.
      deviceDeleted_.Set({});
      return Error();
    });
  });
  if (err) return errors::Fail(err);
  return api::ResetLocalDeviceResponse();
}

Result<api::RestoreLocalDeviceResponse> Session::RestoreLocalDevice(const api::RestoreLocalDeviceRequest&) {
  if (Error err = d_.Owner.Guard()) return errors::Fail(err);
  Error err = offLoop([&]() -> Error {
    if (!LoggedIn()) return ErrNotLoggedIn();
    if (Error locked = Account()->IsLocked()) return ErrAccountLocked();
    // Without this check a restore would register a second remote device beside the one that still
    // exists.
    if (!DeviceDeleted()) {
      log::Print("Device was not deleted?");
      return errors::New("cannot restore non-deleted-device");
    }
    // The stored name is reused, but the service gives a new remote identifier, which createDevice
    // stores before the backups are told.
    auto created = createDevice(d_.Device.Get().DeviceName);
    if (!created) return created.error();
    // The backups take the new device's identifier, start again and are repaired.
    d_.Backup.HandleRestoreLocalDevice();
    return record([&] {
      deviceDeleted_.Set({});
      return Error();
    });
  });
  if (err) return errors::Fail(err);
  return api::RestoreLocalDeviceResponse();
}

// --- patches of older configurations -------------------------------------------------------------

void Session::performPatches() {
  // The order matters: the second patch gives the roots their device identifiers, and the third
  // reads these to recover the configuration's own. A failure is logged and the next patch still
  // runs.
  if (Error err = patchEnsureRootName()) log::Printf("Error patching root name: {}", err.Message());
  if (Error err = patchBackupDevicenameToDeviceID()) log::Printf("Error patching device: {}", err.Message());
  if (Error err = patchConfigEnsureDeviceID()) log::Printf("unable to ensure device remote id: {}", err.Message());
}

Error Session::patchEnsureRootName() {
  auto roots = d_.Database.GetRoots();
  if (!roots) return errors::Wrap(roots.error(), "patchEnsureRootName");
  for (auto& r : *roots) {
    if (!r.Name.empty()) continue;
    // A root at /data/Photos gets the name "Photos". Roots that have a name are skipped, so a run
    // after a failed save continues with those left.
    r.Name = r.Path.Base();
    if (Error err = d_.Database.SaveRoot(r)) return errors::Wrap(err, "patchEnsureRootName");
  }
  return {};
}

Error Session::patchBackupDevicenameToDeviceID() {
  auto roots = d_.Database.GetRoots();
  if (!roots) return errors::Wrap(roots.error(), "patchDevicenameToID");
  const std::string configured = d_.Device.Name();
  auto missing = std::find_if(roots->begin(), roots->end(), [](const auto& r) { return r.DeviceID.empty(); });
  // Once every root has an identifier the patch ends here, before it asks for the remote devices.
  if (missing == roots->end()) return {};
  // The configured name wins; without one, the device name kept in the first root lacking an
  // identifier is searched for.
  const std::string search = configured.empty() ? missing->Device : configured;
  auto devices = d_.Listed.ListRemoteDevices();
  if (!devices) return errors::Wrap(devices.error(), "patchDevicenameToID");
  auto match = std::find_if(devices->begin(), devices->end(),
                            [&, want = strings::ToLowerASCII(search)](const auto& d) {
                              return strings::ToLowerASCII(d.DisplayName) == want;
                            });
  if (match == devices->end() || match->ID.empty()) {
    return errors::Errorf("Could not discover device identifier for {}", search);
  }
  for (auto& r : *roots) {
    // Every root is rewritten, including those that had an identifier, so that all name the same
    // device.
    r.DeviceID = match->ID;
    r.Device = search;
    if (Error err = d_.Database.SaveRoot(r)) return errors::Errorf("Error saving root after patch: {}", err.Message());
  }
  return {};
}

Error Session::patchConfigEnsureDeviceID() {
  device::DeviceConfigData cfg = d_.Device.Get();
  if (!cfg.DeviceRemoteID.empty()) return {};
  log::Print("no remote device id. recovering...");
  auto roots = d_.Database.GetRoots();
  if (!roots) return errors::Wrap(roots.error(), "patchConfigEnsureDeviceRemoteID");
  auto devices = d_.Listed.ListRemoteDevices();
  if (!devices) return devices.error();
  for (const auto& r : *roots) {
    if (r.DeviceID.empty()) continue;
    for (const auto& d : *devices) {
      // A root's identifier counts only if that device also bears the configured name. With a root
      // of device 42 and the local name "Laptop", a listed "laptop" with identifier 42 makes 42
      // the remote identifier.
      if (d.ID == r.DeviceID && strings::ToLowerASCII(d.DisplayName) == strings::ToLowerASCII(cfg.DeviceName)) {
        d_.Device.Update({cfg.DeviceName, cfg.DeviceID, d.ID});
        return {};
      }
    }
  }
  // Finding no match is not an error: the remote identifier stays empty and the next start tries
  // again.
  return {};
}

}  // namespace qorsa::session

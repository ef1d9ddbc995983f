// Making this computer a device of the account, checking that it still is one, bringing it
// back after it was deleted elsewhere, and the patches of configurations of older versions.
#include <algorithm>

#include "exe/qorsad/daemon/daemon.h"
#include "exe/qorsad/daemon/devices.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/log/log.h"
#include "pkg/network/qftp/transport.h"
#include "pkg/proto/qerror/qerror.pb.h"
#include "pkg/strings/strings.h"

namespace qorsa::daemon {

namespace {

// Appends cp to out as UTF-8 in one to four bytes, the lead byte holding the top bits and each
// later byte six more. U+00E9 takes the second branch: 0xE9 >> 6 is 3, giving 0xC3, and the low
// six bits 0x29 give 0xA9.
void Append(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One character from s at i: its code point and length; U+FFFD and 1 for an invalid byte.
std::pair<uint32_t, size_t> Decode(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // The length check comes before the later bytes are read, so a sequence cut off by the end of s
  // never reads past it.
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  // Strips the length marker from the lead byte. For 0xC3 0xA9 this leaves 3, and the loop makes
  // it (3 << 6) | 0x29, which is 0xE9.
  uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) {
    // Reports a length of 1, so the caller resumes at the very next byte and a good character
    // after a broken one is kept.
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses a value spelled with more bytes than it needs: 0xE0 0x80 0xAF decodes to 0x2F, which
  // fits in one byte. Surrogate halves are refused below as they are not characters.
  bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, n};
}

}  // namespace

// Drops DEL and the control characters below 32 except the newline, and puts U+FFFD in place of
// invalid bytes. "a\tb" becomes "ab"; a name of tabs alone becomes empty, which createDevice
// answers with the host name.
std::string CleanDeviceName(std::string_view requested) {
  std::string out;
  for (size_t i = 0; i < requested.size();) {
    auto [cp, n] = Decode(requested, i);
    i += n;
    if ((cp < 32 && cp != '\n') || cp == 127) continue;
    Append(out, cp);
  }
  return out;
}

Error DeviceDeletedError(const std::string& name) {
  return coded::Errorf(qerror::Error::DeviceDeletedError,
                       "device [{}] does not exist remotely. Qorsad cannot continue. You must reset your configuration",
                       name);
}

// Registers the device with the service first and stores it locally only after that succeeded, so
// a failure leaves the configuration as it was. Returns the name really used, which can differ
// from the requested one.
Result<std::string> Daemon::createDevice(const std::string& requested) {
  std::string name = CleanDeviceName(requested);
  if (name.empty()) name = rt_.Hostname;
  if (name.empty()) return errors::Fail(errors::New("could not get default devicename"));
  log::Printf("qorsad.create-device.creating {} ({})", name, "WORKSTATION");
  device::DeviceConfigData cfg = s_.Device->Get();
  auto id = s_.CloudDeviceCalls->CreateDevice(cfg.DeviceID, name, "WORKSTATION");
  if (!id) {
    log::Printf("qorsad.created-device.err => {}", id.error().Message());
    return errors::Fail(id.error());
  }
  // The device already exists at this point, so a failed session rename is logged and does not
  // undo or fail the creation.
  if (Error err = s_.CloudDeviceCalls->RenameSession(name)) {
    log::Printf("qorsad.created-device.rename-session.err => {}", err.Message());
  }
  log::Printf("qorsad.created-device => {}", name);
  // The fields are name, installation identifier and remote identifier; only the installation
  // identifier is carried over from the old configuration.
  s_.Device->Update({name, cfg.DeviceID, *id});
  qftp::SetDeviceName(name);
  (void)s_.CloudDeviceCalls->PushVersionUpdate(name, *id, rt_.Version);
  return name;
}

// Takes over an existing device of the account by writing this computer's installation identifier
// into it. The local configuration changes only after the service accepted that.
Error Daemon::linkToDevice(const qftp::Device& d) {
  // Outside the desktop app the device's own type is replaced by "CLI".
  std::string type = rt_.IsDesktopApp ? d.Type : "CLI";
  device::DeviceConfigData cfg = s_.Device->Get();
  if (d.InstallationID != cfg.DeviceID) {
    log::Printf("qorsad.attach-device => changing remote installation ID from {} to {}", d.InstallationID,
                cfg.DeviceID);
  }
  if (Error err = s_.CloudDeviceCalls->ModifyDevice(d.ID, cfg.DeviceID, d.DisplayName, type)) {
    log::Printf("qorsad.attach-device.err => {}", err.Message());
    return err;
  }
  if (Error err = s_.CloudDeviceCalls->RenameSession(d.DisplayName)) {
    log::Printf("qorsad.attach-device.rename-session.err => {}", err.Message());
  }
  s_.Device->Update({d.DisplayName, cfg.DeviceID, d.ID});
  // Read again so that the version update and the transport use the name and identifier just
  // stored.
  cfg = s_.Device->Get();
  (void)s_.CloudDeviceCalls->PushVersionUpdate(cfg.DeviceName, cfg.DeviceRemoteID, rt_.Version);
  qftp::SetDeviceName(cfg.DeviceName);
  log::Printf("qorsad.attach-device => {}", d.DisplayName);
  return {};
}

// The flag says whether the device was found, the error whether the question could be answered.
// False without an error means the list was fetched and the device is not in it.
std::pair<bool, Error> Daemon::confirmDevice() {
  device::DeviceConfigData cfg = s_.Device->Get();
  // With neither name nor remote identifier there is nothing to compare, so this counts as found
  // and the service is not asked.
  if (cfg.DeviceName.empty() && cfg.DeviceRemoteID.empty()) return {true, {}};
  auto devices = s_.Cloud->ListDevices();
  if (!devices) return {false, devices.error()};
  // A missing name is recovered through the remote identifier. If no device has it, the comparison
  // below decides.
  if (cfg.DeviceName.empty()) {
    for (const auto& d : *devices) {
      if (d.ID != cfg.DeviceRemoteID) continue;
      log::Printf("Recovered devicename {}", d.DisplayName);
      s_.Device->Update({d.DisplayName, cfg.DeviceID, d.ID});
      return {true, {}};
    }
  }
  const std::string want = strings::ToLowerASCII(cfg.DeviceName);
  for (const auto& d : *devices) {
    // Both must match: the name without regard to ASCII case, the identifier exactly. A device
    // with the right identifier under another name is not accepted.
    if (strings::ToLowerASCII(d.DisplayName) == want && d.ID == cfg.DeviceRemoteID) return {true, {}};
  }
  return {false, {}};
}

void Daemon::confirmLocalDeviceMatchesRemote(bool logSuccess) {
  auto [found, err] = confirmDevice();
  // A failed listing proves nothing about the device, so it is logged and the device is not marked
  // as deleted.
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

void Daemon::reportMissingDevice() {
  const std::string name = s_.Device->Get().DeviceName;
  log::Printf("qorsad.confirm-remote-device failed => device [{}] does not exist remotely", name);
  s_.Hooks->Post(fmt::format(
      "qorsad detected an error: the configured device [{}] does not exist remotely. Qorsad cannot continue", name));
  SetDeviceDeleted(DeviceDeletedError(name));
  // A backup that answers "not implemented" has nothing to stop, so that error is not logged.
  if (Error err = s_.Backup->Stop(); err && !errors::Is(err, errors::ErrNotImplemented())) {
    log::Printf("Error stopping backup {}", err.Message());
  }
}

// The argument is ignored: the event only prompts a fresh check against the service's device list,
// which decides.
void Daemon::OnDeviceDeleted(const std::string&) { confirmLocalDeviceMatchesRemote(true); }

void Daemon::ThisDeviceDidWake() { confirmLocalDeviceMatchesRemote(false); }

// Must run on the loop, and only while the device is marked as deleted. If creating the device
// fails, the mark stays, so the restore can be tried again.
Error Daemon::handleRestoreLocalDevice() {
  loop_.AssertOwned();
  if (!*deviceDeleted_.Get()) {
    log::Print("Device was not deleted?");
    return errors::New("cannot restore non-deleted-device");
  }
  auto created = createDevice(s_.Device->Get().DeviceName);
  if (!created) return created.error();
  // The backups take the new device's identifier, start again and are repaired.
  s_.Backup->HandleRestoreLocalDevice();
  deviceDeleted_.Set({});
  return {};
}

// --- patches of older configurations ---------------------------------------------------------------

void Daemon::performPatches() {
  if (Error err = patchEnsureRootName()) log::Printf("Error patching root name: {}", err.Message());
  if (Error err = patchBackupDevicenameToDeviceID()) log::Printf("Error patching device: {}", err.Message());
  if (Error err = patchConfigEnsureDeviceID()) log::Printf("unable to ensure device remote id: {}", err.Message());
}

Error Daemon::patchEnsureRootName() {
  auto roots = s_.Database->GetRoots();
  if (!roots) return errors::Wrap(roots.error(), "patchEnsureRootName");
  for (auto& r : *roots) {
    // Named roots are skipped, so a run that stopped at a failed save can be repeated and goes on
    // with the rest.
    if (!r.Name.empty()) continue;
    r.Name = r.Path.Base();
    if (Error err = s_.Database->SaveRoot(r)) return errors::Wrap(err, "patchEnsureRootName");
  }
  return {};
}

Error Daemon::patchBackupDevicenameToDeviceID() {
  auto roots = s_.Database->GetRoots();
  if (!roots) return errors::Wrap(roots.error(), "patchDevicenameToID");
  const std::string configured = s_.Device->Name();
  auto missing = std::find_if(roots->begin(), roots->end(), [](const auto& r) { return r.DeviceID.empty(); });
  // With an identifier on every root, or no roots at all, the service is not asked.
  if (missing == roots->end()) return {};
  // Without a configured name, the first root lacking an identifier supplies the name to look for.
  const std::string search = configured.empty() ? missing->Device : configured;
  auto devices = s_.Cloud->ListDevices();
  if (!devices) return errors::Wrap(devices.error(), "patchDevicenameToID");
  auto match = std::find_if(devices->begin(), devices->end(),
                            [&, want = strings::ToLowerASCII(search)](const auto& d) {
                              return strings::ToLowerASCII(d.DisplayName) == want;
                            });
  if (match == devices->end() || match->ID.empty()) {
    return errors::Errorf("Could not discover device identifier for {}", search);
  }
  // Once the device is known, all roots get its identifier and the searched name, including those
  // that already had one.
  for (auto& r : *roots) {
    r.DeviceID = match->ID;
    r.Device = search;
    if (Error err = s_.Database->SaveRoot(r)) return errors::Errorf("Error saving root after patch: {}", err.Message());
  }
  return {};
}

Error Daemon::patchConfigEnsureDeviceID() {
  device::DeviceConfigData cfg = s_.Device->Get();
  if (!cfg.DeviceRemoteID.empty()) return {};
  log::Print("no remote device id. recovering...");
  auto roots = s_.Database->GetRoots();
  if (!roots) return errors::Wrap(roots.error(), "patchConfigEnsureDeviceRemoteID");
  auto devices = s_.Cloud->ListDevices();
  if (!devices) return devices.error();
  for (const auto& r : *roots) {
    if (r.DeviceID.empty()) continue;
    for (const auto& d : *devices) {
      // The root's identifier must belong to a listed device that also carries the configured
      // name, so a root of another device is not adopted.
      if (d.ID == r.DeviceID && strings::ToLowerASCII(d.DisplayName) == strings::ToLowerASCII(cfg.DeviceName)) {
        s_.Device->Update({cfg.DeviceName, cfg.DeviceID, d.ID});
        return {};
      }
    }
  }
  // Finding no match is not an error; the remote identifier simply stays empty.
  return {};
}

void Daemon::startLoggedIn() {
  // The patches fill in the remote identifier that the device check compares, so they go first.
  performPatches();
  confirmLocalDeviceMatchesRemote(true);
  // A failed start is logged and does not keep the account refresh below from running.
  if (Error err = s_.Backup->Start(); err && !errors::Is(err, errors::ErrNotImplemented())) {
    log::Printf("backup start => {}", err.Message());
  }
  (void)loop_.Run([&] {
    if (Error err = ensureUpdatedConfigAccountInfo().second) {
      log::Printf("qorsad.startup.updateUserinfo.err => {}", err.Message());
    }
    return Error();
  });
}

}  // namespace qorsa::daemon

// The device calls of the cloud client that device creation, linking and recovery make, a
// stand-in that refuses them, and the helpers of those calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/network/qftp/port.h"

namespace qorsa::session {

class DeviceCalls {
 public:
  virtual ~DeviceCalls() = default;
  // The new device's identifier.
  virtual Result<std::string> CreateDevice(const std::string& installationID, const std::string& name,
                                           const std::string& type) = 0;
  virtual Error ModifyDevice(const std::string& id, const std::string& installationID, const std::string& name,
                             const std::string& type) = 0;
  // Names the current login session after the device.
  virtual Error RenameSession(const std::string& name) = 0;
  virtual Error PushVersionUpdate(const std::string& name, const std::string& id, const std::string& version) = 0;
};

// The account's devices as the remote listing gives them: the service's list, or the copy kept
// at the last listing that succeeded when the service cannot be asked.
class DeviceList {
 public:
  virtual ~DeviceList() = default;
  virtual Result<std::vector<qftp::Device>> ListRemoteDevices() = 0;
};

class UnavailableDeviceCalls final : public DeviceCalls {
 public:
  Result<std::string> CreateDevice(const std::string&, const std::string&, const std::string&) override {
    return errors::Fail(errors::ErrNotImplemented());
  }
  Error ModifyDevice(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return errors::ErrNotImplemented();
  }
  Error RenameSession(const std::string&) override { return errors::ErrNotImplemented(); }
  Error PushVersionUpdate(const std::string&, const std::string&, const std::string&) override {
    return errors::ErrNotImplemented();
  }
};

// The requested name as UTF-8 characters (an invalid byte becomes U+FFFD) without the control
// characters below 32 (the line feed stays) and without 127.
std::string CleanDeviceName(std::string_view requested);

// Coded 1000: the configured device does not exist remotely.
Error DeviceDeletedError(const std::string& name);

}  // namespace qorsa::session

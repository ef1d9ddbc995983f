// The device calls of the cloud client that device creation, linking and recovery make, and a
// stand-in that refuses them.
#pragma once

#include <string>

#include "pkg/errors/errors.h"

namespace qorsa::daemon {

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

}  // namespace qorsa::daemon

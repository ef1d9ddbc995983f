// The device identity: this computer's display name at the cloud service, the machine
// identifier computed locally and the identifier the service gave the device. Kept in memory
// under a lock and stored in the backup database.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "exe/qorsad/daemon/config/deviceconfig.h"
#include "exe/qorsad/daemon/db/db.h"
#include "pkg/auth/deviceid/deviceid.h"
#include "pkg/errors/errors.h"

namespace qorsa::device {

using DeviceConfigData = config::DeviceConfigData;

// The identity's storage.
class DeviceAPI {
 public:
  virtual ~DeviceAPI() = default;
  virtual Result<std::string> GetDeviceID() = 0;
  virtual Result<DeviceConfigData> LoadConfig() = 0;
  virtual Error SaveConfig(const DeviceConfigData& data) = 0;
};

// Over the backup database; the machine identifier is this computer's device identifier.
class DeviceDatabase : public DeviceAPI {
 public:
  DeviceDatabase(std::shared_ptr<database::Database> db, deviceid::Host host);
  Result<std::string> GetDeviceID() override;
  Result<DeviceConfigData> LoadConfig() override;
  Error SaveConfig(const DeviceConfigData& data) override;

 private:
  std::shared_ptr<database::Database> db_;
  deviceid::Host host_;
};

class Device {
 public:
  // Fails when the machine identifier cannot be computed. A stored identity of another
  // machine identifier keeps its name and remote identifier and is stored again.
  static Result<std::shared_ptr<Device>> NewDevice(std::shared_ptr<DeviceAPI> api);
  virtual ~Device() = default;

  // Name, the computed identifier and the remote identifier.
  virtual DeviceConfigData Get();
  virtual std::string Name();
  // Forgets name and remote identifier (in memory only).
  virtual void Reset();
  // Takes name and remote identifier (never the given DeviceID) and stores the result.
  virtual void Update(const DeviceConfigData& data);

  Result<std::string> GetDeviceID();
  Result<DeviceConfigData> LoadConfig();
  Error SaveConfig(const DeviceConfigData& data);

 protected:
  // Without storage: the stand-in of port.h.
  Device() = default;

 private:
  std::mutex mu_;
  std::shared_ptr<DeviceAPI> api_;
  std::string id_;
  DeviceConfigData data_;
};

}  // namespace qorsa::device

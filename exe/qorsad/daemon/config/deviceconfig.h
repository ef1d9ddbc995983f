// The device identity record, shared by the backup database that stores it and the device
// identity that keeps it.
#pragma once

#include <string>

namespace qorsa::config {

struct DeviceConfigData {
  std::string DeviceName;      // the display name at the service; empty until created or linked
  std::string DeviceID;        // the machine identifier
  std::string DeviceRemoteID;  // the identifier the service gave the device
  bool operator==(const DeviceConfigData&) const = default;
};

}  // namespace qorsa::config

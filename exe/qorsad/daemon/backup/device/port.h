// What the daemon core needs of the device identity, and a stand-in until it exists.
#pragma once

#include <string>

namespace qorsa::device {

// The local device's identity.
struct DeviceConfigData {
  std::string DeviceName;
  std::string DeviceID;
  std::string DeviceRemoteID;
  void Reset() { *this = {}; }
};

class Device {
 public:
  virtual ~Device() = default;
  virtual DeviceConfigData Get() = 0;
};

// No device identity yet: the empty record.
class Unavailable : public Device {
 public:
  DeviceConfigData Get() override { return {}; }
};

}  // namespace qorsa::device

// What the daemon core needs of the device identity, and a stand-in until it is wired in.
#pragma once

#include "exe/qorsad/daemon/backup/device/device.h"

namespace qorsa::device {

// No device identity yet: the empty record, and no storage behind it.
class Unavailable : public Device {
 public:
  DeviceConfigData Get() override { return {}; }
};

}  // namespace qorsa::device

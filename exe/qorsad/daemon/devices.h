// Helpers of device creation, linking and recovery.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace qorsa::daemon {

// The requested name as UTF-8 characters (an invalid byte becomes U+FFFD) without the control
// characters below 32 (the line feed stays) and without 127.
std::string CleanDeviceName(std::string_view requested);

// Coded 1000: the configured device does not exist remotely.
Error DeviceDeletedError(const std::string& name);

}  // namespace qorsa::daemon

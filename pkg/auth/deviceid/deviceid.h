// The identifier of this computer that the daemon reports as its device: 32 lower-case
// hexadecimal digits, the MD5 of the host identifier or, without one, of the first usable
// hardware address.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::deviceid {

struct Interface {
  std::string name;
  bool up = false;
  std::string hardwareAddr;  // raw bytes; empty when the interface has none (or only zeros)
};

// Network interfaces in the order the system gives them.
using InterfaceLister = std::function<Result<std::vector<Interface>>()>;

// Where the identifier is read from; a test points it at its own root and interfaces.
struct Host {
  fsenv::Env* env = nullptr;  // required
  localpath::LPath root = localpath::NewFromAbsolute("/");
  InterfaceLister interfaces;  // the system's when empty
};

// The system's interfaces (getifaddrs).
Result<std::vector<Interface>> SystemInterfaces();

// "0a:1b:2c:3d:4e:5f".
std::string FormatHardwareAddr(std::string_view raw);

Result<std::string> GetDeviceID(const Host& host);

}  // namespace qorsa::deviceid

// The start options of the daemon, filled once by the entry and kept by the Daemon.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/path/localpath/localpath.h"

namespace qorsa::config {

struct RunTimeConfig {
  bool Slow = false;        // "slow" or "lowmem"
  bool DontUpdate = false;  // never set
  bool TraceQftp = false;   // "traceqftp"
  std::string Version;
  std::string Hostname;
  // The value after "proxy" as typed; may hold credentials, so it is never logged.
  std::string ProxyOverride;
  localpath::LPath AppdataPath;  // the data directory
  std::string DeviceType;        // "CLI" or "WORKSTATION"
  bool IsDesktopApp = false;
  int64_t OwnerPID = 0;
  std::string OwnerProcessName;
  std::string Executable;  // the running program's file; empty when it could not be read
};

}  // namespace qorsa::config

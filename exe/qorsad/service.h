// What the entry hands to the service run: the start options, the process's log file (its
// followers serve the live-log call, its Clean is the daemon's log reset) and the crash hub.
//
// The service run provides, in exe/qorsad/daemon/servicerun/servicerun.h:
//   std::unique_ptr<qorsa::servicerunner::Service> qorsa::servicerun::NewService(qorsa::qorsad::ServiceContext ctx);
// The entry runs it with the signal-waiting runner; the port words are read (and consumed)
// through qorsa::args::GetIfContains by the service run itself.
#pragma once

#include <functional>
#include <memory>

#include "exe/qorsad/daemon/config/runtimeconfig.h"
#include "exe/qorsad/daemon/log/logger.h"
#include "pkg/process/servicerunner/servicerunner.h"
#include "pkg/report/crash/crash.h"

namespace qorsa::qorsad {

// Link-time settings.
inline constexpr const char* kVersion = QORSA_VERSION;
inline constexpr const char* kDesktopEdition = "false";
inline constexpr const char* kReleaseChannel = "developer";

inline bool IsDesktopEdition() { return std::string_view(kDesktopEdition) == "true"; }

struct ServiceContext {
  config::RunTimeConfig cfg;
  std::shared_ptr<daemonlog::Logger> logger;
  std::shared_ptr<crash::Hub> hub;
  // "profile" was given: the service run opens the profiling server.
  bool profile = false;
};

using ServiceFactory = std::function<std::unique_ptr<servicerunner::Service>(ServiceContext ctx)>;

}  // namespace qorsa::qorsad

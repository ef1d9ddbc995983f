// The service run: from the entry's start options to a serving local API, until a termination
// signal or the Shutdown call ends the process.
//
// Start makes (or reuses) the API token, loads the TLS pair (the files the system configuration
// names, else the built-in pair), builds the daemon and the API adapter, serves both local
// services on the API address over TLS and starts the daemon.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exe/qorsad/daemon/apiserver/apiserver.h"
#include "exe/qorsad/daemon/debugstate/debugstate.h"
#include "exe/qorsad/daemon/localapi/localapi.h"
#include "exe/qorsad/daemon/profiling/profiling.h"
#include "pkg/errors/errors.h"
#include "pkg/runtime/runtime.h"

namespace grpc {
class Server;
}

namespace qorsa::servicerun {

inline constexpr size_t kMaxMessageSize = 32 * 1024 * 1024;

struct Options {
  runtime::Runtime rt;          // the disk through rt.env
  debugstate::DebugState* debug = nullptr;  // required: the process's debug switches
  std::string dataDir;          // where the API token lives
  std::string listenAddr;       // ListenAddr of the system configuration file; empty: 127.0.0.1
  std::string port;             // the port word's value; empty: 14443
  bool desktopEdition = false;  // listens on 127.0.0.1:0
  std::string certFile;         // TLSCertFile; empty: the built-in certificate
  std::string keyFile;          // TLSKeyFile; empty: the built-in key
  std::string releaseChannel = "developer";
  std::string version;
  // Builds the daemon behind the local API.
  std::function<Result<std::unique_ptr<localapi::Host>>()> newDaemon;
  apiserver::LiveLog* log = nullptr;
  crash::CrashReporter* crash = nullptr;
  std::string logfilePath;  // Hello's log file; empty when there is none
  std::string executable;   // Hello's program file; empty when unknown
  // Required: the process argument list as it stands.
  std::function<std::vector<std::string>()> args;
  int profilingPort = profiling::kDefaultPort;
};

// host ":" port as the options give it.
std::string ListenAddress(const Options& o);

// Serves the local API, which reaches the process through it: the local API's Shutdown ends the
// process with std::_Exit once stdio is flushed.
class Service final : private apiserver::Process {
 public:
  explicit Service(Options options);
  ~Service() override;

  Error Start();
  // Stops the daemon, then ends the open streams of the local API.
  Error Stop();
  // The bound address, "127.0.0.1:14443"; empty before Start.
  std::string Address() const { return address_; }
  profiling::ProfilingServer& Profiling() { return profiling_; }
  // Replaces the end action (the end hook handed to the adapter runs whatever is set then).
  void SetOnEnd(std::function<void()> onEnd);

 private:
  // What the local API asks of the process.
  std::vector<std::string> Args() override;
  void SetProfiling(bool on) override;
  void End() override;
  void Exit(int code) override;

  Options options_;
  profiling::ProfilingServer profiling_;
  std::unique_ptr<localapi::Host> daemon_;
  std::unique_ptr<apiserver::APIServer> api_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
  std::atomic<bool> started_{false};
  std::mutex onEndMu_;
  std::function<void()> onEnd_ = [] {};
};

// Blocks until SIGINT or SIGTERM arrives (their default effect is restored afterwards).
void WaitForTermination();

// Start, wait for a termination signal, Stop: the process's exit code (0, or 1 after a logged
// failure).
int Run(Service& service, const std::function<void()>& wait = WaitForTermination);

}  // namespace qorsa::servicerun

// The entry's way in (NewService).
#include "exe/qorsad/daemon/servicerun/newservice.h"

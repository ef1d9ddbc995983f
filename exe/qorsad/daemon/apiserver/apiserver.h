// The local API adapter: one object serving api.Qorsa and photos.Photos.
//
// Every call passes one hook first: the caller must present the API token; a unary call is held
// back by its debug delay and logged while call logging is on; a failure that wraps a known
// error leaves as its coded API error; and a handler that crashes is logged with its stack,
// reported and flushed before the process ends.
//
// Each call of the daemon's areas goes to the face that localapi::Backends names for it.
//
// This header stays free of generated service code so that the service run does not pay for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exe/qorsad/daemon/debugstate/debugstate.h"
#include "exe/qorsad/daemon/localapi/localapi.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/errors/errors.h"
#include "pkg/report/crash/crash.h"

namespace grpc {
class Service;
}  // namespace grpc

namespace qorsa::apiserver {

// One live follower of the process log.
class LogFollower {
 public:
  enum class Next { kChunk, kClosed, kTimeout };
  virtual ~LogFollower() = default;
  // Waits up to `wait` for the next chunk of log bytes.
  virtual Next Receive(std::string* chunk, std::chrono::milliseconds wait) = 0;
};

// The process log as the live-log call sees it.
class LiveLog {
 public:
  virtual ~LiveLog() = default;
  virtual std::shared_ptr<LogFollower> Join() = 0;
  // Removes the follower and closes it; called once per follower.
  virtual void Leave(const std::shared_ptr<LogFollower>& follower) = 0;
  // Writes bytes straight into the log file and to every follower, without a line prefix.
  virtual void Write(std::string_view bytes) = 0;
};

// What the calls ask of the process that serves them, which its service run holds.
class Process {
 public:
  virtual ~Process() = default;
  // The process argument list as it stands now.
  virtual std::vector<std::string> Args() = 0;
  // Switches the profiling server on or off (nothing when it already is).
  virtual void SetProfiling(bool on) = 0;
  // The service's end hook: runs whatever end action the service holds when called.
  virtual void End() = 0;
  // Ends the process with code.
  virtual void Exit(int code) = 0;
};

struct Options {
  // Who serves the calls of each area; a null area answers "not implemented".
  localapi::Backends backends;
  LiveLog* log = nullptr;                 // required for Tailf
  crash::CrashReporter* crash = nullptr;  // optional
  debugstate::DebugState* debug = nullptr;  // required
  // The token every caller must present (see pkg/rpc/apitoken).
  std::string apiToken;
  std::string version;
  // The listener's address, as the service run bound it.
  std::string listenAddress;
  Process* process = nullptr;  // required
  // How long Tailf waits before looking whether its caller has gone.
  std::chrono::milliseconds followerPoll{200};
  // How often a waiting stream looks whether its client cancelled.
  std::chrono::milliseconds cancelPoll{100};
  // Hello's log file path; empty when unknown.
  std::string logfilePath;
  // Hello's executable path; empty when unknown.
  std::string executable;
  // Where the memory dump is written; the memory dump call fails without one.
  fsenv::Env* env = nullptr;
  // The calls' deadlines; required.
  concurrent::Clock* clock = nullptr;
  // The build's release channel: the remote path operations answer only in "internal" and
  // "developer" builds.
  std::string releaseChannel;
};

class APIServer {
 public:
  virtual ~APIServer() = default;
  // The two services to register, api.Qorsa first.
  virtual std::vector<grpc::Service*> Services() = 0;
  // Ends every open streaming call, and every later one at once: the server stops.
  virtual void StopStreams() = 0;
  const std::string& hostname() const { return hostname_; }
  const std::string& executable() const { return executable_; }

 protected:
  std::string hostname_;
  std::string executable_;
};

// Builds the adapter; never fails (a host name or program path that cannot be had stays empty
// and is logged).
std::unique_ptr<APIServer> NewAPIServer(Options options);

// The identity provider's maintenance failure ("503: Maintanence is active"). A call failing
// with it, or with an error wrapping it, answers the coded error 11 (SessionMaintenance).
const Error& ErrMaintenance();

// The coded error that err leaves the API as: the error map's code when err is or wraps one of
// its errors, otherwise err unchanged.
Error TransformError(const Error& err);

// The note Tailf writes first while the log also goes to standard output.
inline constexpr std::string_view kStdoutlogNote =
    "Note: The log is also currently written to qorsad's stdout. Start qorsad without the "
    "'stdoutlog' option to prevent this.\n\n";

}  // namespace qorsa::apiserver

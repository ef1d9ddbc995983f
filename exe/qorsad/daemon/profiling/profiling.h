// The profiling server: diagnostic pages of the running process on the loopback interface.
//
// It serves what this process can honestly tell under the usual profile paths: an index, the
// command line (proxy credentials hidden), the thread list and memory statistics. The other
// profiles answer 501 "not supported". One slot per process; switching on twice keeps one server.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/file/fsenv/fsenv.h"

namespace httplib {
class Server;
}
namespace qorsa::apiserver {
class Process;
}

namespace qorsa::profiling {

inline constexpr int kDefaultPort = 14444;

// The argument list with the user and password of a proxy word's value replaced by "xxxxx".
std::vector<std::string> RedactArgs(std::vector<std::string> args);

class ProfilingServer {
 public:
  // The thread and memory pages read the process's files under /proc through env; the command
  // line is the process's argument list as it stands, asked of process as the local API asks it.
  // Port 0 lets the system choose.
  ProfilingServer(fsenv::Env& env, apiserver::Process& process, int port = kDefaultPort);
  ~ProfilingServer();

  // Starts serving unless a server is already in the slot. A port that is taken leaves the
  // server in the slot without serving.
  void Setup();
  // Stops and empties the slot; nothing when it is empty.
  void Teardown();
  // The bound port while serving, 0 otherwise.
  int port() const;

 private:
  fsenv::Env& env_;
  apiserver::Process& process_;
  int wantPort_;
  mutable std::mutex mu_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace qorsa::profiling

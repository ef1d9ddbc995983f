#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "exe/qorsa-cli/cmd/dial.h"
#include "exe/qorsa-cli/cmd/root.h"
#include "exe/qorsad/daemon/config/sysconfig.h"
#include "pkg/rpc/grpclog/grpclog.h"
#include "whitelabels/whitelabels.h"

int main(int argc, char** argv) {
  using namespace qorsa;
  // The command reports a call that failed in its own words; the library's lines about it
  // would only reach the terminal raw.
  grpclog::RouteToProcessLog(grpclog::Keep::None);
  // The build's brand record: a broken one stops the program here, before any command runs.
  (void)whitelabels::Active();
  cmd::Environment env;
  env.version = QORSA_VERSION;
  env.clock = &concurrent::RealClock();
  fsenv::Env& fs = fsenv::Default();
  env.fs = &fs;
  env.dialOptions = [&fs]() -> Result<qorsadclient::DialOptions> {
    auto cert = assets::Asset(assets::kDaemonCert);
    if (!cert) {
      std::fprintf(stderr, "%s\n", cert.error().Message().c_str());
      std::exit(1);
    }
    return cmd::DefaultDialOptions(fs, *cert);
  };
  // A file the daemon cannot read either is the daemon's to report; the built-in sites serve.
  if (auto configured = config::GetEndpoints(fs)) env.sites = cmd::SitesOf(*configured);
  env.apiToken = [&fs] { return cmd::ReadApiToken(fs); };
  env.apiTokenSource = [&fs] { return cmd::ApiTokenSource(fs); };
  std::unique_ptr<qorsadclient::Cli> connection;
  env.keepConnection = &connection;
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = cmd::Execute(args, env);
  // Out without closing the connection or running destructors: winding down the RPC layer
  // (its threads, the channel) takes longer than a command, and the kernel closes the socket.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

#include <cstdio>
#include <string>
#include <vector>

#include "assets/assets.h"
#include "exe/qorsa-cli/cmd/dial.h"
#include "exe/qorsa-cli/cmd/root.h"

int main(int argc, char** argv) {
  using namespace qorsa;
  cmd::Environment env;
  env.version = QORSA_VERSION;
  env.dialOptions = []() -> Result<qorsadclient::DialOptions> {
    auto cert = assets::Asset(assets::kDaemonCert);
    if (!cert) {
      std::fprintf(stderr, "%s\n", cert.error().Message().c_str());
      std::exit(1);
    }
    return cmd::DefaultDialOptions(*cert);
  };
  env.apiToken = cmd::ReadApiToken;
  env.apiTokenSource = cmd::ApiTokenSource;
  std::vector<std::string> args(argv + 1, argv + argc);
  return cmd::Execute(args, env);
}

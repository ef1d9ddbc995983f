#include "exe/qorsa-cli/cmd/dial.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "exe/qorsa-cli/cmd/texts.h"
#include "exe/qorsad/daemon/config/sysconfig.h"
#include "pkg/rpc/apitoken/apitoken.h"

namespace qorsa::cmd {

Result<qorsadclient::DialOptions> DefaultDialOptions(std::string_view builtinCert) {
  qorsadclient::DialOptions o;
  o.rootPem = std::string(builtinCert);
  std::string certFile;
  if (const char* env = std::getenv(kCertFileEnv); env != nullptr && *env != '\0') {
    certFile = env;
  } else if (auto configured = config::GetOverriddenTLSCertFile(); configured && !configured->String().empty()) {
    certFile = configured->String();
  }
  if (!certFile.empty()) {
    std::ifstream f(certFile, std::ios::binary);
    if (!f) return errors::Fail(errors::PathError("open", certFile, errno));
    std::stringstream ss;
    ss << f.rdbuf();
    o.rootPem = ss.str();
  }
  return o;
}

namespace {

Result<std::string> TokenDataDir() {
  if (auto configured = config::GetOverriddenDataDir(); configured && !configured->String().empty()) {
    return configured->String();
  }
  auto home = HomePath();
  if (!home) return errors::Fail(home.error());
  return home->String() + "/.qorsad";
}

}  // namespace

std::string ApiTokenSource() {
  if (const char* env = std::getenv(apitoken::kEnvVar); env != nullptr && *env != '\0') return apitoken::kEnvVar;
  auto dataDir = TokenDataDir();
  if (!dataDir) return std::string(apitoken::kFileName);
  return *dataDir + "/" + std::string(apitoken::kFileName);
}

Result<std::string> ReadApiToken() {
  auto dir = TokenDataDir();
  if (!dir) return errors::Fail(dir.error());
  const std::string& dataDir = *dir;
  auto token = apitoken::Read(fsenv::Default(), dataDir);
  if (!token) {
    return errors::Fail(errors::WithInner(
        fmt::format("cannot read the API token of qorsad from {}/{} (or {}): {}", dataDir, apitoken::kFileName,
                    apitoken::kEnvVar, token.error().Message()),
        token.error()));
  }
  return *token;
}

}  // namespace qorsa::cmd

/*
 * Works out the certificate and API token used to connect to the daemon. Each lookup goes from the
 * environment to the system configuration file to a default, and an empty value counts as not set.
 * Reading the token and naming its source share one folder lookup, so both speak of the same file.
 */
#include "exe/qorsa-cli/cmd/dial.h"

#include <cstdlib>

#include <fmt/core.h>

#include "exe/qorsa-cli/cmd/texts.h"
#include "exe/qorsad/daemon/config/sysconfig.h"
#include "pkg/rpc/apitoken/apitoken.h"
#include "pkg/path/files/cmdline.h"

namespace qorsa::cmd {

Result<qorsadclient::DialOptions> DefaultDialOptions(fsenv::Env& fs, std::string_view builtinCert) {
  qorsadclient::DialOptions o;
  o.rootPem = std::string(builtinCert);
  std::string certFile;
  if (const char* env = std::getenv(kCertFileEnv); env != nullptr && *env != '\0') {
    certFile = env;
  } else if (auto configured = config::GetOverriddenTLSCertFile(fs); configured && !configured->String().empty()) {
    certFile = configured->String();
  }
  // A file that was named but cannot be read is an error; builtinCert stays in use just when no
  // file was named.
  if (!certFile.empty()) {
    auto path = files::FromCommandLine(certFile);
    if (!path) return errors::Fail(GivenPathError("open", certFile, path.error()));
    auto pem = fsenv::ReadFile(fs, *path);
    if (!pem) return errors::Fail(GivenPathError("open", certFile, pem.error()));
    o.rootPem = std::move(*pem);
  }
  return o;
}

namespace {

Result<std::string> TokenDataDir(fsenv::Env& fs) {
  if (auto configured = config::GetOverriddenDataDir(fs); configured && !configured->String().empty()) {
    return configured->String();
  }
  auto home = HomePath();
  if (!home) return errors::Fail(home.error());
  return home->String() + "/.qorsad";
}

}  // namespace

std::string ApiTokenSource(fsenv::Env& fs) {
  if (const char* env = std::getenv(apitoken::kEnvVar); env != nullptr && *env != '\0') return apitoken::kEnvVar;
  auto dataDir = TokenDataDir(fs);
  // There is no error to return here, so without a folder the bare file name has to do.
  if (!dataDir) return std::string(apitoken::kFileName);
  return *dataDir + "/" + std::string(apitoken::kFileName);
}

Result<std::string> ReadApiToken(fsenv::Env& fs) {
  auto dir = TokenDataDir(fs);
  if (!dir) return errors::Fail(dir.error());
  const std::string& dataDir = *dir;
  auto token = apitoken::Read(fs, dataDir);
  if (!token) {
    // The cause is kept as the inner error, while the text names both places a user can put the
    // token.
    return errors::Fail(errors::WithInner(
        fmt::format("cannot read the API token of qorsad from {}/{} (or {}): {}", dataDir, apitoken::kFileName,
                    apitoken::kEnvVar, token.error().Message()),
        token.error()));
  }
  return *token;
}

}  // namespace qorsa::cmd

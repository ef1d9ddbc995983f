// The command tree of qorsa-cli and the one layer that runs it: global flags, the start-up hook
// that connects to and greets the daemon, the finish hook that reports the run's error, the
// "Error: ..." reports with usage, help, hidden commands and exit codes.
#pragma once

#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "exe/qorsa-cli/cmd/status.h"
#include "pkg/errors/errors.h"
#include "pkg/rpc/qorsad/qorsad.h"

namespace qorsa::cmd {

// Addresses of the service that the commands print or open.
struct Sites {
  ReportSites report;
  std::string docs = "https://support.qorsacloud.com";
  std::string updates = "https://get.qorsacloud.com";
};

struct Environment {
  std::istream* in = &std::cin;
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
  std::string version = "0.0.0";
  // Everything of the connection but the address: certificate, API token, deadlines. Asked
  // once, by the start-up hook of the commands that connect.
  std::function<Result<qorsadclient::DialOptions>()> dialOptions;
  // The daemon's API token; a failure is reported only when the daemon refuses the call.
  std::function<Result<std::string>()> apiToken;
  // Where apiToken reads from ("QORSA_API_TOKEN" or the file's path), for a refused token.
  std::function<std::string()> apiTokenSource;
  std::function<Result<std::string>()> hostname;
  // Starts the browser on url; failures are not reported.
  std::function<void(const std::string& url)> openBrowser;
  Sites sites;
  // The instant the status report measures a pause against; the clock when unset.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Runs one command line (without the program name) and gives the exit code.
int Execute(const std::vector<std::string>& args, const Environment& env);

// The connection settings of a real run: the daemon certificate is the file named by
// QORSAD_TLS_CERT_FILE, else TLSCertFile of the system configuration file, else builtinCert.
Result<qorsadclient::DialOptions> DefaultDialOptions(std::string_view builtinCert);
// The API token: QORSA_API_TOKEN, else the token file in the daemon's data directory (Datadir of
// the system configuration file, else ".qorsad" in the home folder). The error names the file.
Result<std::string> ReadApiToken();
// Where ReadApiToken takes the token from: the variable's name when it is set, else the file.
std::string ApiTokenSource();
inline constexpr const char* kCertFileEnv = "QORSAD_TLS_CERT_FILE";

// The machine's host name.
Result<std::string> Hostname();
// Runs the desktop's opener with url as its only argument (no shell).
void OpenBrowser(const std::string& url);

// Percent-encodes everything but unreserved characters, for a query value.
std::string QueryEscape(std::string_view text);

// The text every command but logout fails with while the session is revoked.
extern const char* const kRevokedSession;

}  // namespace qorsa::cmd

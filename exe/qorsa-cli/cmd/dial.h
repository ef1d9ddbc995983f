// How a real run reaches the daemon: its certificate and its API token.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/rpc/qorsad/qorsad.h"

namespace qorsa::cmd {

// The connection settings of a real run: the daemon certificate is the file named by
// QORSAD_TLS_CERT_FILE, else TLSCertFile of the system configuration file, else builtinCert.
Result<qorsadclient::DialOptions> DefaultDialOptions(fsenv::Env& fs, std::string_view builtinCert);
// The API token: QORSA_API_TOKEN, else the token file in the daemon's data directory (Datadir of
// the system configuration file, else ".qorsad" in the home folder). The error names the file.
Result<std::string> ReadApiToken(fsenv::Env& fs);
// Where ReadApiToken takes the token from: the variable's name when it is set, else the file.
std::string ApiTokenSource(fsenv::Env& fs);
inline constexpr const char* kCertFileEnv = "QORSAD_TLS_CERT_FILE";

}  // namespace qorsa::cmd

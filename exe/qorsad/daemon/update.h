// The update check: is a newer release offered than the one running? Nothing is downloaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/version/version.h"

namespace qorsa::daemon {

using version::Version;
using version::ParseVersion;

// The version file of the endpoints' update repository.
std::string UpdateUrl(const endpoints::Endpoints& e);

struct UpdateOptions {
  // Empty: the version file of the process-wide endpoints at the time of the check.
  std::string Url;
  std::chrono::nanoseconds Timeout = std::chrono::seconds(5);
  // The User-Agent header; the Daemon names it with the process's identity when empty.
  std::string UserAgent;
  // Certificates to trust instead of the system's and the endpoints' extra one (PEM file).
  std::string CaFile;
};

struct UpdateCheck {
  bool Newer = false;
  Version Remote;
};

// The check goes through the proxy that proxies chooses for the version file's address.
Result<UpdateCheck> CheckForUpdate(std::string_view running, const UpdateOptions& options,
                                   const httputil::ProxyChoice& proxies);

}  // namespace qorsa::daemon

// The update check: is a newer release offered than the one running? Nothing is downloaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/version/version.h"

namespace qorsa::daemon {

using version::Version;
using version::ParseVersion;

// Host name and path of the update repository, without scheme.
inline constexpr std::string_view kUpdateRepository = "updates.qorsa.io/cli";

struct UpdateOptions {
  // Tests point this at a loopback server; the default reaches the repository over https.
  std::string Url = "https://" + std::string(kUpdateRepository) + "/VERSION";
  std::chrono::nanoseconds Timeout = std::chrono::seconds(5);
  std::string UserAgent = "QorsaCli";
  // Certificates to trust instead of the system's (PEM file); empty for the system's.
  std::string CaFile;
};

struct UpdateCheck {
  bool Newer = false;
  Version Remote;
};

Result<UpdateCheck> CheckForUpdate(std::string_view running, const UpdateOptions& options);

}  // namespace qorsa::daemon

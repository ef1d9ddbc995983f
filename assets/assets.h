// Files built into the program at build time, stored gzip-compressed.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace qorsa::assets {

// The daemon's TLS certificate (PEM) and its private key (PKCS#8 PEM); a client that checks the
// server name uses "qorsad". Both programs are built with this one pair.
inline constexpr std::string_view kDaemonCert = "data/sec/qorsad.crt";
inline constexpr std::string_view kDaemonKey = "data/sec/qorsad.key";

// The decompressed content of the named asset ("data/..."; a "\" reads as "/"), decompressed
// again on every call into a string the caller owns. "Asset <name> not found" when the build
// holds no such asset.
Result<std::string> Asset(std::string_view name);

}  // namespace qorsa::assets

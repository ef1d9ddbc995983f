// The secret that a caller of the local API proves itself with.
//
// The daemon makes it once, at its first start, as a file in its data directory (readable by
// its owner only) and keeps it across restarts. Every call carries it as request metadata; a
// client reads it from the same file or from the environment.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"

namespace qorsa::apitoken {

// The file in the data directory that holds the token: 64 lower-case hexadecimal digits.
inline constexpr std::string_view kFileName = "api.token";
// The request metadata key that carries the token (gRPC keys are lower case).
inline constexpr std::string_view kMetadataKey = "x-qorsa-api-token";
// A client may take the token from this environment variable instead of the file.
inline constexpr const char* kEnvVar = "QORSA_API_TOKEN";

// The token of the daemon whose data directory is dataDir: read from its file when the file
// exists and holds a well-formed token, otherwise made from 32 random bytes and written into a
// new file (mode 0600, written to a temporary file, synced and renamed into place). The
// directory itself is restricted to its owner (0700). The daemon's disk is env.
Result<std::string> Ensure(fsenv::Env& env, const std::string& dataDir);

// The client's view: the environment variable when it is set and not empty, otherwise the file
// in dataDir. An error when neither holds a well-formed token.
Result<std::string> Read(fsenv::Env& fs, const std::string& dataDir);

// Whether text is a well-formed token.
bool WellFormed(std::string_view text);

// Compares a presented token with the expected one in time that does not depend on where they
// differ.
bool Equal(std::string_view presented, std::string_view expected);

}  // namespace qorsa::apitoken

// Session transfers: trading the older desktop application's stored login, or a one-time token
// from an automatic installation, for a session of this client.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/auth/openid/records.h"

namespace qorsa::openid {

struct OldDesktopOpenIdConfig {
  std::string ClientId;           // "clientid"
  WellKnownConfiguration Config;  // "ptr"
};

// The older desktop application's stored login.
struct OldDesktopConfig {
  std::string AccessToken;   // "access_token"
  std::string RefreshToken;  // "refresh_token"
  int64_t CreatedAt = 0;     // "creates_at"
  int64_t ExpiresAt = 0;     // "expires_at"
  int64_t ExpiresIn = 0;     // "expires_in"
  std::string IDToken;       // "id_token"
  int64_t RefreshExpiresIn = 0;            // "refresh_expires_in"
  OldDesktopOpenIdConfig OpenIdConfig;     // "openidcfg"
  std::string Username;                    // "mUsername"
};
Error FromJson(const nlohmann::json& j, OldDesktopConfig* out);
Error Decode(std::string_view bytes, OldDesktopConfig* out);

// Refreshes the old login at its token endpoint and asks the service for a one-time token.
Result<std::string> CreateOneTimeToken(const OldDesktopConfig& old, const Http& http);
// Both access tokens must name the stored user; a mismatch is reported and is "Corrupt token".
Error CheckBrokenImportTokenData(const std::string& username, const std::string& oldToken,
                                 const std::string& newToken);
// The "username" claim of a JSON web token, read without checking its signature.
Result<std::string> GetUsernameFromAccessToken(const std::string& token);

}  // namespace qorsa::openid

// Every request the login makes: discovery, the token grants, the customer record that follows
// each grant, the end of a session and the one-time login token.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/auth/openid/records.h"

namespace qorsa::openid {

// Client identifiers at the identity provider.
inline constexpr std::string_view kClientID = "qorsacli";
inline constexpr std::string_view kTestClientID = "desktop-test";

// The discovery document at url, which must be https on an identity provider host. A network
// failure is the coded error SessionConfigLoadFailure; 429 is "http response: 429 - Too many
// requests"; any other answer is decoded as the document.
Result<WellKnownConfiguration> LoadConfig(const Http& http, std::string_view url);

// One POST to a token or end-session endpoint. 200 gives its token data with CreatedAt from the
// clock; any other status the error CreateError makes.
Result<TokenData> PerformTokenRequest(trace::Tracer& tracer, const Http& http, httputil::Request& req);

// What a grant gives: token data (also beside a failed customer record) and user information.
struct Grant {
  std::shared_ptr<const TokenData> Token;
  std::shared_ptr<const UserInfo> Info;
  Error Err;
};

Grant RefreshToken(const Session& s);
Grant LoginWithToken(const Session& s, const std::string& username, const std::string& loginToken);
Grant PatchToken(const Session& s, const std::string& username, const std::string& oneTimeToken);
Grant CreateTokenWithCode(const Session& s, const std::string& code, const std::string& redirect,
                          const std::string& verifier);
// The password grant of the test client; its secret comes from TEST_LOGIN_CLIENT_SECRET.
Grant PerformTestSetup(const Session& s, const std::string& username, const std::string& password);

// Nil when the login token may go to url: an https address of the service's own hosts.
Error CheckTokenAddress(const Http& http, const std::string& url);

// The service's customer record, authorised by token.
Result<UserInfo> LoadUserinfo(const Http& http, const TokenData& token);

// Ends the session at the identity provider.
Error LogoutSession(const Session& s);

// The display name for a brand code the customer record left without one.
std::string BrandDisplayName(std::string_view brandCode);

// Fields sorted by name, values escaped with "+" for a space.
std::string EncodeForm(const std::map<std::string, std::string>& fields);
// A query or form component: unreserved characters kept, space as "+", the rest as %XX.
std::string QueryEscape(std::string_view s);
// One URL path segment: unreserved characters kept, the rest (including "/") as %XX.
std::string PathEscape(std::string_view s);

// The shared client used when Http names none.
httputil::Client& ClientOf(const Http& http);

}  // namespace qorsa::openid

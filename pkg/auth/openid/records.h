// One login: the token endpoint's answer, the customer record, the discovery document, the
// context that binds them under a lock, and the session that adds the HTTP settings, the refresh
// state and the logout mark. The session's JSON document is what the token store keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/concurrent/clock.h"
#include "pkg/datetime/datetime.h"
#include "pkg/errors/errors.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/report/trace/trace.h"

namespace qorsa::openid {

struct TokenData {
  std::string AccessToken;       // "access_token"
  std::string RefreshToken;      // "refresh_token"
  std::string TokenType;         // "token_type"
  std::string SessionState;      // "session_state"
  std::string Scope;             // "scope"
  int64_t ExpiresIn = 0;         // "expires_in", seconds from CreatedAt
  int64_t RefreshExpiresIn = 0;  // "refresh_expires_in"
  int64_t NotBeforePolicy = 0;   // "not-before-policy"
  datetime::Time CreatedAt;      // "CreatedAt": when the answer arrived, by the local clock

  datetime::Time Expiry() const { return CreatedAt.Add(std::chrono::seconds(ExpiresIn)); }
  // Sets "Authorization: Bearer <token>"; an empty token is ErrAccessTokenEmpty.
  Error Authorize(httputil::Request& req) const;
};

struct UserInfo {
  std::string AccountType;          // "account_type"
  std::string BrandCode;            // "brand_code"
  std::string BrandDisplayName;     // "brand_display_name"
  nlohmann::json BusinessQuota;     // "business_quota", any JSON value
  nlohmann::json BusinessUsage;     // "business_usage"
  std::string CountryCode;          // "country_code"
  std::string CustomerGroupCode;    // "customer_group_code"
  std::string Email;                // "email"
  std::string LanguageCode;         // "language_code"
  nlohmann::json LockedCause;       // "locked_cause"
  std::string Name;                 // "name"
  int64_t Quota = 0;                // "quota"
  bool ReadLocked = false;          // "read_locked"
  std::string SubscriptionType;     // "subscription_type"
  int64_t Usage = 0;                // "usage"
  std::string Username;             // "username"
  bool WriteLocked = false;         // "write_locked"
};

using Texts = std::optional<std::vector<std::string>>;  // none is written as null

// The OpenID Connect discovery document.
struct WellKnownConfiguration {
  std::string AuthorizationEndpoint;
  std::string CheckSessionIframe;
  Texts ClaimTypesSupported;
  bool ClaimsParameterSupported = false;
  Texts ClaimsSupported;
  Texts CodeChallengeMethodsSupported;
  std::string EndSessionEndpoint;
  Texts GrantTypesSupported;
  Texts IDTokenSigningAlgValuesSupported;
  std::string Issuer;
  std::string JwksURI;
  std::string RegistrationEndpoint;
  Texts RequestObjectSigningAlgValuesSupported;
  bool RequestParameterSupported = false;
  bool RequestURIParameterSupported = false;
  Texts ResponseModesSupported;
  Texts ResponseTypesSupported;
  Texts ScopesSupported;
  Texts SubjectTypesSupported;
  bool TLSClientCertificateBoundAccessTokens = false;
  std::string TokenEndpoint;
  Texts TokenEndpointAuthMethodsSupported;
  Texts TokenEndpointAuthSigningAlgValuesSupported;
  std::string TokenIntrospectionEndpoint;
  std::string UserinfoEndpoint;
  Texts UserinfoSigningAlgValuesSupported;
};

// JSON forms. The readers follow the usual decoder: unknown members are ignored, null leaves a
// field as it is, a member of the wrong kind is an error.
nlohmann::ordered_json ToJson(const TokenData& t);
nlohmann::ordered_json ToJson(const UserInfo& u);
nlohmann::ordered_json ToJson(const WellKnownConfiguration& c);
Error FromJson(const nlohmann::json& j, TokenData* out);
Error FromJson(const nlohmann::json& j, UserInfo* out);
Error FromJson(const nlohmann::json& j, WellKnownConfiguration* out);
// The same from bytes; a text that is not JSON gives the parser's error.
Error Decode(std::string_view bytes, TokenData* out);
Error Decode(std::string_view bytes, UserInfo* out);
Error Decode(std::string_view bytes, WellKnownConfiguration* out);

// The service's XML answer to a one-time token request: the root element's children
// "username" and "authToken" (either may be missing or empty). A text without a root element is
// "XML syntax error: ...".
struct OneTimeTokenAnswer {
  std::string Username;
  std::string Token;
};
Error Decode(std::string_view bytes, OneTimeTokenAnswer* out);

// The text the package's requests carry as their user agent, asked for at each request: the
// client's own may change while it runs.
class UserAgentSource {
 public:
  virtual ~UserAgentSource() = default;
  virtual std::string UserAgent() const = 0;
};

// How the package's requests are made: the client, the service addresses, which hosts may get
// credentials, the user agent and the clock.
struct Http {
  std::shared_ptr<httputil::Client> Client;
  // The identity provider base (built-in addresses, the allow-list) and the legacy REST base.
  endpoints::Endpoints Endpoints = endpoints::Current();
  // Identity provider hosts that may receive credentials besides the base's own host.
  std::vector<std::string> ExtraProviderHosts;
  std::shared_ptr<const UserAgentSource> UserAgent;  // required: the requests stop the process without it
  std::reference_wrapper<concurrent::Clock> Clock;

  concurrent::Clock& clock() const;
  std::string Agent() const;
  // A discovery, token or end-session address must be https on an allowed host.
  Error CheckProviderUrl(std::string_view url) const;
  std::string DiscoveryUrl() const;  // built in, from the identity provider base
  std::string TokenUrl() const;
};

// Token data, user information and discovery document under one lock.
class Context {
 public:
  explicit Context(std::shared_ptr<const WellKnownConfiguration> config) : config_(std::move(config)) {}
  Context() = default;

  // The session JSON document; empty when a part is missing.
  std::string Data() const;
  // Reads a session JSON document; a failure is the decoder's error wrapped "Load".
  Error Load(std::string_view bytes);
  std::shared_ptr<const TokenData> Token() const;
  std::shared_ptr<const UserInfo> Userinfo() const;
  std::shared_ptr<const WellKnownConfiguration> Config() const;
  void Update(std::shared_ptr<const TokenData> token, std::shared_ptr<const UserInfo> info);
  Error Authorize(httputil::Request& req) const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const WellKnownConfiguration> config_;
  std::shared_ptr<const TokenData> token_;
  std::shared_ptr<const UserInfo> userInfo_;
};

// One login as the session owner holds it. Every member is safe to call from any task.
class Session {
 public:
  Session(std::shared_ptr<Context> context, std::shared_ptr<trace::Tracer> tracer, Http http)
      : context_(std::move(context)), tracer_(std::move(tracer)), http_(std::move(http)) {}

  // Reads a session JSON document into a fresh context.
  Error Load(std::string_view bytes);
  Result<std::string> Data() const;
  Error Authorize(httputil::Request& req) const;
  Result<UserInfo> Userinfo() const;
  std::string Username() const;
  std::string Token() const;
  std::string RefreshToken() const;
  // CreatedAt plus ExpiresIn; the current time without a context.
  datetime::Time TokenExpiry() const;
  // The epoch without a context or token data.
  datetime::Time TokenCreatedAt() const;
  // Waits until the token has 11 seconds or more left, the first refresh failed as logged out,
  // or ctx ends.
  Error EnsureReady(const concurrent::Context& ctx) const;
  // Marks the session logged out, ends it at the identity provider and drops the context.
  Error Logout();
  // A one-time login token for this session's user, from the service.
  Result<std::string> CreateToken() const;

  std::shared_ptr<Context> context() const;
  const Http& http() const { return http_; }
  trace::Tracer& tracer() const { return *tracer_; }

  // The refresh state the session owner keeps here.
  Error AuthError() const;
  void SetAuthError(Error e);
  bool InitialRefreshOk() const;
  void SetInitialRefreshOk();
  Error InitialRefreshFailed() const;
  void SetInitialRefreshFailed(Error e);
  bool LoggedOut() const;

 private:
  Error Check() const;

  mutable std::mutex mu_;
  std::shared_ptr<Context> context_;
  std::shared_ptr<trace::Tracer> tracer_;
  Http http_;
  bool loggedout_ = false;
  Error autherror_;
  bool initialRefreshOk_ = false;
  Error initialRefreshFailed_;
};

// The session JSON document of the three parts (one-space indent).
std::string SessionDocument(const WellKnownConfiguration& c, const TokenData& t, const UserInfo& u);

}  // namespace qorsa::openid

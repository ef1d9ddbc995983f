#include "pkg/auth/openid/records.h"

#include <cstdlib>

#include "pkg/auth/openid/errors.h"
#include "pkg/log/log.h"

namespace qorsa::openid {
namespace {

using ojson = nlohmann::ordered_json;

// Reads members into fields; the first member of the wrong kind is kept as the error.
class Reader {
 public:
  // JSON null passes as an object without members: no error, and the fields keep what they had.
  // Other kinds, such as an array, set the error here, and the read methods then do nothing.
  explicit Reader(const nlohmann::json& j) : j_(j) {
    if (!j.is_object() && !j.is_null()) err_ = errors::Errorf("json: cannot unmarshal {} into an object", j.type_name());
  }
  Error err() const { return err_; }

  // A member that is absent or null leaves *out as it was, so defaults set by the caller survive.
  // The other typed reads do the same through Get.
  void Str(const char* key, std::string* out) {
    if (auto* v = Get(key)) {
      if (v->is_string()) *out = v->get<std::string>();
      else Wrong(key, "string", *v);
    }
  }
  void Int(const char* key, int64_t* out) {
    if (auto* v = Get(key)) {
      // The parser stores non-negative integers as unsigned, so values above INT64_MAX have to be
      // caught before the conversion: 9223372036854775808 would otherwise come out negative. A
      // number written as 60.0 is a float and is refused too.
      if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))) {
        *out = v->get<int64_t>();
      } else {
        Wrong(key, "int64", *v);
      }
    }
  }
  void Bool(const char* key, bool* out) {
    if (auto* v = Get(key)) {
      if (v->is_boolean()) *out = v->get<bool>();
      else Wrong(key, "bool", *v);
    }
  }
  // Looks the member up itself instead of using Get, because here null is a value to copy and not
  // a sign that the member is absent.
  void Any(const char* key, nlohmann::json* out) {
    if (!err_ && j_.is_object()) {
      if (auto it = j_.find(key); it != j_.end()) *out = *it;
    }
  }
  void List(const char* key, Texts* out) {
    if (auto* v = Get(key)) {
      if (!v->is_array()) return Wrong(key, "[]string", *v);
      // Collected aside first, so a wrong element in the middle leaves *out untouched. An empty
      // array gives a list that is present but empty, which is not the same as no list.
      std::vector<std::string> l;
      for (const auto& e : *v) {
        if (!e.is_string()) return Wrong(key, "string", e);
        l.push_back(e.get<std::string>());
      }
      *out = std::move(l);
    }
  }
  void Time(const char* key, datetime::Time* out) {
    if (auto* v = Get(key)) {
      if (!v->is_string()) return Wrong(key, "time", *v);
      auto t = datetime::ParseRFC3339(v->get<std::string>());
      // The parse error is passed on as it is, without the member's name.
      if (!t) err_ = t.error();
      else *out = *t;
    }
  }

 private:
  const nlohmann::json* Get(const char* key) {
    // Once an error is set, later members are skipped. Those read before it have already been
    // written, so after a failure the record is partly filled.
    if (err_ || !j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Wrong(const char* key, const char* want, const nlohmann::json& v) {
    if (!err_) err_ = errors::Errorf("json: cannot unmarshal {} into field {} of type {}", v.type_name(), key, want);
  }

  // A reference, not a copy: the JSON value must outlive the Reader.
  const nlohmann::json& j_;
  Error err_;
};

// Keeps the difference that Reader::List makes: no list is written as null, an empty one as [].
ojson List(const Texts& t) { return t ? ojson(*t) : ojson(nullptr); }

// The overload of FromJson is chosen by T. With exceptions switched off, bad input gives a
// discarded value, which has to be tested before use. The text "null" decodes without an error and
// changes nothing.
template <class T>
Error DecodeBytes(std::string_view bytes, T* out) {
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return errors::New(bytes.empty() ? "unexpected end of JSON input" : "invalid character in JSON input");
  return FromJson(j, out);
}

}  // namespace

Error TokenData::Authorize(httputil::Request& req) const {
  // Tested before the header is set, so a refused request is left unchanged.
  if (AccessToken.empty()) return ErrAccessTokenEmpty();
  req.Header.Set("Authorization", "Bearer " + AccessToken);
  return {};
}

// ordered_json writes members in the order they are assigned, so moving a line changes the stored
// text. The keys must match those in FromJson below, including the dashes and the capitals in
// CreatedAt.
ojson ToJson(const TokenData& t) {
  ojson j;
  j["access_token"] = t.AccessToken;
  j["refresh_token"] = t.RefreshToken;
  j["token_type"] = t.TokenType;
  j["session_state"] = t.SessionState;
  j["scope"] = t.Scope;
  j["expires_in"] = t.ExpiresIn;
  j["refresh_expires_in"] = t.RefreshExpiresIn;
  j["not-before-policy"] = t.NotBeforePolicy;
  j["CreatedAt"] = datetime::FormatRFC3339Nano(t.CreatedAt);
  return j;
}

// On error *out may already hold some of the new values, so a caller should drop it. A wrong kind
// is reported like this: "expires_in": "60" gives "json: cannot unmarshal string into field
// expires_in of type int64".
Error FromJson(const nlohmann::json& j, TokenData* out) {
  Reader r(j);
  r.Str("access_token", &out->AccessToken);
  r.Str("refresh_token", &out->RefreshToken);
  r.Str("token_type", &out->TokenType);
  r.Str("session_state", &out->SessionState);
  r.Str("scope", &out->Scope);
  r.Int("expires_in", &out->ExpiresIn);
  r.Int("refresh_expires_in", &out->RefreshExpiresIn);
  r.Int("not-before-policy", &out->NotBeforePolicy);
  r.Time("CreatedAt", &out->CreatedAt);
  return r.err();
}

ojson ToJson(const UserInfo& u) {
  ojson j;
  j["account_type"] = u.AccountType;
  j["brand_code"] = u.BrandCode;
  j["brand_display_name"] = u.BrandDisplayName;
  // The field is a plain json value and j an ordered one, two different types; writing it out and
  // parsing it again converts between them. The same goes for the usage and the locked cause.
  j["business_quota"] = ojson::parse(u.BusinessQuota.dump());
  j["business_usage"] = ojson::parse(u.BusinessUsage.dump());
  j["country_code"] = u.CountryCode;
  j["customer_group_code"] = u.CustomerGroupCode;
  j["email"] = u.Email;
  j["language_code"] = u.LanguageCode;
  j["locked_cause"] = ojson::parse(u.LockedCause.dump());
  j["name"] = u.Name;
  j["quota"] = u.Quota;
  j["read_locked"] = u.ReadLocked;
  j["subscription_type"] = u.SubscriptionType;
  j["usage"] = u.Usage;
  j["username"] = u.Username;
  j["write_locked"] = u.WriteLocked;
  return j;
}

Error FromJson(const nlohmann::json& j, UserInfo* out) {
  Reader r(j);
  r.Str("account_type", &out->AccountType);
  r.Str("brand_code", &out->BrandCode);
  r.Str("brand_display_name", &out->BrandDisplayName);
  // Read with Any because no fixed kind is required: a number, a string or null is stored as it
  // came and written back by ToJson.
  r.Any("business_quota", &out->BusinessQuota);
  r.Any("business_usage", &out->BusinessUsage);
  r.Str("country_code", &out->CountryCode);
  r.Str("customer_group_code", &out->CustomerGroupCode);
  r.Str("email", &out->Email);
  r.Str("language_code", &out->LanguageCode);
  r.Any("locked_cause", &out->LockedCause);
  r.Str("name", &out->Name);
  r.Int("quota", &out->Quota);
  r.Bool("read_locked", &out->ReadLocked);
  r.Str("subscription_type", &out->SubscriptionType);
  r.Int("usage", &out->Usage);
  r.Str("username", &out->Username);
  r.Bool("write_locked", &out->WriteLocked);
  return r.err();
}

ojson ToJson(const WellKnownConfiguration& c) {
  ojson j;
  j["authorization_endpoint"] = c.AuthorizationEndpoint;
  j["check_session_iframe"] = c.CheckSessionIframe;
  j["claim_types_supported"] = List(c.ClaimTypesSupported);
  j["claims_parameter_supported"] = c.ClaimsParameterSupported;
  j["claims_supported"] = List(c.ClaimsSupported);
  j["code_challenge_methods_supported"] = List(c.CodeChallengeMethodsSupported);
  j["end_session_endpoint"] = c.EndSessionEndpoint;
  j["grant_types_supported"] = List(c.GrantTypesSupported);
  j["id_token_signing_alg_values_supported"] = List(c.IDTokenSigningAlgValuesSupported);
  j["issuer"] = c.Issuer;
  j["jwks_uri"] = c.JwksURI;
  j["registration_endpoint"] = c.RegistrationEndpoint;
  j["request_object_signing_alg_values_supported"] = List(c.RequestObjectSigningAlgValuesSupported);
  j["request_parameter_supported"] = c.RequestParameterSupported;
  j["request_uri_parameter_supported"] = c.RequestURIParameterSupported;
  j["response_modes_supported"] = List(c.ResponseModesSupported);
  j["response_types_supported"] = List(c.ResponseTypesSupported);
  j["scopes_supported"] = List(c.ScopesSupported);
  j["subject_types_supported"] = List(c.SubjectTypesSupported);
  j["tls_client_certificate_bound_access_tokens"] = c.TLSClientCertificateBoundAccessTokens;
  j["token_endpoint"] = c.TokenEndpoint;
  j["token_endpoint_auth_methods_supported"] = List(c.TokenEndpointAuthMethodsSupported);
  j["token_endpoint_auth_signing_alg_values_supported"] = List(c.TokenEndpointAuthSigningAlgValuesSupported);
  j["token_introspection_endpoint"] = c.TokenIntrospectionEndpoint;
  j["userinfo_endpoint"] = c.UserinfoEndpoint;
  j["userinfo_signing_alg_values_supported"] = List(c.UserinfoSigningAlgValuesSupported);
  return j;
}

Error FromJson(const nlohmann::json& j, WellKnownConfiguration* out) {
  Reader r(j);
  r.Str("authorization_endpoint", &out->AuthorizationEndpoint);
  r.Str("check_session_iframe", &out->CheckSessionIframe);
  r.List("claim_types_supported", &out->ClaimTypesSupported);
  r.Bool("claims_parameter_supported", &out->ClaimsParameterSupported);
  r.List("claims_supported", &out->ClaimsSupported);
  r.List("code_challenge_methods_supported", &out->CodeChallengeMethodsSupported);
  r.Str("end_session_endpoint", &out->EndSessionEndpoint);
  r.List("grant_types_supported", &out->GrantTypesSupported);
  r.List("id_token_signing_alg_values_supported", &out->IDTokenSigningAlgValuesSupported);
  r.Str("issuer", &out->Issuer);
  r.Str("jwks_uri", &out->JwksURI);
  r.Str("registration_endpoint", &out->RegistrationEndpoint);
  r.List("request_object_signing_alg_values_supported", &out->RequestObjectSigningAlgValuesSupported);
  r.Bool("request_parameter_supported", &out->RequestParameterSupported);
  r.Bool("request_uri_parameter_supported", &out->RequestURIParameterSupported);
  r.List("response_modes_supported", &out->ResponseModesSupported);
  r.List("response_types_supported", &out->ResponseTypesSupported);
  r.List("scopes_supported", &out->ScopesSupported);
  r.List("subject_types_supported", &out->SubjectTypesSupported);
  r.Bool("tls_client_certificate_bound_access_tokens", &out->TLSClientCertificateBoundAccessTokens);
  r.Str("token_endpoint", &out->TokenEndpoint);
  r.List("token_endpoint_auth_methods_supported", &out->TokenEndpointAuthMethodsSupported);
  r.List("token_endpoint_auth_signing_alg_values_supported", &out->TokenEndpointAuthSigningAlgValuesSupported);
  r.Str("token_introspection_endpoint", &out->TokenIntrospectionEndpoint);
  r.Str("userinfo_endpoint", &out->UserinfoEndpoint);
  r.List("userinfo_signing_alg_values_supported", &out->UserinfoSigningAlgValuesSupported);
  return r.err();
}

Error Decode(std::string_view bytes, TokenData* out) { return DecodeBytes(bytes, out); }
Error Decode(std::string_view bytes, UserInfo* out) { return DecodeBytes(bytes, out); }
Error Decode(std::string_view bytes, WellKnownConfiguration* out) { return DecodeBytes(bytes, out); }

concurrent::Clock& Http::clock() const { return Clock.get(); }

std::string Http::Agent() const {
  if (!UserAgent) {
    log::Print("openid: the requests were given no user agent");
    std::abort();
  }
  return UserAgent->UserAgent();
}

// Three conditions must hold: the address parses, its scheme is https, and its host equals an
// allowed one. The match is on the whole host, so a subdomain of an allowed host is refused unless
// it is listed itself.
Error Http::CheckProviderUrl(std::string_view url) const {
  auto u = endpoints::ParseUrl(url);
  if (!u) return errors::Errorf("identity provider address refused: {}", u.error().Message());
  if (u->Scheme != "https") return errors::Errorf("identity provider address refused: {} is not https", u->Scheme);
  std::vector<std::string> allowed = ExtraProviderHosts;
  // If the configured provider address does not parse, it adds no host and the extra hosts alone
  // are accepted.
  if (auto base = endpoints::ParseUrl(Endpoints.IdentityProvider)) allowed.push_back(base->Host);
  for (auto h : allowed) {
    // The cast is needed because tolower is undefined for negative char values. Just the allowed
    // side is lowered here; u->Host is compared as ParseUrl returns it.
    for (char& c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (h == u->Host) return {};
  }
  return errors::Errorf("identity provider address refused: host {} is not an identity provider host", u->Host);
}

std::string Http::DiscoveryUrl() const {
  // Joined as plain text, so the provider address must not end in a slash, or the path would start
  // with two. TokenUrl has the same need.
  return Endpoints.IdentityProvider + "/auth/realms/qorsacloud/.well-known/openid-configuration";
}

std::string Http::TokenUrl() const {
  return Endpoints.IdentityProvider + "/auth/realms/qorsacloud/protocol/openid-connect/token";
}

std::string SessionDocument(const WellKnownConfiguration& c, const TokenData& t, const UserInfo& u) {
  ojson j;
  j["config"] = ToJson(c);
  j["token"] = ToJson(t);
  j["userinfo"] = ToJson(u);
  return j.dump(1);
}

// The lock is held through the writing, so the three parts come from the same state. A missing
// part gives an empty string, not an error.
std::string Context::Data() const {
  std::lock_guard lock(mu_);
  if (!config_ || !token_ || !userInfo_) return {};
  return SessionDocument(*config_, *token_, *userInfo_);
}

Error Context::Load(std::string_view bytes) {
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  Error err;
  // Filled aside and swapped in together at the end, so a failed load leaves the old state whole.
  // Absent members leave default records, not null ones: after loading {} the context counts as
  // complete and Data returns a full document.
  auto config = std::make_shared<WellKnownConfiguration>();
  auto token = std::make_shared<TokenData>();
  auto info = std::make_shared<UserInfo>();
  if (j.is_discarded()) {
    err = errors::New(bytes.empty() ? "unexpected end of JSON input" : "invalid character in JSON input");
  } else if (!j.is_object()) {
    err = errors::Errorf("json: cannot unmarshal {} into an object", j.type_name());
  } else {
    // Does nothing once a part has failed, so the first error is the one reported, with "Load: "
    // in front.
    auto part = [&](const char* key, auto* out) {
      if (err) return;
      if (auto it = j.find(key); it != j.end()) err = FromJson(*it, out);
    };
    part("config", config.get());
    part("token", token.get());
    part("userinfo", info.get());
  }
  if (err) return errors::Wrap(err, "Load");
  std::lock_guard lock(mu_);
  config_ = std::move(config);
  token_ = std::move(token);
  userInfo_ = std::move(info);
  return {};
}

// The caller shares ownership, so the record stays valid and unchanged after a later Update or
// Load.
std::shared_ptr<const TokenData> Context::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::shared_ptr<const UserInfo> Context::Userinfo() const {
  std::lock_guard lock(mu_);
  return userInfo_;
}

std::shared_ptr<const WellKnownConfiguration> Context::Config() const {
  std::lock_guard lock(mu_);
  return config_;
}

// Both parts change under one lock, so Data cannot pair a new token with the old user. A null
// argument clears that part; the configuration stays.
void Context::Update(std::shared_ptr<const TokenData> token, std::shared_ptr<const UserInfo> info) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
  userInfo_ = std::move(info);
}

Error Context::Authorize(httputil::Request& req) const {
  auto t = Token();
  if (!t) return ErrNotLoggedIn();
  return t->Authorize(req);
}

// --- Session ---------------------------------------------------------------------------------

Error Session::Load(std::string_view bytes) {
  // Loaded into a new Context first, so a failure keeps the present one. The refresh state and the
  // logout mark are not reset here.
  auto c = std::make_shared<Context>();
  if (Error e = c->Load(bytes)) return e;
  std::lock_guard lock(mu_);
  context_ = std::move(c);
  return {};
}

std::shared_ptr<Context> Session::context() const {
  std::lock_guard lock(mu_);
  return context_;
}

// The order decides which error a caller sees: missing context, then logout, then a refresh error.
// The last counts only after a first refresh has succeeded; until then the stored token may still
// be used and EnsureReady does the waiting.
Error Session::Check() const {
  std::lock_guard lock(mu_);
  if (!context_) return ErrNilContext();
  if (loggedout_) return ErrNotLoggedIn();
  if (initialRefreshOk_ && autherror_) {
    tracer_->Errorln("ensure failed due to error", autherror_);
    return autherror_;
  }
  return {};
}

Result<std::string> Session::Data() const {
  if (Error e = Check()) return errors::Fail(e);
  return context()->Data();
}

Error Session::Authorize(httputil::Request& req) const {
  if (Error e = Check()) return e;
  auto c = context();
  // Check has released the lock by now, so the context may have been dropped since and is tested
  // again.
  if (!c) return ErrNilContext();
  return c->Authorize(req);
}

Result<UserInfo> Session::Userinfo() const {
  if (Error e = Check()) return errors::Fail(e);
  auto c = context();
  auto u = c ? c->Userinfo() : nullptr;
  // A context without user information gives an empty record, not an error.
  if (!u) return UserInfo{};
  return *u;
}

// Does not go through Check, so the name can still be read while an auth error blocks requests.
// Token, RefreshToken and the two time getters work the same way.
std::string Session::Username() const {
  auto c = context();
  auto u = c ? c->Userinfo() : nullptr;
  if (!u) {
    tracer_->Errorln("openid.username when no context");
    return {};
  }
  return u->Username;
}

std::string Session::Token() const {
  auto c = context();
  if (!c) {
    tracer_->Errorln("openid.token when no context");
    return {};
  }
  auto t = c->Token();
  return t ? t->AccessToken : std::string();
}

std::string Session::RefreshToken() const {
  auto c = context();
  auto t = c ? c->Token() : nullptr;
  return t ? t->RefreshToken : std::string();
}

datetime::Time Session::TokenExpiry() const {
  auto c = context();
  auto t = c ? c->Token() : nullptr;
  // With no token the answer is the present moment, which reads as already expired.
  if (!t) return datetime::Time(datetime::SysTime(http_.clock().Now().time_since_epoch())).Local();
  return t->Expiry();
}

datetime::Time Session::TokenCreatedAt() const {
  auto c = context();
  auto t = c ? c->Token() : nullptr;
  if (!t) return datetime::Time::FromUnix(0, 0);
  return t->CreatedAt;
}

Error Session::AuthError() const {
  std::lock_guard lock(mu_);
  return autherror_;
}
void Session::SetAuthError(Error e) {
  std::lock_guard lock(mu_);
  autherror_ = std::move(e);
}
bool Session::InitialRefreshOk() const {
  std::lock_guard lock(mu_);
  return initialRefreshOk_;
}
// Goes one way: once true, later refresh errors count in Check for good.
void Session::SetInitialRefreshOk() {
  std::lock_guard lock(mu_);
  initialRefreshOk_ = true;
}
Error Session::InitialRefreshFailed() const {
  std::lock_guard lock(mu_);
  return initialRefreshFailed_;
}
void Session::SetInitialRefreshFailed(Error e) {
  std::lock_guard lock(mu_);
  initialRefreshFailed_ = std::move(e);
}
bool Session::LoggedOut() const {
  std::lock_guard lock(mu_);
  return loggedout_;
}

// Check runs once, before the wait. After that each round takes the context and token afresh, so a
// refresh that swaps in a new token is noticed. A cancelled ctx ends the wait through the error
// from Sleep.
Error Session::EnsureReady(const concurrent::Context& ctx) const {
  if (Error e = Check()) return e;
  auto& clock = http_.clock();
  for (int n = 0;; n++) {
    auto c = context();
    if (!c) return ErrNilContext();
    auto t = c->Token();
    if (t) {
      auto now = datetime::Time(datetime::SysTime(clock.Now().time_since_epoch()));
      // Exactly 11 s left is enough; with 10 s left the loop waits for a newer token.
      if (t->Expiry().Sub(now) >= std::chrono::seconds(11)) return {};
    }
    if (Error e = clock.Sleep(ctx, std::chrono::seconds(1))) return e;
    // Traced after the first second and then every 30 rounds, so n = 0, 30 and 60 write a line and
    // the rounds between stay quiet.
    if (n % 30 == 0 && !InitialRefreshOk()) tracer_->Errorln("waiting for remote session confirmation");
    // Looked at after the token, so a token with enough time left is accepted even when the first
    // refresh has failed.
    if (Error f = InitialRefreshFailed()) {
      tracer_->Errorf("remote session confirmation failed => {}", f.Message());
      return f;
    }
  }
}

}  // namespace qorsa::openid

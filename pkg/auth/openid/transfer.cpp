/*
 * Turns the stored login of another application into a one-time token for this client. The stored
 * JSON is decoded field by field into a record. Its refresh token is then posted to the token
 * endpoint, and the access token that comes back authorizes a second request, which creates the
 * one-time token. A failure in decoding or in either request ends the exchange and is returned to
 * the caller as an error value.
 */
#include "pkg/auth/openid/transfer.h"


#include "pkg/auth/openid/requests.h"
#include "pkg/encode/base64/base64.h"
#include "pkg/log/log.h"
#include "pkg/report/crash/crash.h"

namespace qorsa::openid {
namespace {

void Breadcrumb(const std::string& message) {
  crash::CurrentHub()->AddBreadcrumb({.category = "settingsimport", .message = message, .level = "info"});
}

// Base64url text without padding is rewritten to the standard alphabet for base64::Decode. The
// characters '+', '/' and '=' do not belong to that form, so they are refused instead of being
// decoded as if they did. Six characters, for example, get two '=' to reach eight.
std::optional<std::string> DecodeSegment(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  while (s.size() % 4) s += '=';
  return base64::Decode(s);
}

}  // namespace

Error FromJson(const nlohmann::json& j, OldDesktopConfig* out) {
  if (!j.is_object()) return errors::New("json: cannot unmarshal into the old login record");
  // A missing or null key leaves the field as it was and is no error; a value of another type is
  // one.
  auto text = [&](const nlohmann::json& o, const char* key, std::string* f) -> Error {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return {};
    if (!it->is_string()) return errors::Errorf("json: cannot unmarshal {} into field {}", it->type_name(), key);
    *f = it->get<std::string>();
    return {};
  };
  auto num = [&](const char* key, int64_t* f) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    // A number written with a fraction, such as 3.0, is a float to the parser and is refused here.
    if (!it->is_number_integer()) return errors::Errorf("json: cannot unmarshal {} into field {}", it->type_name(), key);
    *f = it->get<int64_t>();
    return {};
  };
  // The braces run all eight reads before the loop body starts, so fields after a bad one may
  // already be filled when the error returns. The error reported is the first in this order.
  for (Error e : {text(j, "access_token", &out->AccessToken), text(j, "refresh_token", &out->RefreshToken),
                  num("creates_at", &out->CreatedAt), num("expires_at", &out->ExpiresAt),
                  num("expires_in", &out->ExpiresIn), text(j, "id_token", &out->IDToken),
                  num("refresh_expires_in", &out->RefreshExpiresIn), text(j, "mUsername", &out->Username)}) {
    if (e) return e;
  }
  if (auto it = j.find("openidcfg"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return errors::New("json: cannot unmarshal openidcfg");
    if (Error e = text(*it, "clientid", &out->OpenIdConfig.ClientId)) return e;
    if (auto p = it->find("ptr"); p != it->end() && !p->is_null()) {
      if (Error e = FromJson(*p, &out->OpenIdConfig.Config)) return e;
    }
  }
  return {};
}

Error Decode(std::string_view bytes, OldDesktopConfig* out) {
  // The false argument makes the parser return a discarded value on bad input instead of throwing.
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return errors::New("invalid character in JSON input");
  return FromJson(j, out);
}

// Needs exactly two dots: in "a.b.c" they are at 1 and 3, so the claims part is the one character
// at 2. Bad Base64, bad JSON, a missing claim and a claim that is not a string all end in the same
// "No username" error.
Result<std::string> GetUsernameFromAccessToken(const std::string& token) {
  auto first = token.find('.');
  auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
  std::optional<nlohmann::json> claims;
  if (second != std::string::npos && token.find('.', second + 1) == std::string::npos) {
    auto bytes = DecodeSegment(token.substr(first + 1, second - first - 1));
    if (bytes) {
      auto j = nlohmann::json::parse(*bytes, nullptr, false);
      if (!j.is_discarded() && j.is_object()) claims = std::move(j);
    }
  }
  if (!claims) {
    log::Printf("could not parse jwt {}", "token is malformed");
  } else if (auto it = claims->find("username"); it != claims->end() && it->is_string()) {
    return it->get<std::string>();
  }
  return errors::Fail(errors::New("No username"));
}

Error CheckBrokenImportTokenData(const std::string& username, const std::string& oldToken,
                                 const std::string& newToken) {
  auto a = GetUsernameFromAccessToken(oldToken);
  if (!a) return a.error();
  auto b = GetUsernameFromAccessToken(newToken);
  if (!b) return b.error();
  if (username != *a || username != *b || *a != *b) {
    crash::CurrentHub()->CaptureMessage(
        fmt::format("Corrupt token: provided[{}] intitial[{}] refreshed[{}] ", username, *a, *b));
    return errors::New("Corrupt token");
  }
  log::Print("import: Session token validated");
  return {};
}

Result<std::string> CreateOneTimeToken(const OldDesktopConfig& old, const Http& http) {
  std::string url = old.OpenIdConfig.Config.TokenEndpoint;
  if (url.empty()) {
    log::Print("old client WellKnownConfiguration.TokenEndpoint was empty");
    Breadcrumb("old client WellKnownConfiguration.TokenEndpoint was empty");
    url = http.TokenUrl();
  }
  log::Print("login to endpoint " + url);
  Breadcrumb("login to endpoint " + url);
  // The request below carries the refresh token, so the address is checked first, whether it was
  // stored or is the fallback.
  if (Error e = http.CheckProviderUrl(url)) return errors::Fail(e);
  httputil::Request req{.Method = "POST", .Url = url};
  req.Body = EncodeForm(
      {{"client_id", old.OpenIdConfig.ClientId}, {"grant_type", "refresh_token"}, {"refresh_token", old.RefreshToken}});
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.Header.Set("User-Agent", http.Agent());
  auto res = httputil::Do(ClientOf(http), req);
  if (!res) return errors::Fail(res.error());
  if (res->StatusCode != 200) return errors::Fail(errors::Errorf("Invalid statusCode: {} ({})", res->StatusCode, res->Body));
  TokenData t;
  if (Error e = Decode(res->Body, &t)) return errors::Fail(e);
  if (Error e = CheckBrokenImportTokenData(old.Username, old.AccessToken, t.AccessToken)) {
    log::Printf("import: sessionToken.validate.error {}", e.Message());
  }
  // The stored name becomes one segment of the path, hence the escaping. The refreshed access
  // token, not the old one, authorizes the call.
  httputil::Request get{.Url = http.Endpoints.LegacyRest + "/rest/token/" + PathEscape(old.Username) + "/createToken"};
  get.Header.Set("Authorization", "Bearer " + t.AccessToken);
  get.Header.Set("User-Agent", http.Agent());
  auto answer = httputil::Do(ClientOf(http), get);
  if (!answer) return errors::Fail(answer.error());
  if (answer->StatusCode != 200) {
    return errors::Fail(errors::Errorf("Invalid response from authentication server: {}", answer->StatusCode));
  }
  OneTimeTokenAnswer token;
  if (Error e = Decode(answer->Body, &token)) return errors::Fail(e);
  // Status 200 alone is not enough: an empty token is also a failure.
  if (token.Token.empty()) {
    return errors::Fail(errors::Errorf("Invalid token returned from authentication server: {}", answer->Body));
  }
  return token.Token;
}

}  // namespace qorsa::openid

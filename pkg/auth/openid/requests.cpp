/*
 * Turns each login step into an HTTP request and its answer into records. The grant functions
 * mainly choose form fields and hand them to RunGrant, which takes the token endpoint from the
 * session's discovery document, checks it and posts the form; TokenAndUserinfo then uses the new
 * token to fetch the customer record. Grants do not write to the session: they return a Grant, and
 * storing it is left to the caller. Discovery, token and end-session addresses pass
 * CheckProviderUrl, and addresses that get the login token pass CheckTokenAddress, in each case
 * before anything is sent.
 */
#include "pkg/auth/openid/requests.h"

#include <cstdlib>

#include <pugixml.hpp>

#include "pkg/auth/openid/errors.h"
#include "pkg/errors/coded/coded.h"
#include "pkg/log/log.h"
#include "pkg/strings/strings.h"

namespace qorsa::openid {
namespace {

bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Works byte by byte, so text beyond ASCII is escaped as its encoded bytes: the UTF-8 bytes C3 A9
// become "%C3%A9". With spaceAsPlus "a b/c" gives "a+b%2Fc", without it "a%20b%2Fc". A literal "+"
// becomes "%2B" either way, so a "+" in the result can only stand for a space.
std::string Escape(std::string_view s, bool spaceAsPlus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += char(c);
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

httputil::Request FormPost(const std::string& url, const std::map<std::string, std::string>& form) {
  httputil::Request req;
  req.Method = "POST";
  req.Url = url;
  req.Body = EncodeForm(form);
  return req;
}

// A header's values as a trace shows them; credentials and cookies only as "***".
std::string Headers(const httputil::Headers& h, const std::string& name) {
  // Header names are compared without regard to case, as HTTP treats them. A new header that
  // carries a credential has to join this list, or PerformTokenRequest writes its value to the
  // trace.
  for (std::string_view secret : {"authorization", "cookie", "set-cookie", "proxy-authorization"}) {
    if (strings::EqualFoldASCII(name, secret)) return "***";
  }
  std::string out;
  for (const auto& v : h.Values(name)) out += (out.empty() ? "" : ",") + v;
  return out;
}

// Runs the token request and then the customer record request with the token just received. The
// three failures differ for the caller: no token at all, a token without user information, or a
// user mismatch, which gives neither.
Grant TokenAndUserinfo(const Session& s, httputil::Request& req) {
  auto token = PerformTokenRequest(s.tracer(), s.http(), req);
  if (!token) return {nullptr, nullptr, errors::Wrap(token.error(), "token")};
  std::string before = s.Username();
  auto t = std::make_shared<const TokenData>(std::move(*token));
  auto info = LoadUserinfo(s.http(), *t);
  // The token is returned beside the error, because the grant itself succeeded and the caller may
  // still want to keep it.
  if (!info) return {t, nullptr, errors::Wrap(info.error(), "userinforequest")};
  // A grant must not change the session to another user. The check needs both names: a first login
  // has no earlier name, and an answer without a username is let through.
  if (!before.empty() && !info->Username.empty() && before != info->Username) {
    log::Printf("WARNING: Logged out {} != {}", before, info->Username);
    return {nullptr, nullptr, ErrUserLoggedOut()};
  }
  return {t, std::make_shared<const UserInfo>(std::move(*info)), {}};
}

// The label marks only failures found before the request is sent; later ones carry the "token" or
// "userinforequest" prefix from TokenAndUserinfo. The local shared pointers keep the context and
// its discovery document alive even if a logout drops them from the session meanwhile.
Grant RunGrant(const Session& s, const std::map<std::string, std::string>& form, std::string_view label) {
  auto c = s.context();
  auto cfg = c ? c->Config() : nullptr;
  if (!cfg) return {nullptr, nullptr, errors::Wrap(ErrNilContext(), label)};
  if (Error e = s.http().CheckProviderUrl(cfg->TokenEndpoint)) return {nullptr, nullptr, errors::Wrap(e, label)};
  httputil::Request req = FormPost(cfg->TokenEndpoint, form);
  return TokenAndUserinfo(s, req);
}

}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

std::string EncodeForm(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

httputil::Client& ClientOf(const Http& http) {
  if (http.Client) return *http.Client;
  // Built on the first call that needs it and kept until the process ends; initialisation of a
  // local static is thread-safe, so concurrent first calls share one client.
  static std::shared_ptr<httputil::Client> shared = httputil::NewHttpClient();
  return *shared;
}

Result<WellKnownConfiguration> LoadConfig(const Http& http, std::string_view url) {
  if (Error e = http.CheckProviderUrl(url)) return errors::Fail(e);
  httputil::Request req{.Url = std::string(url)};
  req.Header.Set("User-Agent", http.Agent());
  auto res = httputil::Do(ClientOf(http), req);
  if (!res) {
    if (IsNetworkError(res.error())) return errors::Fail(coded::Error(qerror::Error::SessionConfigLoadFailure));
    return errors::Fail(res.error());
  }
  if (res->StatusCode == 429) return errors::Fail(errors::New("http response: 429 - Too many requests"));
  WellKnownConfiguration cfg;
  if (Error e = Decode(res->Body, &cfg)) return errors::Fail(e);
  return cfg;
}

// Adds its own headers to the caller's req. The trace gets the address, headers and status but not
// the form body, which holds refresh tokens, passwords or codes.
Result<TokenData> PerformTokenRequest(trace::Tracer& tracer, const Http& http, httputil::Request& req) {
  std::string xid = httputil::GenerateXID();
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.Header.Set("User-Agent", http.Agent());
  req.Header.Set("x-id", xid);
  auto& clock = http.clock();
  auto start = clock.Now();
  tracer.Printf("POST {}", req.Url);
  for (const auto& [name, _] : req.Header.All()) tracer.Printf("\t {} : {}", name, Headers(req.Header, name));
  auto res = httputil::Do(ClientOf(http), req);
  if (!res) return errors::Fail(errors::Wrap(res.error(), "request"));
  tracer.Printf("POST [{}]({}) {}", res->StatusCode, datetime::DurationString(clock.Since(start)), req.Url);
  for (const auto& [name, _] : res->Header.All()) tracer.Printf("\t{} : {}", name, Headers(res->Header, name));
  tracer.Printf("performTokenRequest => ok {}", res->StatusCode);
  if (res->StatusCode == 200) {
    TokenData t;
    if (Error e = Decode(res->Body, &t)) return errors::Fail(errors::Wrap(e, "perform.unmarshal"));
    // Set after decoding, so it replaces any "CreatedAt" the answer itself contained. Expiry()
    // counts from this moment: with ExpiresIn 300 the token ends 300 seconds after the answer
    // arrived.
    t.CreatedAt = datetime::Time(datetime::SysTime(clock.Now().time_since_epoch())).Local();
    return t;
  }
  log::Printf("auth error: code: {} xid: {}", res->StatusCode, xid);
  return errors::Fail(CreateError(res->StatusCode, res->Body, xid));
}

Grant RefreshToken(const Session& s) {
  // Checked here as well as in RunGrant, so that a session without a context gives the bare
  // ErrNilContext, without a label. RunGrant has to look again, since a logout can drop the
  // context in between.
  if (!s.context()) return {nullptr, nullptr, ErrNilContext()};
  return RunGrant(s,
                  {{"client_id", std::string(kClientID)},
                   {"grant_type", "refresh_token"},
                   {"refresh_token", s.RefreshToken()}},
                  "refreshToken");
}

Grant LoginWithToken(const Session& s, const std::string& username, const std::string& loginToken) {
  return RunGrant(s,
                  {{"client_id", std::string(kClientID)},
                   {"grant_type", "password"},
                   {"password", loginToken},
                   {"scope", "offline_access openid"},
                   {"username", username}},
                  "createToken");
}

Grant PatchToken(const Session& s, const std::string& username, const std::string& oneTimeToken) {
  return LoginWithToken(s, username, oneTimeToken);
}

Grant CreateTokenWithCode(const Session& s, const std::string& code, const std::string& redirect,
                          const std::string& verifier) {
  return RunGrant(s,
                  {{"client_id", std::string(kClientID)},
                   {"code", code},
                   {"code_verifier", verifier},
                   {"grant_type", "authorization_code"},
                   {"redirect_uri", redirect}},
                  "createToken");
}

Grant PerformTestSetup(const Session& s, const std::string& username, const std::string& password) {
  const char* secret = std::getenv("TEST_LOGIN_CLIENT_SECRET");
  // An empty variable counts as unset, so the request is never made with a blank secret.
  if (!secret || !*secret) return {nullptr, nullptr, errors::New("Must set TEST_LOGIN_CLIENT_SECRET")};
  return RunGrant(s,
                  {{"client_id", std::string(kTestClientID)},
                   {"client_secret", secret},
                   {"grant_type", "password"},
                   {"password", password},
                   {"username", username}},
                  "createToken");
}

std::string BrandDisplayName(std::string_view code) {
  if (code == "CUST") return "Qorsacloud";
  if (code == "NORDSKY") return "Nordsky";
  return std::string(code);
}

Error CheckTokenAddress(const Http& http, const std::string& url) {
  if (endpoints::MaySendToken(http.Endpoints, url)) return {};
  return errors::Errorf("refusing to send the login token to {}: only https addresses of the service may have it", url);
}

Result<UserInfo> LoadUserinfo(const Http& http, const TokenData& token) {
  httputil::Request req{.Url = http.Endpoints.LegacyRest + "/session/v1/customer"};
  req.Header.Set("User-Agent", http.Agent());
  // Must come before Authorize, so that the token is not even put into a request for an address
  // that may not have it.
  if (Error e = CheckTokenAddress(http, req.Url)) return errors::Fail(e);
  if (Error e = token.Authorize(req)) return errors::Fail(e);
  auto res = httputil::Do(ClientOf(http), req);
  if (!res) return errors::Fail(res.error());
  if (res->StatusCode != 200) {
    return errors::Fail(errors::Errorf("non-200 response: {} xid:{}", res->StatusCode, res->Header.Get("x-id")));
  }
  UserInfo u;
  if (Error e = Decode(res->Body, &u)) return errors::Fail(e);
  if (u.BrandDisplayName.empty()) u.BrandDisplayName = BrandDisplayName(u.BrandCode);
  return u;
}

Error LogoutSession(const Session& s) {
  auto c = s.context();
  auto cfg = c ? c->Config() : nullptr;
  if (!cfg) return ErrNilContext();
  if (Error e = s.http().CheckProviderUrl(cfg->EndSessionEndpoint)) return errors::Wrap(e, "logoutSession");
  httputil::Request req =
      FormPost(cfg->EndSessionEndpoint, {{"client_id", std::string(kClientID)}, {"refresh_token", s.RefreshToken()}});
  auto r = PerformTokenRequest(s.tracer(), s.http(), req);
  return r ? Error() : r.error();
}

// Sets the logged-out mark first, so that other tasks can see it while the request is running. The
// request is made without holding mu_, and context_ stays in place until it ends, because
// LogoutSession reads the endpoint and the refresh token through this session. The context is
// dropped even when the provider reports an error, which is still returned.
Error Session::Logout() {
  std::shared_ptr<Context> c;
  {
    std::lock_guard lock(mu_);
    loggedout_ = true;
    c = context_;
  }
  Error err;
  if (c) err = LogoutSession(*this);
  std::lock_guard lock(mu_);
  context_.reset();
  return err;
}

Result<std::string> Session::CreateToken() const {
  // The username becomes one path segment: a name such as "a/b" is sent as "a%2Fb" and cannot add
  // a level to the path.
  httputil::Request req{.Url = http_.Endpoints.LegacyRest + "/rest/token/" + PathEscape(Username()) + "/createToken"};
  req.Header.Set("User-Agent", http_.Agent());
  if (Error e = CheckTokenAddress(http_, req.Url)) return errors::Fail(e);
  if (Error e = Authorize(req)) return errors::Fail(e);
  auto res = httputil::Do(ClientOf(http_), req);
  if (!res) return errors::Fail(res.error());
  OneTimeTokenAnswer answer;
  if (Error e = Decode(res->Body, &answer)) return errors::Fail(e);
  return answer.Token;
}

Error Decode(std::string_view bytes, OneTimeTokenAnswer* out) {
  pugi::xml_document doc;
  auto parsed = doc.load_buffer(bytes.data(), bytes.size());
  if (!parsed || !doc.document_element()) {
    return errors::Errorf("XML syntax error: {}", parsed ? "no root element" : parsed.description());
  }
  const pugi::xml_node root = doc.document_element();
  // A missing child gives an empty node whose text is "", so missing and empty elements look the
  // same to the caller. The text belongs to doc and is copied into the strings before doc goes
  // away.
  out->Username = root.child("username").text().get();
  out->Token = root.child("authToken").text().get();
  return {};
}

}  // namespace qorsa::openid

/*
 * Plays an OpenID Connect identity provider with JSON documents and form posts. Install registers
 * the routes; from then on a login either goes through the authorization page, which hands out a
 * code, or presents a login token as a password. Both end at the token endpoint, where Issue opens
 * or renews a session, puts the new access token on the account and returns the token document.
 * Sessions, codes, login tokens and settings are shared between handlers and setters under mu_,
 * which Issue and Record expect to be held already. The customer and one-time token routes instead
 * start from an access token and ask the account store whose it is.
 */
#include "tools/fakecloud/idp.h"

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "pkg/encode/base64/base64.h"
#include "pkg/strings/randomstring/randomstring.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/files.h"
#include "tools/fakecloud/text.h"

namespace qorsa::fakecloud {
namespace {

// Undoes form encoding in one pass, so decoded text is never decoded again: "a+b%2Fc" becomes "a
// b/c", and "%2541" becomes "%41". A percent sign without two hex digits after it is kept as it
// stands, so "50%" stays "50%" and stoi only ever sees valid hex.
std::string Decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits at the separators before decoding, so an encoded "&" or "=" stays inside its value. Only
// the first "=" in a part counts: "a=b=c" gives a the value "b=c". A name without "=" gets an
// empty value.
std::map<std::string, std::string> Form(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = part.find('=');
    // emplace leaves an existing key alone, so the first of several equal names wins: "a=1&a=2"
    // gives "1". LoginPage relies on this.
    out.emplace(Decode(part.substr(0, eq)), eq == std::string_view::npos ? "" : Decode(part.substr(eq + 1)));
  }
  return out;
}

// A missing field and an empty one both come back as "", so callers that must not accept an absent
// value test for empty themselves.
std::string Get(const std::map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? "" : it->second;
}

// Base64 in the URL alphabet without padding, as JSON web tokens and PKCE challenges use it. A
// 32-byte SHA-256 digest encodes to 44 characters ending in one "=", so 43 remain.
std::string Url64(std::string_view bytes) {
  std::string b = base64::Encode(bytes);
  while (!b.empty() && b.back() == '=') b.pop_back();
  for (char& c : b) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return b;
}

// Fills in the OAuth error form, a JSON object with a short code and a readable text. It only
// writes the response, so the caller still has to return or skip the success path.
void Fail(RestResponse& w, int status, const std::string& error, const std::string& description) {
  w.Status = status;
  w.Body = nlohmann::json{{"error", error}, {"error_description", description}}.dump();
}

// Percent-encodes each byte outside the unreserved set, high half first: a space is 0x20, so it
// becomes "%20". The loop variable is unsigned so that bytes from 0x80 up give valid indexes into
// hex and valid arguments to isalnum.
std::string Escape(const std::string& s) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// "http://localhost:<port>/..." or the same with 127.0.0.1: where a desktop client listens.
bool LoopbackRedirect(const std::string& uri) {
  for (const char* host : {"http://localhost", "http://127.0.0.1"}) {
    std::string h = host;
    // The character after the host must end the string or start a port or path. Without that test
    // a longer host name that merely begins with "localhost" would pass.
    if (uri.starts_with(h) && (uri.size() == h.size() || uri[h.size()] == ':' || uri[h.size()] == '/')) return true;
  }
  return false;
}

// A form per account that posts the authorization request back with the account's name.
std::string LoginPage(const std::string& action, const std::map<std::string, std::string>& request,
                      const std::vector<std::string>& users) {
  std::string hidden;
  for (const auto& [k, v] : request) {
    // An incoming username is left out because each form adds its own further down. Form keeps the
    // first of two equal names, so an old or empty one placed ahead would override the button that
    // was pressed.
    if (k != "username") hidden += "<input type=\"hidden\" name=\"" + MarkupEscape(k) + "\" value=\"" + MarkupEscape(v) + "\">";
  }
  std::string out = "<!DOCTYPE html><html><head><title>Log in</title></head><body><h1>Log in to the fake cloud</h1>";
  if (users.empty()) out += "<p>The fake holds no account.</p>";
  for (const auto& u : users) {
    out += "<form method=\"post\" action=\"" + MarkupEscape(action) + "\">" + hidden +
           "<input type=\"hidden\" name=\"username\" value=\"" + MarkupEscape(u) + "\"><button type=\"submit\">" + MarkupEscape(u) +
           "</button></form>";
  }
  return out + "</body></html>";
}

}  // namespace

std::string IdentityProvider::DiscoveryUrl() const {
  return cloud_->RestBase() + kRealm + "/.well-known/openid-configuration";
}
std::string IdentityProvider::TokenRoute() { return std::string("POST ") + kRealm + "/protocol/openid-connect/token"; }
// Method, space and path without the host. The path has to stay the same as the one Install
// registers and DiscoveryUrl returns.
std::string IdentityProvider::DiscoveryRoute() {
  return std::string("GET ") + kRealm + "/.well-known/openid-configuration";
}

// The token serves as the password in the token endpoint's password grant, for this user name
// only. It stays in loginTokens_ after use, so it can log in repeatedly, unlike the tokens in
// oneTimeTokens_.
std::string IdentityProvider::IssueLoginToken(const std::string& username) {
  std::string t = "plt-" + randomstring::OfLength(40);
  std::lock_guard lock(mu_);
  loginTokens_[t] = username;
  return t;
}

// Packs a fresh login token, its user and the discovery address into one string that can be
// pasted: JSON, then URL-style base64 without padding. IssueLoginToken takes mu_ itself, so the
// lock is not held here.
std::string IdentityProvider::IssuePastedLoginToken(const std::string& username) {
  nlohmann::json j{{"username", username},
                   {"auth_token", IssueLoginToken(username)},
                   {"realm", "qorsacloud"},
                   {"well_known_link", DiscoveryUrl()}};
  std::string b = base64::Encode(j.dump());
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

// Sets the expires_in figure that Issue reports, so it shows only in token responses made after
// the call.
void IdentityProvider::SetExpiresIn(int64_t s) {
  std::lock_guard lock(mu_);
  expiresIn_ = s;
}
void IdentityProvider::SetBrowserUser(const std::string& u) {
  std::lock_guard lock(mu_);
  browserUser_ = u;
}
// The sessions stay in the list but are marked, so a later refresh by qorsacli finds its session
// and gets "Stale token". Sessions opened afterwards are unaffected.
void IdentityProvider::Revoke(const std::string& u) {
  std::lock_guard lock(mu_);
  for (auto& s : sessions_) {
    if (s.Username == u) s.Revoked = true;
  }
}
// Removes the sessions outright, so a later refresh gets "Offline user session not found", the
// same answer as for an ended session.
void IdentityProvider::Forget(const std::string& u) {
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const TokenSession& s) { return s.Username == u; });
}
void IdentityProvider::SetTestClientSecret(const std::string& s) {
  std::lock_guard lock(mu_);
  testSecret_ = s;
}
void IdentityProvider::SetChallengeMethods(std::vector<std::string> m) {
  std::lock_guard lock(mu_);
  methods_ = std::move(m);
}
// Returns a copy made under the lock, since the token handler may append to the list while the
// caller reads.
std::vector<IdentityProvider::Exchange> IdentityProvider::Exchanges() const {
  std::lock_guard lock(mu_);
  return exchanges_;
}
int IdentityProvider::EndedSessions() const {
  std::lock_guard lock(mu_);
  return ended_;
}

// Keeps what a client may still hold after a restart: sessions with their current and earlier
// refresh tokens, login tokens and the lifetime setting. Pending codes, one-time tokens and the
// exchange log are not included.
std::string IdentityProvider::ExportState() const {
  std::lock_guard lock(mu_);
  nlohmann::json sessions = nlohmann::json::array();
  for (const auto& s : sessions_) {
    sessions.push_back({{"username", s.Username}, {"refresh", s.RefreshToken}, {"id", s.ID}, {"earlier", s.Earlier},
                        {"revoked", s.Revoked}, {"ended", s.Ended}});
  }
  return nlohmann::json{{"sessions", sessions}, {"login_tokens", loginTokens_}, {"expires_in", expiresIn_}}.dump();
}

// Adds to what is already there: sessions are appended and login tokens are set by key. Absent
// fields take defaults, and an absent expires_in keeps the current value. A field of the wrong
// type makes the JSON library throw, which becomes the returned error; entries read before it
// remain.
Error IdentityProvider::ImportState(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errors::New("fakecloud: the identity provider's kept state is not JSON");
  try {
    std::lock_guard lock(mu_);
    const nlohmann::json sessions = j.value("sessions", nlohmann::json::array());
    for (const auto& s : sessions) {
      sessions_.push_back({s.value("username", ""), s.value("refresh", ""), s.value("id", ""),
                           s.value("earlier", std::vector<std::string>{}), s.value("revoked", false), s.value("ended", false)});
    }
    // Needs a name of its own: items() refers to the object it is called on, and a temporary could
    // be gone before the loop body runs.
    const nlohmann::json tokens = j.value("login_tokens", nlohmann::json::object());
    for (const auto& [t, u] : tokens.items()) loginTokens_[t] = u.get<std::string>();
    expiresIn_ = j.value("expires_in", expiresIn_);
  } catch (const nlohmann::json::exception& e) {
    return errors::Errorf("fakecloud: the identity provider's kept state: {}", e.what());
  }
  return {};
}

// Caller holds mu_. The user is empty when the exchange failed before one was determined, as with
// an unknown refresh token or an unsupported grant.
void IdentityProvider::Record(const std::string& grant, const std::string& client, const std::string& user,
                              int status) {
  exchanges_.push_back({grant, client, user, status});
}

// Caller holds mu_. The access token reads as a JSON web token whose claims name the user.
std::string IdentityProvider::Issue(const std::string& username, TokenSession* session) {
  // A null session means a new login. The push_back may move the vector's elements, so the pointer
  // is taken after it; a session passed in points into the same vector and stays valid because
  // nothing is added on that path.
  if (!session) {
    sessions_.push_back({username, "", randomstring::OfLength(16)});
    session = &sessions_.back();
  }
  // Renewal replaces the refresh token and remembers the old one: after two renewals Earlier holds
  // the first two tokens. A new session has none yet, and storing its empty string would let a
  // request without a refresh_token match the session.
  if (!session->RefreshToken.empty()) session->Earlier.push_back(session->RefreshToken);
  session->RefreshToken = "rt-" + randomstring::OfLength(40);
  // The random jti makes the claims differ between two tokens of the same session, while sid stays
  // the same across renewals.
  std::string claims = nlohmann::json{{"username", username}, {"sid", session->ID}, {"jti", randomstring::OfLength(12)}}.dump();
  std::string access = Url64(R"({"alg":"none","typ":"JWT"})") + "." + Url64(claims) + "." + randomstring::OfLength(16);
  cloud_->state().Update(username, [&](Account& a) { a.Tokens.push_back(access); });
  return nlohmann::json{{"access_token", access},
                        {"refresh_token", session->RefreshToken},
                        {"token_type", "Bearer"},
                        {"session_state", session->ID},
                        {"scope", "openid offline_access"},
                        {"expires_in", expiresIn_},
                        {"refresh_expires_in", 0},
                        {"not-before-policy", 0}}
      .dump();
}

// The handlers keep this and use it on each request, so the provider has to outlive the routes it
// registers.
void IdentityProvider::Install() {
  const std::string realm = kRealm;
  cloud_->Route("GET", realm + "/.well-known/openid-configuration", [this, realm](const RestRequest&, RestResponse& w) {
    std::string base = cloud_->RestBase() + realm;
    // Needed for methods_, which SetChallengeMethods may replace at any time. The page below
    // checks requests against the same list.
    std::lock_guard lock(mu_);
    w.Body = nlohmann::json{{"issuer", base},
                            {"authorization_endpoint", base + "/protocol/openid-connect/auth"},
                            {"token_endpoint", base + "/protocol/openid-connect/token"},
                            {"end_session_endpoint", base + "/protocol/openid-connect/logout"},
                            {"userinfo_endpoint", base + "/protocol/openid-connect/userinfo"},
                            {"jwks_uri", base + "/protocol/openid-connect/certs"},
                            {"grant_types_supported", {"authorization_code", "refresh_token", "password"}},
                            {"response_types_supported", {"code"}},
                            {"scopes_supported", {"openid", "offline_access"}},
                            {"code_challenge_methods_supported", methods_}}
                 .dump();
  });

  // The login page. The user that SetBrowserUser chose, or the only account, is logged in at
  // once; with several accounts the page asks which one (a POST of the same fields and
  // "username"). Either way the browser goes back to the redirect address with a code.
  auto authorize = [this](const RestRequest& r, RestResponse& w) {
    auto q = Form(r.Method == "POST" ? r.Body : r.Query);
    std::lock_guard lock(mu_);
    std::string method = Get(q, "code_challenge_method");
    bool known = std::find(methods_.begin(), methods_.end(), method) != methods_.end();
    // The first failed check names the problem. It is answered here as plain text instead of
    // through a redirect, because the redirect address may itself be what was refused.
    std::string problem;
    if (Get(q, "client_id") != "qorsacli") problem = "unknown client_id";
    else if (Get(q, "response_type") != "code") problem = "response_type must be code";
    else if (!LoopbackRedirect(Get(q, "redirect_uri"))) problem = "redirect_uri must be an http address on the loopback interface";
    else if (Get(q, "code_challenge").empty()) problem = "code_challenge missing";
    else if (!known) problem = "code_challenge_method not supported";
    if (!problem.empty()) {
      w.Status = 400;
      w.ContentType = "text/plain";
      w.Body = "bad authorization request: " + problem;
      return;
    }
    // A POST comes from the login page, so its own username counts and browserUser_ is ignored. If
    // the name is empty, the sole account is used, or the page is shown again when there are
    // several or none.
    std::string user = r.Method == "POST" ? Get(q, "username") : browserUser_;
    std::vector<std::string> all = cloud_->state().Usernames();
    if (user.empty() && all.size() == 1) user = all[0];
    if (user.empty()) {
      w.ContentType = "text/html; charset=utf-8";
      w.Body = LoginPage(cloud_->RestBase() + kRealm + "/protocol/openid-connect/auth", q, all);
      return;
    }
    if (!cloud_->state().Get(user)) {
      w.Status = 400;
      w.ContentType = "text/plain";
      w.Body = "no such user";
      return;
    }
    std::string code = randomstring::OfLength(24);
    // Stores what the token request must later match: the exact redirect address and the challenge
    // with its method. The user is fixed here too, so the exchange does not name one.
    codes_[code] = {user, Get(q, "redirect_uri"), Get(q, "code_challenge"), method};
    std::string redirect = Get(q, "redirect_uri");
    // A redirect address that already has a query is extended with "&": "/cb?x=1" becomes
    // "/cb?x=1&state=...", while "/cb" gets "?state=...". The state is escaped because Form
    // decoded it on the way in.
    redirect += (redirect.find('?') == std::string::npos ? "?" : "&");
    redirect += "state=" + Escape(Get(q, "state")) + "&code=" + code;
    w.Status = 302;
    w.ContentType = "text/plain";
    w.Headers["Location"] = redirect;
  };
  cloud_->Route("GET", realm + "/protocol/openid-connect/auth", authorize);
  cloud_->Route("POST", realm + "/protocol/openid-connect/auth", authorize);

  cloud_->Route("POST", realm + "/protocol/openid-connect/token", [this](const RestRequest& r, RestResponse& w) {
    auto f = Form(r.Body);
    std::string grant = Get(f, "grant_type"), client = Get(f, "client_id");
    // Held for the whole exchange, so looking up a code or token, using it up, issuing and
    // recording happen as one step. Two requests with the same code cannot both find it.
    std::lock_guard lock(mu_);
    std::string user;
    // The header must match exactly; a value with a charset parameter is refused too. Grant and
    // client were read beforehand, so the refused exchange is still recorded with them.
    if (r.Header("content-type") != "application/x-www-form-urlencoded") {
      Fail(w, 400, "invalid_request", "Missing form parameter: grant_type");
    } else if (grant == "password") {
      user = Get(f, "username");
      std::string pw = Get(f, "password");
      // The test client works only once a secret has been set. Without the empty test, a request
      // that leaves out client_secret would equal an unset secret.
      bool clientOk = client == "qorsacli" ||
                      (client == "desktop-test" && !testSecret_.empty() && Get(f, "client_secret") == testSecret_);
      bool pwOk = false;
      if (auto it = loginTokens_.find(pw); it != loginTokens_.end() && it->second == user) pwOk = true;
      if (auto it = oneTimeTokens_.find(pw); it != oneTimeTokens_.end() && it->second == user) {
        pwOk = true;
        // A one-time token is used up as soon as it matches its user, even if the client check
        // below then fails the request.
        oneTimeTokens_.erase(it);
      }
      if (!clientOk) Fail(w, 401, "unauthorized_client", "Invalid client credentials");
      else if (!pwOk || !cloud_->state().Get(user)) Fail(w, 401, "invalid_grant", "Invalid user credentials");
      else w.Body = Issue(user, nullptr);
    } else if (grant == "refresh_token") {
      TokenSession* s = nullptr;
      for (auto& x : sessions_) {
        // Earlier refresh tokens of a session are accepted as well as the current one, so a client
        // that missed a renewal's response can still go on with the token it has.
        bool earlier = std::find(x.Earlier.begin(), x.Earlier.end(), Get(f, "refresh_token")) != x.Earlier.end();
        if ((x.RefreshToken == Get(f, "refresh_token") || earlier) && !x.Ended) s = &x;
      }
      // A session that the provider does not know, or that has ended, is gone for good.
      if (!s) {
        Fail(w, 400, "invalid_grant", "Offline user session not found");
      } else if (client != "qorsacli") {
        // Set in each branch that found a session, so that refused renewals are also recorded
        // under their user.
        user = s->Username;
        Fail(w, 400, "invalid_grant", "Token client and authorized client don't match");
      } else if (s->Revoked) {
        user = s->Username;
        Fail(w, 400, "invalid_grant", "Stale token");
      } else {
        user = s->Username;
        w.Body = Issue(user, s);
      }
    } else if (grant == "authorization_code") {
      auto it = codes_.find(Get(f, "code"));
      if (client != "qorsacli" || it == codes_.end()) {
        Fail(w, 400, "invalid_grant", "Code not valid");
      } else {
        // Copied before the erase, which destroys the map entry. The code is gone before the
        // checks below, so a wrong redirect address or verifier uses it up; a wrong client,
        // refused above, does not.
        Code c = it->second;
        codes_.erase(it);
        std::string verifier = Get(f, "code_verifier");
        // For methods other than S256 the challenge is compared with the verifier itself. For S256
        // it is the unpadded URL base64 of the verifier's digest.
        std::string expect = verifier;
        if (c.Method == "S256") {
          unsigned char d[SHA256_DIGEST_LENGTH];
          SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
          expect = Url64(std::string(reinterpret_cast<char*>(d), sizeof d));
        }
        user = c.Username;
        if (Get(f, "redirect_uri") != c.Redirect) Fail(w, 400, "invalid_grant", "Incorrect redirect_uri");
        else if (verifier.empty() || expect != c.Challenge) Fail(w, 400, "invalid_grant", "PKCE verification failed");
        else w.Body = Issue(user, nullptr);
      }
    } else {
      Fail(w, 400, "unsupported_grant_type", "Unsupported grant_type");
    }
    Record(grant, client, user, w.Status);
  });

  // Ends the session whose current refresh token is given; an earlier one, though good for
  // renewal, is refused here. The session stays in the list marked as ended, so a second logout
  // with the same token fails and ended_ counts it once.
  cloud_->Route("POST", realm + "/protocol/openid-connect/logout", [this](const RestRequest& r, RestResponse& w) {
    auto f = Form(r.Body);
    std::lock_guard lock(mu_);
    for (auto& s : sessions_) {
      if (s.RefreshToken == Get(f, "refresh_token") && !s.Ended) {
        s.Ended = true;
        ended_++;
        w.Body = "{}";
        return;
      }
    }
    Fail(w, 400, "invalid_grant", "Invalid refresh token");
  });

  cloud_->Route("GET", "/session/v1/customer", [this](const RestRequest& r, RestResponse& w) {
    // The account comes from the access token alone and no provider state is read, so mu_ is not
    // taken.
    auto a = cloud_->state().ForToken(r.BearerToken());
    if (!a) {
      w.Status = 401;
      w.Body = RestErrorBody("unauthorized", r.Header("x-id"));
      return;
    }
    w.Body = nlohmann::json{{"username", a->Username},
                            {"email", a->Customer.email()},
                            {"name", a->Customer.full_name()},
                            {"brand_code", "CUST"},
                            {"brand_display_name", ""},
                            {"account_type", "consumer"},
                            {"quota", cloud_->files().Quota(a->Username)},
                            {"usage", cloud_->files().Usage(a->Username)},
                            {"business_quota", nullptr},
                            {"read_locked", false},
                            {"write_locked", false}}
                 .dump();
  });

  // "/rest/token/<user>/createToken": a one-time login token for the bearer's own account.
  cloud_->Route("GET", "/rest/token/*", [this](const RestRequest& r, RestResponse& w) {
    w.ContentType = "application/xml";
    // For "/rest/token/ann/createToken" this leaves "ann/createToken", which splits into "ann" and
    // "/createToken". The name is decoded only after the split, so an encoded slash in it does not
    // cut it short.
    std::string rest = r.Path.substr(std::string("/rest/token/").size());
    auto slash = rest.find('/');
    auto a = cloud_->state().ForToken(r.BearerToken());
    if (slash == std::string::npos || rest.substr(slash) != "/createToken" || !a ||
        Decode(rest.substr(0, slash)) != a->Username) {
      // 401 means the bearer token belongs to no account; 403 means it does, but the path names
      // another user or another action.
      w.Status = a ? 403 : 401;
      w.Body = "<error><message>not allowed</message></error>";
      return;
    }
    std::string t = "ott-" + randomstring::OfLength(32);
    {
      // The lock covers just the insert, as the account lookup and the response need nothing that
      // mu_ guards. The password grant removes the entry when it is used.
      std::lock_guard lock(mu_);
      oneTimeTokens_[t] = a->Username;
    }
    w.Body = "<token><username>" + a->Username + "</username><authToken>" + t + "</authToken></token>";
  });
}

}  // namespace qorsa::fakecloud

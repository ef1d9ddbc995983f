// The fake cloud's identity provider: discovery, the authorization page (which logs in a chosen
// or the only user at once, or lets the browser pick one), the token endpoint with its grants, the end of a session, the customer record
// and one-time login tokens.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace qorsa::fakecloud {

class FakeCloud;

class IdentityProvider {
 public:
  static constexpr const char* kRealm = "/idp/auth/realms/qorsacloud";

  explicit IdentityProvider(FakeCloud* cloud) : cloud_(cloud) {}
  void Install();

  std::string DiscoveryUrl() const;
  // Route keys, for the fault script: "POST /idp/.../token" and the discovery GET.
  static std::string TokenRoute();
  static std::string DiscoveryRoute();

  // A personal login token for an account of the fake (the password of the password grant).
  std::string IssueLoginToken(const std::string& username);
  // The same, wrapped as the text a user pastes into qorsa-cli login: the login object as
  // URL-safe Base64 without padding.
  std::string IssuePastedLoginToken(const std::string& username);
  // The lifetime of the access tokens issued from now on (300 s at first).
  void SetExpiresIn(int64_t seconds);
  // The user the authorization page logs in at once. Without one the page logs in the only
  // account, or asks which account when there are several.
  void SetBrowserUser(const std::string& username);
  // Refreshes of every session of the user are answered "Stale token" from now on.
  void Revoke(const std::string& username);
  // The provider forgets every session of the user, as when they ended elsewhere: their refresh
  // tokens are answered as unknown ones, "Offline user session not found".
  void Forget(const std::string& username);
  void SetTestClientSecret(const std::string& secret);
  // The challenge methods the discovery document lists (plain and S256 at first).
  void SetChallengeMethods(std::vector<std::string> methods);

  // Every token request as the fake decided it.
  struct Exchange {
    std::string GrantType, ClientID, Username;
    int Status = 0;
  };
  std::vector<Exchange> Exchanges() const;
  // Sessions ended through the end-session endpoint.
  int EndedSessions() const;

  // The sessions and personal login tokens as JSON, for a fake that keeps its state; Import
  // takes such a text up again.
  std::string ExportState() const;
  Error ImportState(const std::string& json);

 private:
  struct TokenSession {
    std::string Username, RefreshToken, ID;
    std::vector<std::string> Earlier;  // older refresh tokens stay good, as they do by default
    bool Revoked = false, Ended = false;
  };
  struct Code {
    std::string Username, Redirect, Challenge, Method;
  };

  std::string Issue(const std::string& username, TokenSession* session);  // answer body
  void Record(const std::string& grant, const std::string& client, const std::string& user, int status);

  FakeCloud* cloud_;
  mutable std::mutex mu_;
  int64_t expiresIn_ = 300;
  std::string browserUser_, testSecret_;
  std::vector<std::string> methods_{"plain", "S256"};
  std::map<std::string, std::string> loginTokens_;    // token -> user
  std::map<std::string, std::string> oneTimeTokens_;  // token -> user, one use
  std::map<std::string, Code> codes_;                 // one use
  std::vector<TokenSession> sessions_;
  std::vector<Exchange> exchanges_;
  int ended_ = 0;
};

}  // namespace qorsa::fakecloud

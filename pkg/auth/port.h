// What the daemon core needs of the authentication facade, and a stand-in until it exists.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "pkg/auth/loginobject.h"
#include "pkg/concurrent/context.h"
#include "pkg/datetime/datetime.h"
#include "pkg/errors/errors.h"
#include "pkg/network/httputil/httputil.h"

namespace qorsa::auth {

struct AuthInfo {
  std::string RefreshToken;
  std::string AccessToken;
  datetime::Time ExpireTime;  // the zero time when there is no session
};

// The session-revoked error: code 10, "auth.session.revoked".
const Error& ErrSessionRevoked();

// What the identity provider's calls answer (or wrap) while it is in maintenance.
const Error& ErrMaintenance();

class Auth {
 public:
  virtual ~Auth() = default;
  virtual bool LoggedIn() = 0;
  virtual bool HasBeenLoggedout() = 0;
  // Stops at once, for a process that ends before its request loop ran.
  virtual void EmergencyStop() = 0;
  virtual std::string Username() = 0;
  // When the tokens were last refreshed; the epoch when never.
  virtual std::chrono::system_clock::time_point GetLastRefresh() = 0;
  // Empty info and no error when no session exists.
  virtual Error GetAuthInfo(AuthInfo* out) = 0;
  virtual Result<std::string> GetAccessToken() = 0;
  // A new login token made from the session.
  virtual Result<std::string> CreateToken() = 0;
  // Called with each authentication error, and with none when the error clears.
  virtual void AddErrorCallback(std::function<void(const Error&)> callback) = 0;

  // Sets "Authorization: Bearer <token>" on a request to the service.
  virtual Error Authorize(httputil::Request& req) = 0;
  virtual std::string Token() = 0;
  // Logs in with a personal login token.
  virtual Error Login(const LoginObject& login) = 0;
  virtual Error Logout() = 0;
  // Waits until the session has a usable access token.
  virtual Error Ready(const concurrent::Context& ctx) = 0;
  virtual std::string SessionID() = 0;
  // The browser login: start, the front end's or our own callback, the address, the code.
  virtual Error StartOpenIDSetup(const std::string& discoveryUrl) = 0;
  virtual void SetCallbackURL(const std::string& url) = 0;
  virtual Result<std::string> SetupCallbackServer(std::function<Error(const std::map<std::string, std::string>&)> handler) = 0;
  virtual Result<std::string> CreateOpenIDLoginURL(bool alternate) = 0;
  virtual Error FinishOpenIDSetup(const std::string& code) = 0;
};

// No facade in this build: nobody is ever logged in and no session exists.
class Unavailable : public Auth {
 public:
  bool LoggedIn() override { return false; }
  bool HasBeenLoggedout() override { return false; }
  void EmergencyStop() override {}
  std::string Username() override { return {}; }
  std::chrono::system_clock::time_point GetLastRefresh() override { return {}; }
  Error GetAuthInfo(AuthInfo* out) override {
    *out = AuthInfo{};
    return {};
  }
  Result<std::string> GetAccessToken() override { return errors::Fail(errors::ErrNotImplemented()); }
  Result<std::string> CreateToken() override { return errors::Fail(errors::ErrNotImplemented()); }
  void AddErrorCallback(std::function<void(const Error&)>) override {}
  Error Authorize(httputil::Request&) override { return errors::ErrNotImplemented(); }
  std::string Token() override { return {}; }
  Error Login(const LoginObject&) override { return errors::ErrNotImplemented(); }
  Error Logout() override { return errors::ErrNotImplemented(); }
  Error Ready(const concurrent::Context&) override { return errors::ErrNotImplemented(); }
  std::string SessionID() override { return {}; }
  Error StartOpenIDSetup(const std::string&) override { return errors::ErrNotImplemented(); }
  void SetCallbackURL(const std::string&) override {}
  Result<std::string> SetupCallbackServer(std::function<Error(const std::map<std::string, std::string>&)>) override {
    return errors::Fail(errors::ErrNotImplemented());
  }
  Result<std::string> CreateOpenIDLoginURL(bool) override { return errors::Fail(errors::ErrNotImplemented()); }
  Error FinishOpenIDSetup(const std::string&) override { return errors::ErrNotImplemented(); }
};

inline std::shared_ptr<Auth> NewUnavailable() { return std::make_shared<Unavailable>(); }

}  // namespace qorsa::auth

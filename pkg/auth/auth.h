// The authentication facade: the daemon's one door to the login state. It owns the token store
// and the session owner, adopts the sessions the owner makes, tells its callbacks about
// authentication errors and turns "logged out" errors into the session-revoked error.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/auth/openid/loop.h"
#include "pkg/auth/openid/setup.h"
#include "pkg/auth/port.h"
#include "pkg/concurrent/go.h"
#include "pkg/file/fsenv/fsenv.h"

namespace qorsa::store {
class TokenStore;
}

namespace qorsa::auth {

const Error& ErrAuthNotInit();   // "Auth not init"
const Error& ErrSetupNotBegun(); // "openid.setup.notbegun"

struct Options {
  fsenv::Env* Env = nullptr;  // required, as is Http.UserAgent
  openid::Http Http;
  std::shared_ptr<trace::Tracer> Tracer;  // none: errors to the process log, the rest dropped
  openid::LoopOptions Loop;
};

class Facade final : public Auth, public std::enable_shared_from_this<Facade> {
 public:
  ~Facade() override;

  // Auth
  bool LoggedIn() override;
  bool HasBeenLoggedout() override;
  void EmergencyStop() override;
  std::string Username() override;
  std::chrono::system_clock::time_point GetLastRefresh() override;
  Error GetAuthInfo(AuthInfo* out) override;
  Result<std::string> GetAccessToken() override;
  Result<std::string> CreateToken() override;
  void AddErrorCallback(std::function<void(const Error&)> callback) override;
  Error Authorize(httputil::Request& req) override;
  std::string Token() override;
  Error Login(const LoginObject& login) override;
  Error Logout() override;
  Error Ready(const concurrent::Context& ctx) override;
  std::string SessionID() override;
  Error StartOpenIDSetup(const std::string& discoveryUrl) override;
  void SetCallbackURL(const std::string& url) override;
  Result<std::string> SetupCallbackServer(std::function<Error(const std::map<std::string, std::string>&)> handler) override;
  Result<std::string> CreateOpenIDLoginURL(bool alternate) override;
  Error FinishOpenIDSetup(const std::string& code) override;

  Result<openid::UserInfo> Userinfo();
  Error PatchFromAutoSetupOneTimeToken(const std::string& username, const std::string& oneTimeToken,
                                       const std::string& discoveryUrl);
  Error PatchFromOldDesktopLogin(const openid::OldDesktopConfig& old);

  // Why the token store found at start was set aside (the daemon then starts logged out).
  Error StoreRefused() const { return storeRefused_; }
  const std::shared_ptr<openid::Loop>& loop() const { return loop_; }

 private:
  friend Result<std::shared_ptr<Facade>> Init(const localpath::LPath& dataDir, Options options);
  explicit Facade(openid::Http http) : http_(std::move(http)) {}
  void Adopt(std::shared_ptr<openid::Session> s);
  void OnError(Error err);
  void CallCallbacks(const Error& err);
  Error AdoptCurrent();
  std::shared_ptr<openid::Session> session() const;
  std::shared_ptr<openid::Setup> setup() const;
  Error autherror() const;
  void SetAuthError(Error e);

  std::shared_ptr<openid::Loop> loop_;
  std::shared_ptr<trace::Tracer> tracer_;
  openid::Http http_;
  Error storeRefused_;

  mutable std::mutex stateMu_;  // session_, setup_, autherror_: short reads and writes
  std::shared_ptr<openid::Session> session_;
  std::shared_ptr<openid::Setup> setup_;
  Error autherror_;

  std::mutex mu_;  // callbacks_, and held while they are called
  std::vector<std::function<void(const Error&)>> callbacks_;
  std::mutex loginMu_;
  std::atomic<bool> deletedReported_{false};
  concurrent::TaskGroup tasks_;  // callbacks told of an earlier error; joined first
};

// Opens the token store "nstore" (its key in "nstore.key") in the data directory, starts the
// session owner on it and adopts the stored session when there is one.
Result<std::shared_ptr<Facade>> Init(const localpath::LPath& dataDir, Options options);

}  // namespace qorsa::auth

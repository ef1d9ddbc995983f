// The session owner: one task that holds the current session, keeps it in the store, refreshes
// its tokens shortly before they run out, replaces it on a login and drops it on logout.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "pkg/auth/openid/records.h"
#include "pkg/auth/openid/requests.h"
#include "pkg/auth/openid/store.h"
#include "pkg/auth/openid/transfer.h"
#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/go.h"

namespace qorsa::openid {

class Setup;

// Asks another login for a one-time token.
class Patcher {
 public:
  virtual ~Patcher() = default;
  virtual Result<std::string> CreateToken() = 0;
  virtual std::string Username() = 0;
};

struct AuthInfo {
  std::string AccessToken, RefreshToken;
  datetime::Time Expiry;
};

struct LoopOptions {
  // The refresh jitter in whole seconds, 0..119; none draws it at random.
  std::function<int64_t()> Jitter;
  // Brand logos for the login result page, trusted markup.
  std::string LogoLight, LogoDark;
  // How long a browser login's callback server waits for its one request.
  concurrent::Duration CallbackLimit = std::chrono::minutes(15);
};

class Loop : public std::enable_shared_from_this<Loop> {
 public:
  static std::shared_ptr<Loop> New(Http http, std::shared_ptr<Storage> store, std::shared_ptr<trace::Tracer> tracer,
                                   LoopOptions options = {});
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  Error Login(const std::string& username, const std::string& loginToken, const WellKnownConfiguration& cfg);
  Error PatchFromAutoSetupOneTimeToken(const std::string& username, const std::string& oneTimeToken,
                                       const std::string& discoveryUrl);
  Error PatchFromOldDesktopLogin(const OldDesktopConfig& old);
  Error StartPatch(Patcher& patcher, const WellKnownConfiguration& cfg);
  Error TestSetup(const std::string& username, const std::string& password, const WellKnownConfiguration& cfg);
  std::shared_ptr<Setup> StartSetup(const WellKnownConfiguration& cfg);

  // The current session, or ErrNotLoggedIn.
  Result<std::shared_ptr<Session>> GetSession();
  Error Logout();
  Error ForceReloadSession();
  // Ends the loop task; later requests fail at once.
  void Stop();

  void SetErrorCallback(std::function<void(const Error&)> callback);
  AuthInfo GetAuthInfo();
  Result<std::string> GetAccessToken();
  datetime::Time GetLastRefresh();
  bool HasRefreshError() const { return refreshError_.load(); }
  // The session state of the stored session, read from the store; empty when there is none.
  std::string GetSessionID();

  // A fresh session over a copy of cfg, with the loop's tracer and HTTP settings.
  std::shared_ptr<Session> MakeSession(const WellKnownConfiguration& cfg);
  // Puts the grant's result into the session and makes it current; errors wrapped with the
  // labels of the operation.
  Error HandOver(const std::shared_ptr<Session>& s, const Grant& g, std::string_view grantLabel,
                 std::string_view completeLabel);
  // Makes s current (the grant's result is already in it).
  Error AddSession(const std::shared_ptr<Session>& s);

  const Http& http() const { return http_; }
  const std::shared_ptr<trace::Tracer>& tracer() const { return tracer_; }
  const LoopOptions& options() const { return options_; }
  // Runs fn on a task the loop owns and joins when it goes.
  bool Background(std::function<void()> fn) { return background_.Go(std::move(fn)); }

  // The grants the loop uses; tests replace them.
  std::function<Grant(const Session&)> refreshfunc = RefreshToken;
  std::function<Grant(const Session&, const std::string&, const std::string&, const std::string&)> createfunc =
      CreateTokenWithCode;

 private:
  struct Reply {
    std::shared_ptr<Session> session;
    Error err;
  };
  struct Request {
    std::shared_ptr<Session> session;
    concurrent::Chan<Reply> ret;
  };

  Loop(Http http, std::shared_ptr<Storage> store, std::shared_ptr<trace::Tracer> tracer, LoopOptions options);
  Reply Call(const concurrent::Chan<Request>& queue, std::shared_ptr<Session> s = nullptr);
  Result<std::shared_ptr<Session>> LoadSession();
  void Run();
  void Tick();
  void Refresh(const std::shared_ptr<Session>& s);
  void Report(const Error& err);
  std::shared_ptr<Session> current() const;
  void SetCurrent(std::shared_ptr<Session> s);
  int64_t DrawJitter();
  Error OneTransfer(const OldDesktopConfig& old);

  Http http_;
  std::shared_ptr<Storage> storage_;
  std::shared_ptr<trace::Tracer> tracer_;
  LoopOptions options_;

  mutable std::mutex mu_;  // session_ and errorcallback_
  std::shared_ptr<Session> session_;
  std::function<void(const Error&)> errorcallback_ = [](const Error&) {};
  std::atomic<bool> refreshError_{false};

  concurrent::Chan<Request> newSession_, destroySession_, getSession_, forceReloadSession_;
  concurrent::Chan<int> kill_;
  concurrent::Chan<concurrent::Unit> done_;
  std::optional<concurrent::Time> hold_;
  std::once_flag stopOnce_;
  std::thread thread_;
  concurrent::TaskGroup background_;  // joined first
};

}  // namespace qorsa::openid

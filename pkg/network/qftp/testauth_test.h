// A fixed-token stand-in of the authentication facade for the tests that use the cloud client,
// and the identity they name themselves with.
#pragma once

#include <memory>
#include <mutex>

#include "pkg/network/qftp/transport.h"

namespace qorsa::qftp {

class TestAuth final : public Auth {
 public:
  explicit TestAuth(std::string token) : token_(std::move(token)) {}
  Error Authorize(httputil::Request& req) override {
    std::lock_guard lock(mu_);
    if (token_.empty()) return errors::New("not logged in");
    req.Header.Set("Authorization", "Bearer " + token_);
    return {};
  }
  std::string Token() override {
    std::lock_guard lock(mu_);
    return token_;
  }
  std::string Username() override { return "alice"; }
  void Set(std::string t) {
    std::lock_guard lock(mu_);
    token_ = std::move(t);
  }

 private:
  std::mutex mu_;
  std::string token_;
};

inline std::shared_ptr<Identity> TestIdentity() { return std::make_shared<Identity>("1.2.3", false); }

}  // namespace qorsa::qftp

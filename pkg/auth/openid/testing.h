// A user agent for tests of the login requests: the text the test sets, asked at each request.
#pragma once

#include <mutex>
#include <string>

#include "pkg/auth/openid/records.h"

namespace qorsa::openid::testing {

class FixedAgent final : public UserAgentSource {
 public:
  explicit FixedAgent(std::string text = "qorsa-test/1") : text_(std::move(text)) {}
  std::string UserAgent() const override {
    std::lock_guard lock(mu_);
    return text_;
  }
  void Set(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace qorsa::openid::testing

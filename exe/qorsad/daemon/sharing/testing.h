// A share service for tests that do not look at the cloud's shares.
#pragma once

#include <string>
#include <vector>

#include "exe/qorsad/daemon/sharing/sharecache.h"

namespace qorsa::sharing::testing {

// Nothing shared and every share taken with an empty link; with Down set, every call fails with it.
class FakeShareService final : public ShareService {
 public:
  FakeShareService() = default;
  explicit FakeShareService(Error down) : down_(std::move(down)) {}

  Result<std::vector<remotepath::RPath>> SharedPaths() override {
    if (down_) return errors::Fail(down_);
    return std::vector<remotepath::RPath>{};
  }
  Result<std::string> Enable(const remotepath::RPath&, bool, const std::string&) override {
    if (down_) return errors::Fail(down_);
    return std::string();
  }
  Error Disable(const remotepath::RPath&) override { return down_; }
  Result<qftp::ShareInfo> Info(const remotepath::RPath&) override {
    if (down_) return errors::Fail(down_);
    return qftp::ShareInfo{};
  }

 private:
  Error down_;
};

}  // namespace qorsa::sharing::testing

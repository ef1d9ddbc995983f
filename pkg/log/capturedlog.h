// For tests: collects what the process log writes while the object lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "pkg/log/log.h"

namespace qorsa::log {

class CapturedLog {
 public:
  CapturedLog() {
    SetOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_ += l;
    });
  }
  ~CapturedLog() { SetOutput(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view part) { return lines().find(part) != std::string::npos; }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::string lines_;
};

}  // namespace qorsa::log

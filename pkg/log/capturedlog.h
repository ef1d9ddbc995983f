// For tests: collects what the process log writes while the object lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/log/log.h"

namespace qorsa::log {

class CapturedLog {
 public:
  CapturedLog() {
    SetOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
    });
  }
  ~CapturedLog() { SetOutput(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Everything written, one write after another.
  std::string lines() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }
  bool Has(std::string_view part) { return lines().find(part) != std::string::npos; }
  // How many writes hold part.
  int Count(std::string_view part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qorsa::log

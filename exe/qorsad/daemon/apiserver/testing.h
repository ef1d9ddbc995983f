// A process for tests of the local API: the argument list the test sets, the profiling switches
// and end hooks noted, and the exit handed to the test instead of ending the process.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "exe/qorsad/daemon/apiserver/apiserver.h"

namespace qorsa::apiserver::testing {

class FakeProcess final : public Process {
 public:
  std::vector<std::string> Args() override {
    std::lock_guard lock(mu_);
    return args_;
  }
  void SetProfiling(bool on) override {
    std::lock_guard lock(mu_);
    profiling_.push_back(on);
  }
  void End() override { ++ends; }
  void Exit(int code) override {
    std::function<void(int)> f;
    {
      std::lock_guard lock(mu_);
      f = onExit_;
    }
    if (f) f(code);
  }

  void SetArgs(std::vector<std::string> args) {
    std::lock_guard lock(mu_);
    args_ = std::move(args);
  }
  // Set before the call that ends the process.
  void OnExit(std::function<void(int)> f) {
    std::lock_guard lock(mu_);
    onExit_ = std::move(f);
  }
  std::vector<bool> Profiling() {
    std::lock_guard lock(mu_);
    return profiling_;
  }

  std::atomic<int> ends{0};

 private:
  std::mutex mu_;
  std::vector<std::string> args_;
  std::vector<bool> profiling_;
  std::function<void(int)> onExit_;
};

}  // namespace qorsa::apiserver::testing

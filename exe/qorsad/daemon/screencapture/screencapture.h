// The hook through which the platform's screenshot source reports new screenshots. This program
// contains no such source: it only registers and drops the callback.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "pkg/path/localpath/localpath.h"

namespace qorsa::screencapture {

class ScreenShowCapture {
 public:
  using Callback = std::function<void(const localpath::LPath&)>;

  // Registers callback unless capturing has started already.
  void Capture(Callback callback);
  void StopCapture();
  // What a screenshot source calls for each new screenshot.
  void Report(const localpath::LPath& path);
  bool Started() const { return started_.load(); }

 private:
  std::mutex mu_;
  std::vector<Callback> callbacks_;
  std::atomic<bool> started_{false};
};

}  // namespace qorsa::screencapture

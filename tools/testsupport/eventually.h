// Waiting in a test for something another task does: the condition is asked again and again,
// at first every millisecond and then less often (up to every 50 ms, so that a condition that
// runs a program does not load the machine), until it holds or the limit passes.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace qorsa::testsupport {

// The condition's last answer: true once it held within the limit.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::milliseconds pause(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return cond();
}

}  // namespace qorsa::testsupport

// Waiting in a test for work whose pace is the machine's: a big transfer or backup under the
// sanitizers on a busy machine takes minutes, and only work that stops is a fault.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qorsa::testsupport {

// Waits until done holds of what read returns, however long that takes while it keeps changing:
// false once it has stood still for the limit. read is asked once per pause, and done is given
// that answer, so an expensive read (one that runs a program) is not repeated.
template <class T>
bool WhileMoving(const std::function<T()>& read, const std::function<bool(const T&)>& done,
                 std::chrono::milliseconds pause, std::chrono::milliseconds still = std::chrono::minutes(1)) {
  T last = read();
  auto moved = std::chrono::steady_clock::now();
  while (!done(last)) {
    if (std::chrono::steady_clock::now() - moved > still) return false;
    std::this_thread::sleep_for(pause);
    T now = read();
    if (now != last) moved = std::chrono::steady_clock::now();
    last = std::move(now);
  }
  return true;
}

}  // namespace qorsa::testsupport

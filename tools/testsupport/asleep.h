// Waiting in a test until another thread has blocked: a caller parked in a wait, a lock or a read
// sleeps in the kernel, which its entry under /proc shows. A test that must act only once a
// task waits (a release, a cancel, an end) waits for that instead of guessing a time.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tools/testsupport/eventually.h"

namespace qorsa::testsupport {

// The calling thread's id, for Asleep.
inline pid_t ThreadId() { return ::gettid(); }

// Whether the thread tid of this process sleeps in the kernel now (state "S"). A thread that
// has ended, or an id not yet set (0), is not asleep.
inline bool Asleep(pid_t tid) {
  if (tid <= 0) return false;
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The name in parentheses may hold spaces and parentheses itself; the state follows its end.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// Waits until the thread whose id *tid holds (set by that thread, so 0 until it runs) sleeps.
template <class Id>
bool WaitAsleep(const Id& tid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return Eventually([&] { return Asleep(pid_t(tid)); }, limit);
}

}  // namespace qorsa::testsupport

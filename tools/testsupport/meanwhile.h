// Tests of state that several tasks touch at once: readers check it again and again on threads of
// their own while the test's task changes it.
#pragma once

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace qorsa::testsupport {

// Runs check on each of readers threads, over and over, until change has returned on the calling
// thread (each thread checks at least once); how many checks answered false.
inline int FailedChecksMeanwhile(int readers, const std::function<bool()>& check, const std::function<void()>& change) {
  std::atomic<bool> changing{true};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) {
    threads.emplace_back([&] {
      do {
        if (!check()) ++failed;
      } while (changing);
    });
  }
  change();
  changing = false;
  for (auto& t : threads) t.join();
  return failed.load();
}

}  // namespace qorsa::testsupport

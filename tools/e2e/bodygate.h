// Holds the fake cloud's upload bodies unread (a fault's BeforeBody) until the test releases
// them, at the latest when the gate goes; the first `pass` bodies go through.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace qorsa::e2e {

class BodyGate {
 public:
  explicit BodyGate(int pass = 0) : s_(std::make_shared<State>()) { s_->pass = pass; }
  ~BodyGate() { Release(); }
  BodyGate(const BodyGate&) = delete;
  BodyGate& operator=(const BodyGate&) = delete;

  std::function<void()> Waiter() const {
    return [s = s_] {
      std::unique_lock lock(s->mu);
      if (s->pass > 0) {
        --s->pass;
        return;
      }
      // Bounded only so that a test that never released cannot keep the fake's thread for ever.
      s->cv.wait_for(lock, std::chrono::minutes(5), [&] { return s->released; });
    };
  }
  void Release() {
    std::lock_guard lock(s_->mu);
    s_->released = true;
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int pass = 0;
    bool released = false;
  };
  std::shared_ptr<State> s_;
};

}  // namespace qorsa::e2e

// A collector's post held unanswered for as long as a test needs, to show that nothing waits for
// a slow collector:
//
//   auto held = cloudtest::HoldNext(cloud_->collectors(), "tree");
//   ... ASSERT_TRUE(held->WaitArrived(20s)); ... held->Release();
//
// The hold is released at the latest when it goes, since the collector's stop waits for its
// answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "tools/fakecloud/collectors.h"

namespace qorsa::cloudtest {

class HeldPost {
 public:
  HeldPost() = default;
  ~HeldPost() { Release(); }
  HeldPost(const HeldPost&) = delete;
  HeldPost& operator=(const HeldPost&) = delete;

  // False when no post arrived within the limit.
  bool WaitArrived(std::chrono::milliseconds limit) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, limit, [&] { return s_->arrived; });
  }
  void Release() {
    std::lock_guard lock(s_->mu);
    s_->released = true;
    s_->cv.notify_all();
  }

  // What the collector's task waits on; it outlives the hold.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false, released = false;
    void Hold() {
      std::unique_lock lock(mu);
      arrived = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
  };
  std::shared_ptr<State> state() const { return s_; }

 private:
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// The next post of the route waits for the hold's release, then is answered with status (and
// not kept among the route's posts).
inline std::unique_ptr<HeldPost> HoldNext(fakecloud::Collectors& collectors, const std::string& kind,
                                          int status = 200) {
  auto hold = std::make_unique<HeldPost>();
  collectors.AnswerNext(kind, 1, status, std::chrono::milliseconds(1), [s = hold->state()] { s->Hold(); });
  return hold;
}

}  // namespace qorsa::cloudtest

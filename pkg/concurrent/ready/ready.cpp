/*
 * Holds closures or blocked callers back until an event releases them. Ready empties its queue and
 * OnEvent copies it, both under the lock, then run the tasks unlocked so that a task may queue
 * more; OnEventBool keeps the lock throughout. Waiter parks callers on channels that its Ready
 * closes.
 */
#include "pkg/concurrent/ready/ready.h"

#include "pkg/log/log.h"

namespace qorsa::ready {

void Ready::Do(std::function<void()> task) {
  std::lock_guard lock(mu_);
  // Counted under the same lock as the push, so SetReady cannot call Done before the matching Add.
  wg_.Add(1);
  todo_.push_back(std::move(task));
}

void Ready::SetReady() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(todo_);
  }
  if (!tasks.empty()) log::Printf("running {} delayed startup tasks", tasks.size());
  for (auto& t : tasks) {
    t();
    wg_.Done();
  }
}

void OnEvent::Do(std::function<void()> task) {
  std::lock_guard lock(mu_);
  todo_.push_back(std::move(task));
}

void OnEvent::Ready() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks = todo_;
  }
  if (!tasks.empty()) log::Printf("running {} delayed startup events", tasks.size());
  for (auto& t : tasks) t();
}

void OnEventBool::Do(std::function<bool()> task) {
  std::lock_guard lock(mu_);
  todo_.push_back(std::move(task));
}

void OnEventBool::Ready() {
  std::lock_guard lock(mu_);
  std::vector<std::function<bool()>> keep;
  for (auto& t : todo_) {
    if (t()) keep.push_back(std::move(t));
  }
  todo_.swap(keep);
}

Error Waiter::Wait() {
  concurrent::Chan<concurrent::Unit> release;
  {
    std::lock_guard lock(mu_);
    if (ready_) return err_;
    release = concurrent::Chan<concurrent::Unit>::Make();
    // Registered under the lock that checked ready_, so Ready cannot slip in between and miss this
    // caller.
    waiting_.push_back(release);
  }
  release.Recv();
  std::lock_guard lock(mu_);
  return err_;
}

void Waiter::Ready(Error err) {
  std::vector<concurrent::Chan<concurrent::Unit>> waiting;
  {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
    ready_ = true;
    waiting.swap(waiting_);
  }
  for (auto& w : waiting) w.Close();
}

}  // namespace qorsa::ready

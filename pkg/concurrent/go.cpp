#include "pkg/concurrent/go.h"

#include <thread>

#include "pkg/concurrent/chan.h"

namespace qorsa::concurrent {

void Go(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

void WaitGroup::Add(int64_t delta) {
  std::lock_guard lock(mu_);
  n_ += delta;
  if (n_ < 0) detail::Panic("negative WaitGroup counter");
  if (n_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return n_ == 0; });
}

bool TaskGroup::Go(std::function<void(std::stop_token)> fn) {
  std::list<std::shared_ptr<Task>> finished;
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if ((*it)->done) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  auto task = std::make_shared<Task>();
  task->thread = std::jthread([t = task.get(), fn = std::move(fn)](std::stop_token stop) {
    fn(stop);
    t->done = true;
  });
  tasks_.push_back(std::move(task));
  return true;
}

void TaskGroup::Stop() {
  std::list<std::shared_ptr<Task>> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    all.swap(tasks_);
  }
  for (auto& t : all) t->thread.request_stop();
  for (auto& t : all) {
    if (!t->thread.joinable()) continue;
    // A task that stops its own group cannot wait for itself; it ends on its own.
    if (t->thread.get_id() == std::this_thread::get_id()) {
      t->thread.detach();
      continue;
    }
    t->thread.join();
  }
}

}  // namespace qorsa::concurrent

#include "pkg/concurrent/loop/loop.h"

#include <cassert>
#include <future>

namespace qorsa::loop {

const Error& ErrStopped() {
  static const Error e = errors::NewSentinel("qorsad is stopping");
  return e;
}

Loop::Loop() = default;

Loop::~Loop() { End(); }

bool Loop::push(Entry e) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    queue_.push_back(std::move(e));
  }
  pending_.TrySend(concurrent::Unit{});
  return true;
}

bool Loop::Post(std::function<void()> task) { return push(Entry{std::move(task), nullptr}); }

bool Loop::call(std::function<void()> task) {
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = done->get_future();
  Entry e{[done, task = std::move(task)] {
            task();
            done->set_value(true);
          },
          [done] { done->set_value(false); }};
  if (!push(std::move(e))) return false;
  return answer.get();
}

void Loop::Bind() {
  owner_ = std::this_thread::get_id();
  serving_ = true;
}

void Loop::RunOne() {
  AssertOwned();
  Entry e;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return;
    e = std::move(queue_.front());
    queue_.pop_front();
    if (!queue_.empty()) pending_.TrySend(concurrent::Unit{});
  }
  e.run();
}

void Loop::End() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    dropped.swap(queue_);
  }
  serving_ = false;
  owner_ = std::thread::id();
  for (Entry& e : dropped) {
    if (e.drop) e.drop();
  }
}

bool Loop::OnLoop() const { return serving_.load() && owner_.load() == std::this_thread::get_id(); }

void Loop::AssertOwned() const {
  [[maybe_unused]] const bool owned = !serving_.load() || owner_.load() == std::this_thread::get_id();
  assert(owned && "loop-owned state touched off its loop");
}

}  // namespace qorsa::loop

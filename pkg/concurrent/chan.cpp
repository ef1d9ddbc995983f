#include "pkg/concurrent/chan.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pkg/log/log.h"

namespace qorsa::concurrent {
namespace detail {

std::mutex& ChanMutex() {
  // Never destroyed: detached tasks may still use channels while static destructors run.
  static std::mutex* mu = new std::mutex;
  return *mu;
}

void Panic(const char* message) {
  log::Printf("panic: {}", message);
  std::fflush(stderr);
  std::abort();
}

void BlockForever() {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  for (;;) cv.wait(lock);
}

void Park(std::unique_lock<std::mutex>& lock, Waiter& w) {
  lock.unlock();
  for (int i = 0; i < 300 && !w.done.load(std::memory_order_acquire); ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lock.lock();
  w.cv.wait(lock, [&] { return w.done.load(std::memory_order_relaxed); });
}

uint32_t RandomBelow(uint32_t n) {
  // xorshift64*: cheap and good enough to spread select choices.
  thread_local uint64_t state = [] {
    uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= std::hash<std::thread::id>{}(std::this_thread::get_id()) * 0x9E3779B97F4A7C15ull;
    return seed ? seed : 0x2545F4914F6CDD1Dull;
  }();
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  uint64_t r = state * 0x2545F4914F6CDD1Dull;
  return static_cast<uint32_t>(((r >> 32) * n) >> 32);
}

}  // namespace detail

int Select::Wait() {
  const int n = static_cast<int>(cases_.size());
  // A random order over the cases, so that ready cases are picked fairly.
  int order_small[8];
  std::vector<int> order_big;
  int* order = order_small;
  if (n > 8) {
    order_big.resize(n);
    order = order_big.data();
  }
  for (int i = 0; i < n; ++i) order[i] = i;
  for (int i = n - 1; i > 0; --i) std::swap(order[i], order[detail::RandomBelow(static_cast<uint32_t>(i + 1))]);

  int fired = -1;
  {
    std::unique_lock lock(detail::ChanMutex());
    for (int k = 0; k < n; ++k) {
      Case& c = *cases_[order[k]];
      if (c.core && c.TryLocked()) {
        fired = order[k];
        break;
      }
    }
    if (fired < 0 && default_index_ >= 0) fired = default_index_;
    if (fired < 0) {
      bool any = false;
      for (auto& c : cases_) any = any || c->core != nullptr;
      if (!any) {
        lock.unlock();
        detail::BlockForever();
      }
      detail::Waiter w;
      std::vector<detail::Entry> entries(n);
      for (int i = 0; i < n; ++i) {
        Case& c = *cases_[i];
        if (!c.core) continue;
        entries[i] = detail::Entry{&w, i, c.ValuePtr(), c.OkPtr()};
        (c.send ? c.core->sendq : c.core->recvq).push_back(&entries[i]);
      }
      detail::Park(lock, w);
      fired = w.fired;
      // The completer took the fired entry off its queue; the others are stale now.
      for (int i = 0; i < n; ++i) {
        Case& c = *cases_[i];
        if (!c.core || i == fired) continue;
        detail::Remove(c.send ? c.core->sendq : c.core->recvq, &entries[i]);
      }
    }
  }
  cases_[fired]->Run();
  return fired;
}

}  // namespace qorsa::concurrent

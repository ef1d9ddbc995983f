#include "pkg/concurrent/chan.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pkg/log/log.h"

namespace qorsa::concurrent {
namespace detail {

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

void Park(Waiter& w) {
  for (int i = 0; i < 300 && w.state.load(std::memory_order_acquire) != Waiter::kDone; ++i) CpuRelax();
  std::unique_lock lock(w.mu);
  w.cv.wait(lock, [&] { return w.state.load(std::memory_order_acquire) == Waiter::kDone; });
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

namespace {

// Room for the common small select on the stack; a larger one spills to the heap.
template <class T, int N>
class SmallArray {
 public:
  explicit SmallArray(int n) {
    if (n > N) big_.resize(static_cast<size_t>(n));
  }
  T* data() { return big_.empty() ? small_ : big_.data(); }
  T& operator[](int i) { return data()[i]; }

 private:
  T small_[N];
  std::vector<T> big_;
};

void LockAll(detail::ChanCore** cores, int m) {
  for (int i = 0; i < m; ++i) cores[i]->mu.lock();
}

void UnlockAll(detail::ChanCore** cores, int m) {
  for (int i = m - 1; i >= 0; --i) cores[i]->mu.unlock();
}

}  // namespace

int Select::Wait() {
  const int n = static_cast<int>(cases_.size());
  // A random order over the cases, so that ready cases are picked fairly.
  SmallArray<int, 8> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  for (int i = n - 1; i > 0; --i) std::swap(order[i], order[detail::RandomBelow(static_cast<uint32_t>(i + 1))]);

  detail::Wakeups wake;
  // A select that would block tries its cases one channel at a time first: a case found ready
  // so fires just as it would under all the locks, and a channel that many share (a context's
  // Done) is locked only when its turn comes. Only one that found nothing takes every lock to
  // park. A Default needs all the locks at once to tell that nothing was ready.
  if (default_index_ < 0) {
    for (int k = 0; k < n; ++k) {
      Case& c = *cases_[order[k]];
      if (!c.core) continue;
      bool ready;
      {
        std::lock_guard lock(c.core->mu);
        ready = c.TryLocked(wake);
      }
      if (ready) {
        wake.Run();
        c.Run();
        return order[k];
      }
    }
  }

  // The channels' locks, each once, in address order: any two selects take shared locks in
  // the same order.
  SmallArray<detail::ChanCore*, 8> cores(n);
  int m = 0;
  for (auto& c : cases_) {
    if (c->core) cores[m++] = c->core;
  }
  std::sort(cores.data(), cores.data() + m, std::less<detail::ChanCore*>());
  m = static_cast<int>(std::unique(cores.data(), cores.data() + m) - cores.data());

  int fired = -1;
  LockAll(cores.data(), m);
  for (int k = 0; k < n; ++k) {
    Case& c = *cases_[order[k]];
    if (c.core && c.TryLocked(wake)) {
      fired = order[k];
      break;
    }
  }
  if (fired < 0 && default_index_ >= 0) fired = default_index_;
  if (fired >= 0) {
    UnlockAll(cores.data(), m);
    wake.Run();
  } else {
    if (m == 0) detail::BlockForever();
    detail::Waiter w;
    SmallArray<detail::Entry, 8> entries(n);
    int parked = 0;
    for (int i = 0; i < n; ++i) {
      Case& c = *cases_[i];
      if (!c.core) continue;
      entries[i] = detail::Entry{&w, i, c.ValuePtr(), c.OkPtr()};
      (c.send ? c.core->sendq : c.core->recvq).push_back(&entries[i]);
      ++parked;
    }
    UnlockAll(cores.data(), m);
    detail::Park(w);
    fired = w.fired;
    // The completer took the fired entry off its queue; the others are stale now, unless a
    // channel that found the waiter claimed already dropped them.
    if (parked > 1) {
      LockAll(cores.data(), m);
      for (int i = 0; i < n; ++i) {
        Case& c = *cases_[i];
        if (!c.core || i == fired) continue;
        (c.send ? c.core->sendq : c.core->recvq).remove(&entries[i]);
      }
      UnlockAll(cores.data(), m);
    }
  }
  cases_[fired]->Run();
  return fired;
}

}  // namespace qorsa::concurrent

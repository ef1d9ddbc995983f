// Channels and select with Go semantics.
//
// Chan<T> is a copyable handle to a shared channel. A default-constructed Chan is the nil
// channel: sending or receiving on it blocks forever and a select case on it is never ready.
// Make(0) gives an unbuffered channel (a send completes only when a receiver takes the value);
// Make(n) a buffered one holding up to n values.
//
// Each channel has its own lock. A blocked operation parks a waiter record on the FIFO queue of
// each channel it waits on; the party that completes it claims the waiter and hands the value
// over directly under the channel's lock, then marks the waiter done and wakes it once that lock
// is released. A select takes the locks of all its channels in the order of their addresses, so
// that two selects never wait on each other; a waiter parked on several channels is claimed by
// the first one, and removes its other, stale entries before it returns. Handlers of a select
// run after the locks have been released.
//
// Closing a closed channel or sending on a closed channel is a programming error: it is logged
// and the process aborts (Go's panic).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace qorsa::concurrent {

// Go's struct{}: the value of channels that only signal.
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

class Context;

namespace detail {

// Logs the message and aborts the process.
[[noreturn]] void Panic(const char* message);

// Blocks the calling thread for ever (operations on nil channels, an empty select).
[[noreturn]] void BlockForever();

// A uniformly distributed number in [0, n), from a per-thread generator.
uint32_t RandomBelow(uint32_t n);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A mutex that tries a little before it sleeps: what it guards is a few pointer moves, so a
// holder on another core is usually done sooner than a sleep and a wake-up would take.
class SpinMutex {
 public:
  void lock() {
    for (int i = 0; i < 64; ++i) {
      if (mu_.try_lock()) return;
      CpuRelax();
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// One blocked Send, Recv or Select. A select's waiter sits on the queues of several channels,
// each under its own lock, so whichever channel gets to it first claims it (state kWaiting to
// kClaimed); the others find the claim taken and drop their entry. The claimant hands the value
// over, records the case, and marks the waiter done under the waiter's own lock.
struct Waiter {
  static constexpr int kWaiting = 0, kClaimed = 1, kDone = 2;
  std::atomic<int> state{kWaiting};
  int fired = -1;  // index of the case that completed it; written before kDone
  std::mutex mu;
  std::condition_variable cv;

  bool Claim() {
    int expected = kWaiting;
    return state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire, std::memory_order_relaxed);
  }
};

// Blocks until w is done. The hand-off partner is often running on another core, so the waiter
// first spins a little before it sleeps; it always takes w's lock before returning, so the
// completer has finished with w by then.
void Park(Waiter& w);

// One parked operation of a waiter on one channel's queue (intrusive, so parking allocates
// nothing). For a send, value points at the T to take; for a receive, value points at the
// std::optional<T> to fill and ok at the "not closed" flag.
struct Entry {
  Waiter* waiter = nullptr;
  int index = 0;
  void* value = nullptr;
  bool* ok = nullptr;
  Entry* prev = nullptr;
  Entry* next = nullptr;
  bool queued = false;
};

// A FIFO of entries. Guarded by the lock of the channel it belongs to.
class WaitQ {
 public:
  bool empty() const { return head_ == nullptr; }

  void push_back(Entry* e) {
    e->prev = tail_;
    e->next = nullptr;
    (tail_ ? tail_->next : head_) = e;
    tail_ = e;
    e->queued = true;
  }

  // Takes e off the queue if it is still on it.
  void remove(Entry* e) {
    if (!e->queued) return;
    (e->prev ? e->prev->next : head_) = e->next;
    (e->next ? e->next->prev : tail_) = e->prev;
    e->queued = false;
  }

  // Takes the first entry whose waiter it could claim; those claimed by another channel go.
  Entry* PopClaimed() {
    while (Entry* e = head_) {
      remove(e);
      if (e->waiter->Claim()) return e;
    }
    return nullptr;
  }

 private:
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
};

// Completes the claimed waiter of e with case e.index and wakes it.
inline void Complete(Entry* e) {
  Waiter* w = e->waiter;
  w->fired = e->index;
  std::lock_guard lock(w->mu);
  w->state.store(Waiter::kDone, std::memory_order_release);
  // Notify while holding w's lock: once it has that lock and sees done, the waiter may go.
  w->cv.notify_one();
}

// The waiters claimed under a channel's lock, completed once that lock is released: a woken
// party may drop the last handle to the channel at once, and should not find the lock taken.
// Declared before the lock guard, so that it runs after the guard has unlocked.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { Run(); }

  // e is off its queue, so its link is free to chain it here.
  void Add(Entry* e) {
    e->next = head_;
    head_ = e;
  }

  void Run() {
    while (Entry* e = head_) {
      head_ = e->next;
      Complete(e);
    }
  }

 private:
  Entry* head_ = nullptr;
};

// The type-independent face of a channel, used by Select: its lock and its queues.
class ChanCore {
 public:
  virtual ~ChanCore() = default;

  SpinMutex mu;
  WaitQ sendq;  // guarded by mu
  WaitQ recvq;  // guarded by mu
};

// A channel's state. Every member but Cap requires mu; the waiters they claim go to wake.
template <class T>
class ChanState final : public ChanCore {
 public:
  explicit ChanState(size_t cap) : cap_(cap) {}

  bool TrySend(T& v, Wakeups& wake) {
    if (closed_) Panic("send on closed channel");
    if (Entry* r = recvq.PopClaimed()) {
      static_cast<std::optional<T>*>(r->value)->emplace(std::move(v));
      *r->ok = true;
      wake.Add(r);
      return true;
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(v));
      return true;
    }
    return false;
  }

  bool TryRecv(std::optional<T>& out, bool& ok, Wakeups& wake) {
    if (!buf_.empty()) {
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
      ok = true;
      // Room was made: the longest-waiting sender's value moves into the buffer.
      if (Entry* s = sendq.PopClaimed()) {
        buf_.push_back(std::move(*static_cast<T*>(s->value)));
        wake.Add(s);
      }
      return true;
    }
    if (Entry* s = sendq.PopClaimed()) {
      out.emplace(std::move(*static_cast<T*>(s->value)));
      ok = true;
      wake.Add(s);
      return true;
    }
    if (closed_) {
      out.emplace();
      ok = false;
      return true;
    }
    return false;
  }

  void Close(Wakeups& wake) {
    if (closed_) Panic("close of closed channel");
    closed_ = true;
    while (Entry* r = recvq.PopClaimed()) {
      static_cast<std::optional<T>*>(r->value)->emplace();
      *r->ok = false;
      wake.Add(r);
    }
    if (sendq.PopClaimed()) Panic("send on closed channel");
  }

  size_t Len() const { return buf_.size(); }
  size_t Cap() const { return cap_; }

 private:
  const size_t cap_;
  bool closed_ = false;
  std::deque<T> buf_;
};

}  // namespace detail

template <class T>
class Chan {
 public:
  using value_type = T;

  // The nil channel.
  Chan() = default;

  static Chan Make(size_t capacity = 0) { return Chan(std::make_shared<detail::ChanState<T>>(capacity)); }

  bool IsNil() const { return s_ == nullptr; }
  explicit operator bool() const { return s_ != nullptr; }
  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

  // Blocks until a receiver takes v (unbuffered) or v is in the buffer.
  void Send(T v) const {
    if (!s_) detail::BlockForever();
    // Only s is used from here: the receiver may destroy this handle once it has the value.
    detail::ChanState<T>* s = s_.get();
    detail::Wakeups wake;
    std::unique_lock lock(s->mu);
    if (s->TrySend(v, wake)) return;
    detail::Waiter w;
    detail::Entry e{&w, 0, &v, nullptr};
    s->sendq.push_back(&e);
    lock.unlock();
    detail::Park(w);
  }

  // Sends only when that needs no waiting; false otherwise (v is then dropped).
  bool TrySend(T v) const {
    if (!s_) return false;
    detail::ChanState<T>* s = s_.get();
    detail::Wakeups wake;
    std::lock_guard lock(s->mu);
    return s->TrySend(v, wake);
  }

  // The next value and true, or T{} and false once the channel is closed and drained.
  std::pair<T, bool> RecvOk() const {
    if (!s_) detail::BlockForever();
    std::optional<T> slot;
    bool ok = false;
    detail::ChanState<T>* s = s_.get();
    {
      detail::Wakeups wake;
      std::unique_lock lock(s->mu);
      if (!s->TryRecv(slot, ok, wake)) {
        detail::Waiter w;
        detail::Entry e{&w, 0, &slot, &ok};
        s->recvq.push_back(&e);
        lock.unlock();
        detail::Park(w);
      }
    }
    return {std::move(*slot), ok};
  }

  // The next value, or nullopt once the channel is closed and drained.
  std::optional<T> Recv() const {
    auto [v, ok] = RecvOk();
    if (!ok) return std::nullopt;
    return std::optional<T>(std::move(v));
  }

  // nullopt when a receive would block; else the value and the "not closed" flag.
  std::optional<std::pair<T, bool>> TryRecv() const {
    if (!s_) return std::nullopt;
    std::optional<T> slot;
    bool ok = false;
    {
      detail::ChanState<T>* s = s_.get();
      detail::Wakeups wake;
      std::lock_guard lock(s->mu);
      if (!s->TryRecv(slot, ok, wake)) return std::nullopt;
    }
    return std::make_optional(std::pair<T, bool>(std::move(*slot), ok));
  }

  // Like Send and RecvOk, but return the context's error once it is done first.
  // Defined in context.h.
  Error Send(const Context& ctx, T v) const;
  Result<std::pair<T, bool>> RecvOk(const Context& ctx) const;
  Result<std::optional<T>> Recv(const Context& ctx) const;

  // Wakes every receiver; later receives drain the buffer, then yield T{} and false.
  void Close() const {
    if (!s_) detail::Panic("close of nil channel");
    detail::ChanState<T>* s = s_.get();
    detail::Wakeups wake;
    std::lock_guard lock(s->mu);
    s->Close(wake);
  }

  size_t Len() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->Len();
  }
  size_t Cap() const { return s_ ? s_->Cap() : 0; }

  detail::ChanState<T>* core() const { return s_.get(); }
  std::shared_ptr<detail::ChanCore> shared_core() const { return s_; }

 private:
  explicit Chan(std::shared_ptr<detail::ChanState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ChanState<T>> s_;
};

// Go's select, one builder call per case:
//
//   Select()
//       .Recv(reqs, [&](Request r, bool ok) { ... })
//       .Recv(ticker.C(), [&](Time t) { ... })
//       .Send(out, value, [&] { ... })
//       .Default([&] { ... })
//       .Wait();
//
// Wait runs the handler of exactly one ready case, chosen at random among the ready ones, and
// returns that case's index (cases, Default included, are numbered from 0 in the order they were
// added). Without Default it blocks until a case is ready. Cases on nil channels are never
// ready; a select with only such cases and no Default blocks for ever. A Recv handler takes
// (T, bool), (T) or (). One Select is waited on once.
class Select {
 public:
  Select() { cases_.reserve(4); }
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;
  Select(Select&&) = default;
  Select& operator=(Select&&) = default;

  template <class T, class F>
  Select& Recv(const Chan<T>& ch, F&& handler) {
    cases_.push_back(std::make_unique<RecvCase<T, std::decay_t<F>>>(ch, std::forward<F>(handler)));
    return *this;
  }

  // A receive whose value is not needed.
  template <class T>
  Select& Recv(const Chan<T>& ch) {
    return Recv(ch, [] {});
  }

  template <class T, class V, class F>
  Select& Send(const Chan<T>& ch, V&& value, F&& handler) {
    cases_.push_back(
        std::make_unique<SendCase<T, std::decay_t<F>>>(ch, T(std::forward<V>(value)), std::forward<F>(handler)));
    return *this;
  }

  template <class T, class V>
  Select& Send(const Chan<T>& ch, V&& value) {
    return Send(ch, std::forward<V>(value), [] {});
  }

  template <class F>
  Select& Default(F&& handler) {
    default_index_ = static_cast<int>(cases_.size());
    cases_.push_back(std::make_unique<DefaultCase<std::decay_t<F>>>(std::forward<F>(handler)));
    return *this;
  }

  int Wait();

 private:
  struct Case {
    virtual ~Case() = default;
    detail::ChanCore* core = nullptr;  // nullptr: nil channel or Default
    bool send = false;
    virtual bool TryLocked(detail::Wakeups& wake) = 0;
    virtual void* ValuePtr() = 0;
    virtual bool* OkPtr() { return nullptr; }
    virtual void Run() = 0;
  };

  template <class T, class F>
  struct RecvCase final : Case {
    RecvCase(const Chan<T>& c, F f) : ch(c), handler(std::move(f)) { core = ch.core(); }
    bool TryLocked(detail::Wakeups& wake) override { return ch.core()->TryRecv(slot, ok, wake); }
    void* ValuePtr() override { return &slot; }
    bool* OkPtr() override { return &ok; }
    void Run() override {
      if constexpr (std::is_invocable_v<F&, T, bool>) {
        handler(std::move(*slot), ok);
      } else if constexpr (std::is_invocable_v<F&, T>) {
        handler(std::move(*slot));
      } else {
        static_assert(std::is_invocable_v<F&>, "Recv handler takes (T, bool), (T) or ()");
        handler();
      }
    }
    Chan<T> ch;
    F handler;
    std::optional<T> slot;
    bool ok = false;
  };

  template <class T, class F>
  struct SendCase final : Case {
    SendCase(const Chan<T>& c, T v, F f) : ch(c), value(std::move(v)), handler(std::move(f)) {
      core = ch.core();
      send = true;
    }
    bool TryLocked(detail::Wakeups& wake) override { return ch.core()->TrySend(value, wake); }
    void* ValuePtr() override { return &value; }
    void Run() override { handler(); }
    Chan<T> ch;
    T value;
    F handler;
  };

  template <class F>
  struct DefaultCase final : Case {
    explicit DefaultCase(F f) : handler(std::move(f)) {}
    bool TryLocked(detail::Wakeups&) override { return false; }
    void* ValuePtr() override { return nullptr; }
    void Run() override { handler(); }
    F handler;
  };

  std::vector<std::unique_ptr<Case>> cases_;
  int default_index_ = -1;
};

}  // namespace qorsa::concurrent

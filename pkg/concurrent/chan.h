// Channels and select with Go semantics.
//
// Chan<T> is a copyable handle to a shared channel. A default-constructed Chan is the nil
// channel: sending or receiving on it blocks forever and a select case on it is never ready.
// Make(0) gives an unbuffered channel (a send completes only when a receiver takes the value);
// Make(n) a buffered one holding up to n values.
//
// Every channel is guarded by one process-wide lock. A blocked operation parks a waiter record
// (a condition variable and the index of the case that completed it) on the FIFO queue of each
// channel it waits on; the party that completes it hands the value over directly, marks the
// waiter done and wakes it. A waiter parked on several channels (a select) is completed by the
// first one; it then removes its other, stale entries before it returns. Handlers of a select
// run after the lock has been released.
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

// The one lock over every channel's state.
std::mutex& ChanMutex();

// Logs the message and aborts the process.
[[noreturn]] void Panic(const char* message);

// Blocks the calling thread for ever (operations on nil channels, an empty select).
[[noreturn]] void BlockForever();

// A uniformly distributed number in [0, n), from a per-thread generator.
uint32_t RandomBelow(uint32_t n);

// One blocked Send, Recv or Select. Guarded by ChanMutex.
struct Waiter {
  std::condition_variable cv;
  std::atomic<bool> done{false};  // written under ChanMutex; read without it only to spin
  int fired = -1;                 // index of the case that completed it
};

// Blocks until w is done. The hand-off partner is often running on another core, so the waiter
// first spins a little without the lock before it sleeps; it always takes the lock again before
// returning, so the completer has finished with w by then.
void Park(std::unique_lock<std::mutex>& lock, Waiter& w);

// One parked operation of a waiter on one channel. For a send, value points at the T to take;
// for a receive, value points at the std::optional<T> to fill and ok at the "not closed" flag.
struct Entry {
  Waiter* waiter;
  int index;
  void* value;
  bool* ok;
};

// Completes the waiter of e with case e.index and wakes it. Caller holds ChanMutex.
inline void Complete(Entry* e) {
  e->waiter->done.store(true, std::memory_order_release);
  e->waiter->fired = e->index;
  // Notify while holding the lock: once it sees done, the waiter may destroy its record.
  e->waiter->cv.notify_one();
}

// Removes the first live entry of q (skipping stale ones whose waiter is already done).
inline Entry* PopLive(std::deque<Entry*>& q) {
  while (!q.empty()) {
    Entry* e = q.front();
    q.pop_front();
    if (!e->waiter->done.load(std::memory_order_relaxed)) return e;
  }
  return nullptr;
}

inline void Remove(std::deque<Entry*>& q, Entry* e) {
  auto it = std::find(q.begin(), q.end(), e);
  if (it != q.end()) q.erase(it);
}

// The type-independent face of a channel, used by Select. Every member requires ChanMutex.
class ChanCore {
 public:
  virtual ~ChanCore() = default;
  // Sends *static_cast<T*>(value) without blocking; true when done (the value was moved from).
  virtual bool TrySendLocked(void* value) = 0;
  // Receives into *static_cast<std::optional<T>*>(slot) without blocking; true when done.
  virtual bool TryRecvLocked(void* slot, bool* ok) = 0;

  std::deque<Entry*> sendq;
  std::deque<Entry*> recvq;
};

template <class T>
class ChanState final : public ChanCore {
 public:
  explicit ChanState(size_t cap) : cap_(cap) {}

  bool TrySendLocked(void* value) override { return TrySend(*static_cast<T*>(value)); }
  bool TryRecvLocked(void* slot, bool* ok) override {
    return TryRecv(*static_cast<std::optional<T>*>(slot), *ok);
  }

  bool TrySend(T& v) {
    if (closed_) Panic("send on closed channel");
    if (Entry* r = PopLive(recvq)) {
      static_cast<std::optional<T>*>(r->value)->emplace(std::move(v));
      *r->ok = true;
      Complete(r);
      return true;
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(v));
      return true;
    }
    return false;
  }

  bool TryRecv(std::optional<T>& out, bool& ok) {
    if (!buf_.empty()) {
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
      ok = true;
      // Room was made: the longest-waiting sender's value moves into the buffer.
      if (Entry* s = PopLive(sendq)) {
        buf_.push_back(std::move(*static_cast<T*>(s->value)));
        Complete(s);
      }
      return true;
    }
    if (Entry* s = PopLive(sendq)) {
      out.emplace(std::move(*static_cast<T*>(s->value)));
      ok = true;
      Complete(s);
      return true;
    }
    if (closed_) {
      out.emplace();
      ok = false;
      return true;
    }
    return false;
  }

  void Close() {
    if (closed_) Panic("close of closed channel");
    closed_ = true;
    while (Entry* r = PopLive(recvq)) {
      static_cast<std::optional<T>*>(r->value)->emplace();
      *r->ok = false;
      Complete(r);
    }
    if (PopLive(sendq)) Panic("send on closed channel");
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
    std::unique_lock lock(detail::ChanMutex());
    if (s_->TrySend(v)) return;
    detail::Waiter w;
    detail::Entry e{&w, 0, &v, nullptr};
    s_->sendq.push_back(&e);
    detail::Park(lock, w);
  }

  // Sends only when that needs no waiting; false otherwise (v is then dropped).
  bool TrySend(T v) const {
    if (!s_) return false;
    std::lock_guard lock(detail::ChanMutex());
    return s_->TrySend(v);
  }

  // The next value and true, or T{} and false once the channel is closed and drained.
  std::pair<T, bool> RecvOk() const {
    if (!s_) detail::BlockForever();
    std::optional<T> slot;
    bool ok = false;
    std::unique_lock lock(detail::ChanMutex());
    if (!s_->TryRecv(slot, ok)) {
      detail::Waiter w;
      detail::Entry e{&w, 0, &slot, &ok};
      s_->recvq.push_back(&e);
      detail::Park(lock, w);
    }
    lock.unlock();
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
      std::lock_guard lock(detail::ChanMutex());
      if (!s_->TryRecv(slot, ok)) return std::nullopt;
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
    std::lock_guard lock(detail::ChanMutex());
    s_->Close();
  }

  size_t Len() const {
    if (!s_) return 0;
    std::lock_guard lock(detail::ChanMutex());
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
    virtual bool TryLocked() = 0;
    virtual void* ValuePtr() = 0;
    virtual bool* OkPtr() { return nullptr; }
    virtual void Run() = 0;
  };

  template <class T, class F>
  struct RecvCase final : Case {
    RecvCase(const Chan<T>& c, F f) : ch(c), handler(std::move(f)) { core = ch.core(); }
    bool TryLocked() override { return ch.core()->TryRecv(slot, ok); }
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
    bool TryLocked() override { return ch.core()->TrySend(value); }
    void* ValuePtr() override { return &value; }
    void Run() override { handler(); }
    Chan<T> ch;
    T value;
    F handler;
  };

  template <class F>
  struct DefaultCase final : Case {
    explicit DefaultCase(F f) : handler(std::move(f)) {}
    bool TryLocked() override { return false; }
    void* ValuePtr() override { return nullptr; }
    void Run() override { handler(); }
    F handler;
  };

  std::vector<std::unique_ptr<Case>> cases_;
  int default_index_ = -1;
};

}  // namespace qorsa::concurrent

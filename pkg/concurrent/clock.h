// The injectable clock: wall time, timers, tickers and sleeping, all through one interface so
// that tests drive time with FakeClock instead of waiting.
//
// Timers and tickers follow Go: a timer's channel has capacity 1 and gets the time it fired;
// Stop and Reset do not drain it. A ticker's channel has capacity 1 too, so a slow receiver
// misses ticks rather than queueing them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "pkg/concurrent/chan.h"
#include "pkg/errors/errors.h"

namespace qorsa::concurrent {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::system_clock::time_point;

namespace detail {
class TimerCore;
struct TimerState;
}  // namespace detail

// A one-shot timer. Copies share the timer.
class Timer {
 public:
  Timer() = default;
  // Receives the time at which the timer fired; nil for timers made by AfterFunc.
  Chan<Time> C() const;
  // Prevents the timer from firing; true when it was pending.
  bool Stop() const;
  // Schedules the timer to fire d from now; true when it was pending.
  bool Reset(Duration d) const;

  explicit Timer(std::shared_ptr<detail::TimerState> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<detail::TimerState> s_;
};

// A periodic ticker. Copies share the ticker.
class Ticker {
 public:
  Ticker() = default;
  Chan<Time> C() const;
  void Stop() const;
  // Stops the ticker and starts it again with period d, the next tick d from now.
  void Reset(Duration d) const;

  explicit Ticker(std::shared_ptr<detail::TimerState> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<detail::TimerState> s_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  virtual Timer NewTimer(Duration d) = 0;
  // A ticker with period d; d must be positive.
  virtual Ticker NewTicker(Duration d) = 0;
  // Runs fn in its own task once d has passed, unless the returned timer is stopped first.
  virtual Timer AfterFunc(Duration d, std::function<void()> fn) = 0;

  Chan<Time> After(Duration d) { return NewTimer(d).C(); }
  void Sleep(Duration d);
  // Sleeps d, or less when ctx is done first; then returns ctx's error.
  Error Sleep(const Context& ctx, Duration d);
  Duration Since(Time t) { return Now() - t; }
};

// The system clock. Every timer and ticker of the process runs on one shared timer task.
Clock& RealClock();

// A clock that moves only when told to. Timers fire during Advance and Set, in time order, in
// the calling task; AfterFunc functions run there too, so that once Advance returns their
// effects are visible. A timer set to fire at or before the current instant fires at once.
class FakeClock final : public Clock {
 public:
  // Starts at 2024-01-01 00:00:00 UTC.
  FakeClock();
  explicit FakeClock(Time start);
  ~FakeClock() override;

  Time Now() override;
  Timer NewTimer(Duration d) override;
  Ticker NewTicker(Duration d) override;
  Timer AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves the clock forward by d, firing every timer and tick due on the way.
  void Advance(Duration d);
  // Moves the clock to t; timers due by t fire. Moving backwards fires nothing.
  void Set(Time t);
  // Number of pending timers and running tickers (a sleeper is a pending timer).
  size_t Pending();
  // When each pending timer and running ticker fires next, earliest first: lets a test see that
  // a task has moved its deadline, which the count alone does not show.
  std::vector<Time> Due();
  // Blocks until at least n timers/tickers are pending, so that a test knows a task has
  // started waiting before it advances the clock.
  void BlockUntil(size_t n);
  // Like BlockUntil, but gives up after real_timeout; true when n were reached.
  bool BlockUntil(size_t n, std::chrono::milliseconds real_timeout);
  void WaitForWaiters(size_t n) { BlockUntil(n); }
  // Blocks until a timer armed for d at the current instant is pending, so that a test knows
  // that the one task that arms it waits again, whatever other timers come and go; false after
  // real_timeout. A ticker of period d counts from the instant it started or last ticked.
  bool BlockUntilArmed(Duration d, std::chrono::milliseconds real_timeout);

 private:
  std::shared_ptr<detail::TimerCore> core_;
};

}  // namespace qorsa::concurrent

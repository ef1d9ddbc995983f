// A quiet-period timer that every new event pushes back.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/executor.h"

namespace qorsa::timer {

// Start arms the timer or pushes a running one's expiry to the given duration from now. When it
// expires, one value is sent on Done (the send waits until the owner takes it). Once expired it
// cannot be started again. Start is called by the owning task only. The waiting runs on the
// executor; the timer's end lets it go.
class RestartableTimer {
 public:
  RestartableTimer(concurrent::Clock& clock, concurrent::Executor& executor);
  ~RestartableTimer();
  RestartableTimer(RestartableTimer&&) = default;
  RestartableTimer(const RestartableTimer&) = delete;
  RestartableTimer& operator=(const RestartableTimer&) = delete;

  void Start(concurrent::Duration d);
  // Unbuffered; delivers one value when the timer expires.
  const concurrent::Chan<concurrent::Unit>& Done() const { return s_->done; }

 private:
  enum : uint64_t { kNotRunning = 0, kRunning = 1, kExpired = 2 };

  // The running flag (low two bits) and the generation of the waiting task that may report an
  // expiry (the other bits), changed together so that a superseded waiting task whose expiry
  // was stopped too late can never report it.
  static uint64_t Word(uint64_t gen, uint64_t running) { return gen << 2 | running; }
  static uint64_t Gen(uint64_t w) { return w >> 2; }
  static uint64_t Running(uint64_t w) { return w & 3; }

  struct State {
    concurrent::Chan<concurrent::Unit> done = concurrent::Chan<concurrent::Unit>::Make();
    std::atomic<uint64_t> word{0};
    const concurrent::Chan<concurrent::Unit> ended = concurrent::Chan<concurrent::Unit>::Make();
  };

  void StartWaiting(uint64_t gen);

  concurrent::Clock& clock_;
  concurrent::Executor& executor_;
  std::optional<concurrent::Timer> timer_;
  std::shared_ptr<State> s_;
};

RestartableTimer NewRestartableTimer(concurrent::Clock& clock, concurrent::Executor& executor);

}  // namespace qorsa::timer

#include "pkg/concurrent/timer/timer.h"

#include "pkg/concurrent/go.h"

namespace qorsa::timer {

RestartableTimer::RestartableTimer(concurrent::Clock& clock)
    : clock_(clock), s_(std::make_shared<State>()) {}

RestartableTimer NewRestartableTimer(concurrent::Clock& clock) { return RestartableTimer(clock); }

void RestartableTimer::StartWaiting(uint64_t gen) {
  concurrent::Go([s = s_, c = timer_->C(), gen] {
    c.Recv();
    uint64_t cur = s->word.load();
    while (Gen(cur) == gen) {
      if (s->word.compare_exchange_weak(cur, Word(gen, kExpired))) {
        if (Running(cur) == kRunning) s->done.Send(concurrent::Unit{});
        return;
      }
    }
  });
}

void RestartableTimer::Start(concurrent::Duration d) {
  if (!timer_) {
    s_->word.store(Word(1, kRunning));
    timer_ = clock_.NewTimer(d);
    StartWaiting(1);
    return;
  }
  uint64_t gen = Gen(s_->word.load());
  uint64_t old = s_->word.exchange(Word(gen, kNotRunning));
  if (Running(old) != kRunning) return;  // expired: never again
  if (!timer_->Stop() && !timer_->C().TryRecv()) {
    // The waiting task already holds this expiry: hand the next one to a new task.
    StartWaiting(++gen);
  }
  // Otherwise the expiry was still in the channel and is dropped: the waiting task takes the
  // one after the reset.
  s_->word.store(Word(gen, kRunning));
  timer_->Reset(d);
}

}  // namespace qorsa::timer

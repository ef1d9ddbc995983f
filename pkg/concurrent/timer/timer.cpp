#include "pkg/concurrent/timer/timer.h"

namespace qorsa::timer {

RestartableTimer::RestartableTimer(concurrent::Clock& clock, concurrent::Executor& executor)
    : clock_(clock), executor_(executor), s_(std::make_shared<State>()) {}

RestartableTimer::~RestartableTimer() {
  if (!s_) return;  // moved from
  if (timer_) timer_->Stop();
  s_->ended.Close();
}

RestartableTimer NewRestartableTimer(concurrent::Clock& clock, concurrent::Executor& executor) {
  return RestartableTimer(clock, executor);
}

void RestartableTimer::StartWaiting(uint64_t gen) {
  (void)executor_.Post([s = s_, c = timer_->C(), gen] {
    bool ended = false;
    concurrent::Select().Recv(c).Recv(s->ended, [&] { ended = true; }).Wait();
    if (ended) return;
    uint64_t cur = s->word.load();
    while (Gen(cur) == gen) {
      if (s->word.compare_exchange_weak(cur, Word(gen, kExpired))) {
        if (Running(cur) == kRunning) concurrent::Select().Send(s->done, concurrent::Unit{}).Recv(s->ended).Wait();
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

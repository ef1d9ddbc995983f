#include "pkg/pacer/pacer.h"

#include <atomic>

namespace qorsa::pacer {

struct Pacer::State {
  State(concurrent::Duration d, concurrent::Clock& c) : min(d), clock(c) {}

  void Run() {
    for (;;) {
      concurrent::Timer t = clock.NewTimer(min);
      bool stopped = false;
      concurrent::Select().Recv(t.C()).Recv(stop, [&] { stopped = true; }).Wait();
      if (stopped) {
        t.Stop();
        return;
      }
      if (removed.load()) return;
      Job job;
      {
        std::lock_guard lock(mu);
        if (hasNext) {
          hasNext = false;
          job = std::move(next);
        }
      }
      if (job) job();
    }
  }

  std::mutex mu;
  const concurrent::Duration min;
  concurrent::Clock& clock;
  bool hasNext = false;  // guarded by mu
  Job next;              // guarded by mu
  // Set by the group without the pacer's lock.
  std::atomic<bool> removed{false};
  const concurrent::Chan<concurrent::Unit> stop = concurrent::Chan<concurrent::Unit>::Make();
};

Pacer::Pacer(concurrent::Duration min, concurrent::Clock& clock) : s_(std::make_shared<State>(min, clock)) {
  (void)task_.Post([s = s_] { s->Run(); });
}

Pacer::~Pacer() {
  s_->stop.Close();
  // A job may hold the last reference to its own pacer: the executor then does not wait for it.
  task_.Stop();
}

void Pacer::Do(Job job) {
  std::lock_guard lock(s_->mu);
  s_->hasNext = true;
  s_->next = std::move(job);
}

std::shared_ptr<Pacer> Pace(concurrent::Duration min, concurrent::Clock& clock) {
  return std::make_shared<Pacer>(min, clock);
}

std::shared_ptr<Pacer> PaceGroup::For(const localpath::LPath& root) {
  std::lock_guard lock(mu_);
  auto& p = pacers_[root.String()];
  if (!p) p = Pace(duration_, clock_);
  return p;
}

void PaceGroup::Remove(const localpath::LPath& root) {
  std::shared_ptr<Pacer> gone;
  {
    std::lock_guard lock(mu_);
    auto it = pacers_.find(root.String());
    if (it == pacers_.end()) return;
    it->second->s_->removed.store(true);
    gone = std::move(it->second);
    pacers_.erase(it);
  }
  // Dropped outside the lock: the last reference joins the task.
}

}  // namespace qorsa::pacer

// Runs bursts of updates at a bounded rate: a Pacer's task wakes once per interval and runs the
// newest job submitted since its last run. Jobs run one at a time on the pacer's own task, never
// on the submitter's; the interval counts from the end of the previous run, so a slow job delays
// the next one. A PaceGroup keeps one pacer per local root with one shared interval.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/executors.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::pacer {

using Job = std::function<void()>;

class Pacer {
 public:
  struct State;
  Pacer(concurrent::Duration min, concurrent::Clock& clock);
  // Ends the task at once (a job that is running finishes first); the pending job is dropped.
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Makes job the pending job, replacing one that has not run yet.
  void Do(Job job);

 private:
  friend class PaceGroup;
  std::shared_ptr<State> s_;
  concurrent::ThreadExecutor task_{1};
};

// A started pacer; the first job runs no earlier than one interval from now.
std::shared_ptr<Pacer> Pace(concurrent::Duration min, concurrent::Clock& clock);

class PaceGroup {
 public:
  PaceGroup(concurrent::Duration duration, concurrent::Clock& clock)
      : duration_(duration), clock_(clock) {}

  // The live pacer of root, made when there is none.
  std::shared_ptr<Pacer> For(const localpath::LPath& root);
  // Retires the pacer of root: its task ends by the end of its current sleep without running the
  // pending job, and later Do calls on it have no effect.
  void Remove(const localpath::LPath& root);

 private:
  std::mutex mu_;
  concurrent::Duration duration_;
  concurrent::Clock& clock_;
  std::map<std::string, std::shared_ptr<Pacer>> pacers_;
};

}  // namespace qorsa::pacer

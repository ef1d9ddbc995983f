// An executor for tests: every task on a thread of its own, each asked to stop and joined by
// Stop or the destructor, so no task outlives the test's objects.
#pragma once

#include <functional>
#include <stop_token>

#include "pkg/concurrent/executor.h"
#include "pkg/concurrent/go.h"

namespace qorsa::testsupport {

class ThreadExecutor final : public concurrent::Executor {
 public:
  using concurrent::Executor::Post;
  bool Post(std::function<void(std::stop_token)> fn) override { return tasks_.Go(std::move(fn)); }
  void Stop() { tasks_.Stop(); }

 private:
  concurrent::TaskGroup tasks_;
};

}  // namespace qorsa::testsupport

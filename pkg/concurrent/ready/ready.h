// Gates that hold work until an event happens.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/go.h"
#include "pkg/errors/errors.h"

namespace qorsa::ready {

// Start-up tasks held until the loop they need runs. A task queued after SetReady waits for the
// next SetReady. (The release operation cannot share the type's name in C++.)
class Ready {
 public:
  Ready() = default;
  Ready(const Ready&) = delete;
  Ready& operator=(const Ready&) = delete;

  void Do(std::function<void()> task);
  // Runs every task queued so far, in order, in the calling task, outside the lock.
  void SetReady();
  // Blocks until every task queued so far has run.
  void Wait() { wg_.Wait(); }

  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> todo_;
  concurrent::WaitGroup wg_;
};

// Work that runs again on every occurrence of an event.
class OnEvent {
 public:
  OnEvent() = default;
  OnEvent(const OnEvent&) = delete;
  OnEvent& operator=(const OnEvent&) = delete;

  void Do(std::function<void()> task);
  // Runs every queued task, in order, outside the lock; the tasks stay queued.
  void Ready();

  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
  std::vector<std::function<void()>> todo_;
};

// Where work subscribes to an event, to run on each occurrence until it answers false.
class BoolEvent {
 public:
  virtual ~BoolEvent() = default;
  virtual void Do(std::function<bool()> task) = 0;
};

// Work that runs on each occurrence until it answers false.
class OnEventBool final : public BoolEvent {
 public:
  OnEventBool() = default;
  OnEventBool(const OnEventBool&) = delete;
  OnEventBool& operator=(const OnEventBool&) = delete;

  void Do(std::function<bool()> task) override;
  // Runs the tasks in order under the lock and keeps those that answered true. A task must
  // not call Do or Ready of the same gate.
  void Ready();

  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
  std::vector<std::function<bool()>> todo_;
};

// A one-time readiness with an error that callers wait for.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Returns the error given to Ready, blocking until Ready was called.
  Error Wait();
  // Stores err and releases every waiting caller. A later Ready replaces the stored error.
  void Ready(Error err);

 private:
  std::mutex mu_;
  Error err_;
  bool ready_ = false;
  std::vector<concurrent::Chan<concurrent::Unit>> waiting_;
};

}  // namespace qorsa::ready

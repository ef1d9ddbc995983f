// Subscriptions to the remote paths that push events concern: each event's source path is offered
// to every subscription in order, and a subscription stays while its callback answers true.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "pkg/concurrent/go.h"
#include "pkg/events/events.h"
#include "pkg/path/remotepath/remotepath.h"

namespace qorsa::eventsubscriber {

// Answers whether it wants further paths.
using Callback = std::function<bool(const remotepath::RPath&)>;

class EventManager {
 public:
  EventManager() = default;
  ~EventManager();

  // Offers the event's path on a task of its own and returns at once; only the service's push
  // events count, and only while there is a subscription.
  void Add(const events::RemoteEvent& e);
  // Must not be called from inside a callback.
  void Subscribe(Callback cb);
  // Offers one path now, on the caller's task.
  void Offer(const remotepath::RPath& p);
  // Ends the offering tasks; later events are dropped.
  void Stop();

 private:
  std::mutex mu_;  // subs_; held while the callbacks run
  std::vector<Callback> subs_;
  std::atomic<size_t> subscribed_{0};  // subs_.size(), read without waiting for the callbacks
  concurrent::TaskGroup tasks_;
};

}  // namespace qorsa::eventsubscriber

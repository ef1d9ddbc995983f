/*
 * Turns the end of a gRPC call into a cancelled context. Open records the call and hands out a
 * Scope, one poller thread asks the recorded calls whether they were cancelled, and the Scope's
 * destructor removes the record through Close. The map of open calls and the stopped flag are
 * shared under one mutex. Scopes must be gone before the watch is, since they refer back to it.
 */
#include "exe/qorsad/daemon/apiserver/callwatch.h"

#include <vector>

#include <grpcpp/server_context.h>

namespace qorsa::apiserver {

CallWatch::~CallWatch() {
  StopAll();
  if (poller_.joinable()) {
    poller_.request_stop();
    poller_.join();
  }
}

CallWatch::Scope CallWatch::Open(grpc::ServerContext* call) {
  concurrent::Context parent = concurrent::Background();
  concurrent::CancelFunc release = [] {};
  const auto deadline = call->deadline();
  // gRPC reports the maximum time point for a call without a deadline; such a call gets only the
  // cancellable context, and release stays a no-op.
  if (deadline != std::chrono::system_clock::time_point::max()) {
    auto [withDeadline, cancelDeadline] =
        concurrent::WithDeadline(parent, std::chrono::time_point_cast<concurrent::Duration>(deadline), clock_);
    parent = withDeadline;
    release = cancelDeadline;
  }
  auto [ctx, cancel] = concurrent::WithCancel(parent);
  std::lock_guard lock(mu_);
  const uint64_t id = ++next_;
  // The entry is recorded even after a stop, so Close finds it and releases the deadline context
  // as usual.
  if (stopped_) cancel();
  open_.emplace(id, Entry{call, cancel, release});
  if (!poller_.joinable()) poller_ = std::jthread([this](std::stop_token stop) { Poll(stop); });
  // The poller sleeps while no call is open.
  if (open_.size() == 1) cv_.notify_all();
  return Scope(*this, id, ctx);
}

CallWatch::Scope::~Scope() { watch_.Close(id_); }

void CallWatch::Close(uint64_t id) {
  Entry e;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    e = std::move(it->second);
    // Once erased under the lock, the poller can't reach the call pointer any more, so the handler
    // may return and let gRPC end the call.
    open_.erase(it);
  }
  e.cancel();
  e.release();
}

void CallWatch::StopAll() {
  std::vector<concurrent::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [id, e] : open_) cancels.push_back(e.cancel);
  }
  for (auto& c : cancels) c();
}

void CallWatch::Poll(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Nothing to look at while no call is open: an idle daemon is not woken for it.
    if (open_.empty()) cv_.wait(lock, stop, [this] { return !open_.empty(); });
    if (stop.stop_requested()) break;
    // The predicate is constantly false, so only the timeout or a stop request ends this wait; a
    // notify doesn't shorten it.
    cv_.wait_for(lock, stop, poll_, [] { return false; });
    std::vector<concurrent::CancelFunc> cancels;
    for (auto& [id, e] : open_) {
      if (e.call->IsCancelled()) cancels.push_back(e.cancel);
    }
    lock.unlock();
    // Runs unlocked, so Open and Close aren't held up. A cancelled call stays recorded until its
    // handler returns, so its cancel function is called again each round.
    for (auto& c : cancels) c();
    lock.lock();
  }
}

}  // namespace qorsa::apiserver

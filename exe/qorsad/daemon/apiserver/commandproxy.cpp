/*
 * Fans commands out to blocked streams. Stream registers a delivery and sleeps on a future;
 * Execute, on its caller's thread, runs the deliveries, and a failed send fulfils that future.
 */
#include "exe/qorsad/daemon/apiserver/commandproxy.h"

#include <future>
#include <memory>
#include <vector>

namespace qorsa::apiserver {

int64_t CommandProxy::add(Delivery deliver) {
  std::lock_guard lock(mu_);
  ++id_;
  streams_.emplace(id_, std::move(deliver));
  return id_;
}

void CommandProxy::Execute(const api::AwaitCommandResponse& command) {
  // Held during the sends, so a delivery must not call back into the proxy: the mutex isn't
  // recursive.
  std::lock_guard lock(mu_);
  std::vector<int64_t> failed;
  for (auto& [id, deliver] : streams_) {
    if (!deliver(command)) failed.push_back(id);
  }
  // Erased only after the loop, which keeps the iteration valid: if 2 of 1, 2, 3 fails, 3 still
  // gets the command.
  for (int64_t id : failed) streams_.erase(id);
}

Error CommandProxy::Stream(Send send, std::function<bool()> cancelled, std::chrono::milliseconds poll) {
  struct Slot {
    std::promise<void> done;
    Error err;
    bool fired = false;
  };
  auto slot = std::make_shared<Slot>();
  std::future<void> done = slot->done.get_future();
  const int64_t id = add([slot, send = std::move(send)](const api::AwaitCommandResponse& command) {
    // A delivery that failed is dropped by this very Execute, so it never runs twice after it.
    Error err = send(command);
    if (!err) return true;
    if (!slot->fired) {
      slot->fired = true;
      // Stored before set_value, which makes it visible to the waiting thread.
      slot->err = err;
      slot->done.set_value();
    }
    return false;
  });
  if (!cancelled) {
    done.wait();
    return slot->err;
  }
  while (done.wait_for(poll) != std::future_status::ready) {
    if (cancelled()) {
      std::lock_guard lock(mu_);
      // With the lock held no delivery is running, and after the erase none can start, so send
      // isn't called once Stream has returned.
      streams_.erase(id);
      // A delivery may have failed just before the lock was taken.
      return slot->fired ? slot->err : errors::New("command stream cancelled");
    }
  }
  return slot->err;
}

size_t CommandProxy::size() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

}  // namespace qorsa::apiserver

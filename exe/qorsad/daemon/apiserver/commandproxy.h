// Hands every context-menu command to all front ends that wait for commands.
//
// Commands are not queued: one that arrives while nobody waits is lost. Delivery runs under the
// proxy's lock, so commands reach the front ends one at a time and in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "pkg/errors/errors.h"
#include "pkg/proto/qorsad/qorsad.pb.h"

namespace qorsa::apiserver {

class CommandProxy {
 public:
  using Delivery = std::function<bool(const api::AwaitCommandResponse&)>;
  using Send = std::function<Error(const api::AwaitCommandResponse&)>;

  // Registers a delivery function under a new identifier (the first is 1; never reused).
  int64_t add(Delivery deliver);
  // Delivers the command to every registered front end; drops those whose delivery failed.
  void Execute(const api::AwaitCommandResponse& command);
  // Registers a front end sending with `send` and blocks until a send fails; returns that error.
  // Also ends, with an error, once cancelled() holds (looked at every poll interval).
  Error Stream(Send send, std::function<bool()> cancelled = nullptr,
               std::chrono::milliseconds poll = std::chrono::milliseconds(200));

  size_t size() const;

 private:
  mutable std::mutex mu_;
  int64_t id_ = 0;
  std::map<int64_t, Delivery> streams_;
};

}  // namespace qorsa::apiserver

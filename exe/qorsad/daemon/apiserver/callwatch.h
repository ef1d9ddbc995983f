// The end of open calls as contexts: a call's context is done once its client cancels (looked
// at every poll) or the server stops, so a handler that waits for its source waits for that
// too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/context.h"

namespace grpc {
class ServerContext;
}

namespace qorsa::apiserver {

class CallWatch {
 public:
  // The calls' deadlines run on clock.
  CallWatch(std::chrono::milliseconds poll, concurrent::Clock& clock) : poll_(poll), clock_(clock) {}
  ~CallWatch();
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;

  // Watched while it lives; its context also carries the call's deadline.
  class Scope {
   public:
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    const concurrent::Context& ctx() const { return ctx_; }

   private:
    friend class CallWatch;
    Scope(CallWatch& watch, uint64_t id, concurrent::Context ctx) : watch_(watch), id_(id), ctx_(std::move(ctx)) {}
    CallWatch& watch_;
    uint64_t id_;
    concurrent::Context ctx_;
  };

  Scope Open(grpc::ServerContext* call);
  // Ends every open call's context, and every later one's at once.
  void StopAll();

 private:
  struct Entry {
    grpc::ServerContext* call;
    concurrent::CancelFunc cancel;
    concurrent::CancelFunc release;  // of the deadline context
  };
  void Poll(std::stop_token stop);
  void Close(uint64_t id);

  const std::chrono::milliseconds poll_;
  concurrent::Clock& clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t next_ = 0;
  bool stopped_ = false;
  std::map<uint64_t, Entry> open_;
  std::jthread poller_;  // started with the first call
};

}  // namespace qorsa::apiserver

// Where background work runs. The composition root owns one executor and joins it at stop, so no
// task outlives what it uses; tests hand in one that runs tasks inline or under their control.
#pragma once

#include <functional>
#include <stop_token>

namespace qorsa::concurrent {

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs fn on one of the executor's tasks; false (fn not run) once the executor has stopped.
  // fn's stop token is requested when the executor stops; fn must then return soon.
  virtual bool Post(std::function<void(std::stop_token)> fn) = 0;
  bool Post(std::function<void()> fn) {
    return Post([fn = std::move(fn)](std::stop_token) { fn(); });
  }
};

}  // namespace qorsa::concurrent

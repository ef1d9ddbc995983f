// Holds the first account-locked and the first account-full upload error, so that further
// uploads fail at once with it until the account record says the condition is over.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"

namespace qorsa::qftp {

class ErrorStore {
 public:
  // report is told once each time an error starts being held, under the store's lock.
  ErrorStore(std::function<void(const Error&)> report, concurrent::Clock& clock);

  void Add(const Error& err);
  void ClearLock();
  void ClearAccountFull();
  // The held lock error, else the held full error, else nil.
  Error GetBlockingError();

 private:
  struct Recorded {
    Error err;
    concurrent::Time time;
  };
  std::function<void(const Error&)> report_;
  concurrent::Clock& clock_;
  std::mutex mu_;
  std::optional<Recorded> locked_, full_;
};

}  // namespace qorsa::qftp

// Runs a service until a termination signal: Init, Start, then wait for SIGINT or SIGTERM and
// Stop. The signals are caught only once Start has succeeded; before that they keep their
// default effect and end the process at once.
#pragma once

#include <csignal>
#include <functional>
#include <vector>

#include "pkg/errors/errors.h"

namespace qorsa::servicerunner {

class Service {
 public:
  virtual ~Service() = default;
  virtual Error Init() = 0;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
};

struct Options {
  std::vector<int> signals = {SIGINT, SIGTERM};
  // Called once the signals are caught (tests send their signal from here).
  std::function<void()> on_waiting;
};

// The error of Init or Start, else the result of Stop after the first signal.
Error Run(Service& service, const Options& opts = {});

}  // namespace qorsa::servicerunner

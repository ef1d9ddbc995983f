// What the daemon core needs of the web-hook manager, and a stand-in until it exists.
#pragma once

#include <string>

#include "pkg/log/log.h"

namespace qorsa::hook {

class Manager {
 public:
  virtual ~Manager() = default;
  // Posts text to every hook, on the caller task; failures are only logged.
  virtual void Post(const std::string& text) = 0;
};

class Unavailable final : public Manager {
 public:
  void Post(const std::string&) override {}
};

}  // namespace qorsa::hook

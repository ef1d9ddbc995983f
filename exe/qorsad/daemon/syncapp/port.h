// What the daemon core needs of the sync service, and a stand-in until it exists.
#pragma once

#include <memory>

#include "pkg/errors/errors.h"

namespace qorsa::syncapp {

class Sync {
 public:
  virtual ~Sync() = default;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
};

class Unavailable final : public Sync {
 public:
  Error Start() override { return errors::New("sync service not available"); }
  Error Stop() override { return errors::New("sync service not available"); }
};

inline std::shared_ptr<Sync> NewUnavailable() { return std::make_shared<Unavailable>(); }

}  // namespace qorsa::syncapp

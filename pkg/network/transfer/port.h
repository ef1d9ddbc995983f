// What the daemon core needs of the transfer manager, and a stand-in until it exists.
#pragma once

#include <memory>

#include "pkg/errors/errors.h"

namespace qorsa::transfer {

class TransferBatchManager {
 public:
  virtual ~TransferBatchManager() = default;
  virtual Error Start(bool paused) = 0;
  virtual Error Shutdown() = 0;
};

class Unavailable final : public TransferBatchManager {
 public:
  Error Start(bool) override { return errors::New("transfer manager not available"); }
  Error Shutdown() override { return errors::New("transfer manager not available"); }
};

inline std::shared_ptr<TransferBatchManager> NewUnavailable() { return std::make_shared<Unavailable>(); }

}  // namespace qorsa::transfer

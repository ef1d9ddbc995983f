// What the daemon core needs of the transfer manager, and a stand-in until it exists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace qorsa::transfer {

// What is left of one download transfer.
struct Remaining {
  std::string TransferID;  // empty for the current slot when nothing runs
  int64_t Files = 0;
  int64_t Bytes = 0;
};

class TransferBatchManager {
 public:
  virtual ~TransferBatchManager() = default;
  virtual Error Start(bool paused) = 0;
  virtual Error Shutdown() = 0;
  // Both directions stop taking work and abort the transfer in progress.
  virtual Error Pause() = 0;
  virtual Error Resume() = 0;
  // The current download's slot (present even when nothing runs), then the queued ones in order.
  virtual std::vector<Remaining> CurrentDownloads() = 0;
  // Called on every change of either direction.
  virtual void AddObserver(std::function<void()> onChange) = 0;
};

class Unavailable : public TransferBatchManager {
 public:
  Error Start(bool) override { return errors::New("transfer manager not available"); }
  Error Shutdown() override { return errors::New("transfer manager not available"); }
  Error Pause() override { return errors::New("transfer manager not available"); }
  Error Resume() override { return errors::New("transfer manager not available"); }
  // No manager, so no download slot either.
  std::vector<Remaining> CurrentDownloads() override { return {}; }
  void AddObserver(std::function<void()>) override {}
};

inline std::shared_ptr<TransferBatchManager> NewUnavailable() { return std::make_shared<Unavailable>(); }

}  // namespace qorsa::transfer

// The part of the lock-free slot counter that the daemon core uses today: its size changes
// when the user settings do. SimpleThrottlerImpl (throttler.h) is the real counter behind it.
#pragma once

#include <cstdint>
#include <memory>

namespace qorsa::throttler {

class SimpleThrottler {
 public:
  virtual ~SimpleThrottler() = default;
  virtual void Resize(int64_t slots) = 0;
  // The current size (TotalSlots).
  virtual int64_t Size() const = 0;
};

// A real lock-free counter of the given size.
std::shared_ptr<SimpleThrottler> NewCounter(int64_t slots);

}  // namespace qorsa::throttler

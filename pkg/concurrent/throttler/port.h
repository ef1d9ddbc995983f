// What the daemon core needs of a counting throttler: its slot count can change at run time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace qorsa::throttler {

class SimpleThrottler {
 public:
  virtual ~SimpleThrottler() = default;
  virtual void Resize(int64_t slots) = 0;
  virtual int64_t Size() const = 0;
};

// Keeps only the count, until the real throttler replaces it.
class Counter final : public SimpleThrottler {
 public:
  explicit Counter(int64_t slots) : slots_(slots) {}
  void Resize(int64_t slots) override { slots_ = slots; }
  int64_t Size() const override { return slots_; }

 private:
  std::atomic<int64_t> slots_;
};

inline std::shared_ptr<SimpleThrottler> NewCounter(int64_t slots) { return std::make_shared<Counter>(slots); }

}  // namespace qorsa::throttler

// A periodic clock behind an interface, so that a component can be driven by a substitute.
#pragma once

#include <memory>

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"

namespace qorsa::ticker {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Receives the time of each tick (capacity 1: a slow receiver misses ticks).
  virtual concurrent::Chan<concurrent::Time> Tick() = 0;
};

// A ticker over the clock's periodic ticker; it stops when destroyed.
std::unique_ptr<Ticker> NewTicker(concurrent::Duration period, concurrent::Clock& clock);

}  // namespace qorsa::ticker

/*
 * Wraps a clock's own ticker in the Ticker interface: Tick hands out that ticker's channel, and
 * destroying the wrapper stops it, so no separate stop call is needed.
 */
#include "pkg/concurrent/ticker/ticker.h"

namespace qorsa::ticker {
namespace {

class RealTicker final : public Ticker {
 public:
  explicit RealTicker(concurrent::Ticker t) : t_(std::move(t)) {}
  ~RealTicker() override { t_.Stop(); }
  concurrent::Chan<concurrent::Time> Tick() override { return t_.C(); }

 private:
  concurrent::Ticker t_;
};

}  // namespace

std::unique_ptr<Ticker> NewTicker(concurrent::Duration period, concurrent::Clock& clock) {
  return std::make_unique<RealTicker>(clock.NewTicker(period));
}

}  // namespace qorsa::ticker

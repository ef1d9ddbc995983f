// A service built before the one it calls (the daemon is built last, from the services it
// drives) reaches it through a LateBound: empty until the composition root binds it, emptied
// again before the target goes. A caller holds what it got for the length of its call.
#pragma once

#include <atomic>
#include <memory>

namespace qorsa::latebound {

template <class T>
class LateBound {
 public:
  void Bind(std::shared_ptr<T> target) { target_.store(std::move(target)); }
  void Unbind() { target_.store(nullptr); }
  // The target, or null while none is bound.
  std::shared_ptr<T> Get() const { return target_.load(); }

 private:
  std::atomic<std::shared_ptr<T>> target_;
};

}  // namespace qorsa::latebound

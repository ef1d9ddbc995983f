/*
 * Keeps the debug switches, the trace sink and the delay table that the whole process shares.
 * Readers get copies made under a lock, so they can go on using a tracer or delay after it has
 * been replaced.
 */
#include "exe/qorsad/daemon/debugstate/debugstate.h"

namespace qorsa::debugstate {

DebugState::DebugState() : tracer_(trace::NewDevnullTracer()) {}

bool DebugState::SetShellextTracing(bool on) {
  std::lock_guard lock(tracer_mu_);
  // Compared under the lock, so switch and tracer change together and a repeated setting keeps the
  // current tracer.
  if (shellext_tracing_.load() == on) return false;
  shellext_tracing_.store(on);
  tracer_ = on ? trace::NewStdlogTracer() : trace::NewDevnullTracer();
  return true;
}

std::shared_ptr<trace::Tracer> DebugState::ShellextTracer() const {
  std::lock_guard lock(tracer_mu_);
  return tracer_;
}

std::optional<std::chrono::nanoseconds> DebugState::DelayFor(std::string_view method) const {
  std::lock_guard lock(delays_mu_);
  auto it = delays_.find(method);
  if (it == delays_.end()) return std::nullopt;
  return it->second;
}

void DebugState::ReplaceDelays(Delays delays) {
  std::lock_guard lock(delays_mu_);
  delays_ = std::move(delays);
}

Delays DebugState::GetDelays() const {
  std::lock_guard lock(delays_mu_);
  return delays_;
}

DebugState& Process() {
  static DebugState state;
  return state;
}

}  // namespace qorsa::debugstate

// The daemon's debug state: the call logging, profiling and file-browser tracing switches and the
// per-call delay table. All off or empty at start and never saved.
//
// The debug settings call writes it; the call hook, the service run and the file-browser calls
// read it. The switches are atomic; the delay table has one lock, never held while sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/report/trace/trace.h"

namespace qorsa::debugstate {

using Delays = std::map<std::string, std::chrono::nanoseconds, std::less<>>;

class DebugState {
 public:
  DebugState();

  bool CallLogging() const { return call_logging_.load(std::memory_order_relaxed); }
  void SetCallLogging(bool on) { call_logging_.store(on, std::memory_order_relaxed); }

  bool Profiling() const { return profiling_.load(std::memory_order_relaxed); }
  void SetProfiling(bool on) { profiling_.store(on, std::memory_order_relaxed); }

  bool ShellextTracing() const { return shellext_tracing_.load(std::memory_order_relaxed); }
  // Sets the switch and picks the file-browser trace sink to match (the process log while on,
  // the discarding tracer while off). Returns whether the switch changed.
  bool SetShellextTracing(bool on);
  std::shared_ptr<trace::Tracer> ShellextTracer() const;

  // The delay for a call's full name ("/api.Qorsa/Ping"), if one is set.
  std::optional<std::chrono::nanoseconds> DelayFor(std::string_view method) const;
  // Replaces the whole table.
  void ReplaceDelays(Delays delays);
  Delays GetDelays() const;

 private:
  std::atomic<bool> call_logging_{false};
  std::atomic<bool> profiling_{false};
  std::atomic<bool> shellext_tracing_{false};

  mutable std::mutex tracer_mu_;
  std::shared_ptr<trace::Tracer> tracer_;

  mutable std::mutex delays_mu_;
  Delays delays_;
};

// The one state of the process.
DebugState& Process();

}  // namespace qorsa::debugstate

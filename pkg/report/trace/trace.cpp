/*
 * Provides three stateless Tracer sinks that differ only in what reaches the process log: every
 * line, errors alone, or nothing. Each factory makes its instance on the first call and hands that
 * same one to all later callers.
 */
#include "pkg/report/trace/trace.h"

#include "pkg/log/log.h"

namespace qorsa::trace {
namespace {

class StdlogTracer final : public Tracer {
 public:
  void ErrorLine(std::string line) override { log::Print(line); }
  void Line(std::string line) override { log::Print(line); }
};

class DevnullTracer final : public Tracer {
 public:
  void ErrorLine(std::string line) override { log::Print(line); }
  void Line(std::string) override {}
};

class DiscardTracer final : public Tracer {
 public:
  void ErrorLine(std::string) override {}
  void Line(std::string) override {}
};

}  // namespace

// None holds state, so every caller shares one value.
std::shared_ptr<Tracer> NewStdlogTracer() {
  // The language runs this initialisation once, even when several threads make the first call
  // together.
  static const auto t = std::make_shared<StdlogTracer>();
  return t;
}

std::shared_ptr<Tracer> NewDevnullTracer() {
  static const auto t = std::make_shared<DevnullTracer>();
  return t;
}

std::shared_ptr<Tracer> NewDiscardTracer() {
  static const auto t = std::make_shared<DiscardTracer>();
  return t;
}

}  // namespace qorsa::trace

// Tracer: the small logging sink a component receives instead of writing to the process log
// itself.
//
// The "f" forms take a fmt format and its values; the "ln" forms print their values, each as
// "{}" shows it, separated by single spaces, as one line. Both end in one of the two virtual
// sinks, ErrorLine for errors and Line for everything else, which is all an implementation
// (or a test fake) has to provide.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <fmt/core.h>

namespace qorsa::trace {

class Tracer {
 public:
  virtual ~Tracer() = default;

  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    ErrorLine(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Errorln(const Args&... args) {
    ErrorLine(Join(args...));
  }
  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Line(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Println(const Args&... args) {
    Line(Join(args...));
  }

  // One filled-in error line.
  virtual void ErrorLine(std::string line) = 0;
  // One filled-in line of any other kind.
  virtual void Line(std::string line) = 0;

 private:
  template <class... Args>
  static std::string Join(const Args&... args) {
    std::string out;
    bool first = true;
    ((out += first ? "" : " ", out += fmt::format("{}", args), first = false), ...);
    return out;
  }
};

// Writes every line to the process log, errors exactly like other lines.
std::shared_ptr<Tracer> NewStdlogTracer();
// Drops Printf and Println; writes Errorf and Errorln to the process log.
std::shared_ptr<Tracer> NewDevnullTracer();
// Drops every line, errors included.
std::shared_ptr<Tracer> NewDiscardTracer();

}  // namespace qorsa::trace

/*
 * Installs a log function in gRPC that reshapes its lines and passes them to the process log, or
 * drops them. RouteToProcessLog sets the flag keepAll, Write checks it on each call, and Line
 * builds the text.
 */
#include "pkg/rpc/grpclog/grpclog.h"

#include <atomic>

#include <fmt/core.h>
#include <grpc/support/log.h>

#include "pkg/log/log.h"

namespace qorsa::grpclog {

namespace {

std::atomic<bool> keepAll{false};

std::string_view LevelOf(gpr_log_severity s) {
  switch (s) {
    case GPR_LOG_SEVERITY_DEBUG:
      return "debug";
    case GPR_LOG_SEVERITY_INFO:
      return "info";
    default:
      return "error";
  }
}

void Write(gpr_log_func_args* a) {
  // Relaxed order is enough, as the flag guards no other data.
  if (!keepAll.load(std::memory_order_relaxed) || a == nullptr) return;
  std::string_view file = a->file ? a->file : "";
  // The library's paths run deep into its source tree; the file name says where.
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  log::Print(Line(LevelOf(a->severity), file, a->line, a->message ? a->message : ""));
}

}  // namespace

std::string Line(std::string_view level, std::string_view file, int line, std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  return fmt::format("grpc {}: {} ({}:{})", level, message, file, line);
}

void RouteToProcessLog(Keep keep) {
  // Set before Write is installed, so that its first call sees the choice.
  keepAll.store(keep == Keep::All, std::memory_order_relaxed);
  gpr_set_log_function(&Write);
}

}  // namespace qorsa::grpclog

#include "exe/qorsad/daemon/log/output.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/core.h>

#include "pkg/log/log.h"
#include "pkg/report/secrets/secrets.h"

namespace qorsa::daemonlog {
namespace {

// Owns the syslog writer for the life of the process.
LineWriter SyslogLineWriter(std::unique_ptr<syslog::Writer> w) {
  // std::function needs a copyable target, which a lambda holding a unique_ptr is not.
  std::shared_ptr<syslog::Writer> shared(std::move(w));
  return [shared](std::string_view line) { return shared->Write(line); };
}

}  // namespace

std::vector<LineWriter> GetLogWriter(const Result<config::SyslogInfo>& info, syslog::Opener& opener,
                                     const SyslogNotices& o) {
  if (!info) {
    o.out(fmt::format("Error parsing syslog info: {}", info.error().Message()));
    return {};
  }
  if (!info->Enabled) return {};
  Result<std::unique_ptr<syslog::Writer>> w;
  const char* notice;
  if (!info->Network.empty()) {
    w = opener.Dial(info->Network, info->Addr, syslog::LOG_INFO, "qorsad");
    notice = "syslog over network\n";
  } else {
    w = opener.Local(syslog::LOG_WARNING, "qorsad");
    notice = "syslog localhost\n";
  }
  if (!w) {
    o.err(fmt::format("syslog init failed => {}\n", w.error().Message()));
    return {};
  }
  o.err(notice);
  return {SyslogLineWriter(std::move(*w))};
}

LineWriter FDWriter(int fd) {
  return [fd](std::string_view line) -> Error {
    // A write may take only part of the line: if 4 of 10 bytes go out, the loop retries with the
    // remaining 6.
    while (!line.empty()) {
      ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::SyscallError("write", errno);
      }
      if (n == 0) return errors::New("short write");
      line.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
}

LineWriter LoggerWriter(std::shared_ptr<Logger> logger) {
  return [logger](std::string_view line) -> Error {
    auto r = logger->Write(line);
    if (!r) return r.error();
    // A closed logger reports the full length, so it does not stop the chain.
    if (*r != line.size()) return errors::New("short write");
    return {};
  };
}

void WriteChain(const std::vector<LineWriter>& chain, std::string_view line) {
  std::string clean = secrets::Redact(line);
  for (const auto& w : chain) {
    // A writer's Error is true when it failed.
    if (w(clean)) return;
  }
}

void SetupProcessLogger(std::vector<LineWriter> chain) {
  // Copies of the output function share this one chain, which lives as long as any of them.
  auto shared = std::make_shared<std::vector<LineWriter>>(std::move(chain));
  log::SetOutput([shared](std::string_view line) { WriteChain(*shared, line); });
  log::SetPrefix(fmt::format("pid:{} ", getpid()));
  log::SetFlags(log::LstdFlags);
}

}  // namespace qorsa::daemonlog

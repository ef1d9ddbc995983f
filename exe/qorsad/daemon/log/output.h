// The outputs of the process logger, in order: standard output (with "stdoutlog"), the log file
// with its followers, then a syslog when the machine configuration enables one. A line goes to
// each output in turn; an output that fails stops the line there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exe/qorsad/daemon/config/sysconfig.h"
#include "exe/qorsad/daemon/log/logger.h"
#include "pkg/errors/errors.h"
#include "pkg/system/syslog/syslog.h"

namespace qorsa::daemonlog {

using LineWriter = std::function<Error(std::string_view line)>;

// Where the choice of a syslog tells what it did, before the process log is set up.
struct SyslogNotices {
  // Notices ("syslog localhost", failures) go to standard error; the parse error to standard
  // output.
  std::function<void(std::string_view)> err = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
  std::function<void(std::string_view)> out = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); };
};

// The writers that follow the log file: the syslog writer that opener opens when info enables
// it (network syslog at informational priority, local syslog at warning priority, tag
// "qorsad"), else none.
std::vector<LineWriter> GetLogWriter(const Result<config::SyslogInfo>& info, syslog::Opener& opener,
                                     const SyslogNotices& notices = {});

// Writes the whole line to a file descriptor (standard output for "stdoutlog").
LineWriter FDWriter(int fd);
LineWriter LoggerWriter(std::shared_ptr<Logger> logger);

// Runs the line through each writer in turn, stopping at the first failure. Registered secrets
// are masked first.
void WriteChain(const std::vector<LineWriter>& chain, std::string_view line);

// Points the process logger at the chain and switches the line format to
// "pid:<pid> <date> <time> <message>".
void SetupProcessLogger(std::vector<LineWriter> chain);

}  // namespace qorsa::daemonlog

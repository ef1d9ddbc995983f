// The start-up sequence of qorsad: command-line words, data and log directories, the process
// logger and crash reporting, then the service run until a termination signal.
#pragma once

#include <chrono>
#include <string>

#include "exe/qorsad/service.h"
#include "pkg/file/fsenv/fsenv.h"

namespace qorsa::qorsad {

struct EntryOptions {
  ServiceFactory factory;
  // The crash-report collector; empty sends nothing.
  std::string crash_dsn;
  std::chrono::milliseconds final_flush{2000};
  servicerunner::Options runner;
  // Holds the data and log folders and the log file; not owned, required.
  fsenv::Env* env = nullptr;
};

// The usage text, every line ending in a line feed.
std::string UsageText();

// Runs the daemon; returns the process's exit code (0, 1 after a help word or a fatal start-up or
// service failure, 2 for a word the usage does not name, before anything is created).
int Main(int argc, char** argv, const EntryOptions& opts);

}  // namespace qorsa::qorsad

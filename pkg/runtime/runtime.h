// The one runtime of the process: made once by the composition root and handed to every service
// through its dependencies struct, so that a test can build the same services over an in-memory
// or fault-injecting file system, a fake clock and an executor of its own.
#pragma once

#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/executor.h"
#include "pkg/file/fsenv/fsenv.h"

namespace qorsa::runtime {

struct Runtime {
  fsenv::Env* env = nullptr;                  // every disk call
  concurrent::Clock* clock = nullptr;         // every time read, timer and ticker
  concurrent::Executor* executor = nullptr;   // every background task
};

}  // namespace qorsa::runtime

// The daemon's adapter through which the backup engine and the missing-file check reach the
// cloud service. Only the operations with behaviour of their own live here so far.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/network/qftp/port.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/proto/pathitem/pathitem.pb.h"

namespace qorsa::daemon {

struct Count {
  int64_t Files = 0, Bytes = 0, Folders = 0;
  friend bool operator==(const Count&, const Count&) = default;
};

class DaemonApiBridge {
 public:
  DaemonApiBridge(std::shared_ptr<qftp::FolderLister> api, concurrent::Clock& clock,
                  std::chrono::nanoseconds retryPause = std::chrono::seconds(1))
      : api_(std::move(api)), clock_(clock), retryPause_(retryPause) {}

  // Up to three attempts; a not-found answer is not retried.
  Result<pathitem::PathItem> SimpleFolderListing(const remotepath::RPath& path);
  // Files, their bytes and the folders below path (path itself not counted). A folder that
  // has gone while counting is logged and left out.
  Result<Count> CountTree(const remotepath::RPath& path);

 private:
  std::shared_ptr<qftp::FolderLister> api_;
  concurrent::Clock& clock_;
  std::chrono::nanoseconds retryPause_;
};

}  // namespace qorsa::daemon

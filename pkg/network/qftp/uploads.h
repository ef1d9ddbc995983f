// The upload area of the cloud client: allocations, the diagnostics file's allocation and the
// chores of content the service has lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/network/qftp/connection.h"
#include "pkg/network/qftp/remote.h"
#include "pkg/path/remotepath/remotepath.h"

namespace qorsa::qftp {

class SharingClient;

// Allocations into a public share look the share up first.
class UploadsClient {
 public:
  UploadsClient(std::shared_ptr<Connection> c, std::shared_ptr<SharingClient> sharing)
      : c_(std::move(c)), sharing_(std::move(sharing)) {}

  // The uploader sends the content through the connection's transport.
  const std::shared_ptr<Connection>& connection() const { return c_; }

  Result<AllocateFileResponse> Allocate(const AllocateFileRequest& req);
  // Announces a diagnostics file (CREATE_NEW_FILE, times now) and gives its upload address.
  Result<std::string> AllocateDebug(const concurrent::Context& ctx, const remotepath::RPath& path,
                                    const std::string& md5, int64_t size);
  // The checksums of content the service has lost, and the report of a search for them.
  Result<std::set<std::string>> GetMissing();
  Error StoreReuploadStats(int64_t found, int64_t lookedFor, const std::vector<std::string>& errs,
                           std::chrono::nanoseconds duration, const std::string& deviceID);

 private:
  std::shared_ptr<Connection> c_;
  std::shared_ptr<SharingClient> sharing_;
};

}  // namespace qorsa::qftp

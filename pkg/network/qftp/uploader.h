// The daemon's one upload pipeline: the checksum, allocation and upload stages, each run by
// short-lived workers under a slot limit of its own. One loop task moves requests through the
// checksum and takes back retries and failures; from the allocation to a successful upload's
// outcome the workers hand requests on themselves.
//
// Identical content is uploaded once at a time; requests for it wait behind the first, and when
// that one fails each of them gets an attempt of its own, one after the other. While the
// account is locked or full every request that reaches a worker ends with that error.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "iocap/iocap.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/throttler/throttler.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/localfiles/localfiles.h"
#include "pkg/network/qftp/port.h"
#include "pkg/network/qftp/remote.h"
#include "pkg/network/qftp/transport.h"
#include "pkg/network/qftp/upload_request.h"
#include "pkg/network/timeout/timeout.h"
#include "pkg/report/iostats/iostats.h"

namespace qorsa::qftp {

class UploadsClient;

struct UploaderDeps {
  // Requests inside the pipeline (30, prioritised); running upload and checksum workers.
  std::shared_ptr<throttler::Throttler> visible;
  std::shared_ptr<throttler::SimpleThrottlerImpl> upload;
  std::shared_ptr<throttler::SimpleThrottlerImpl> checksum;
  std::shared_ptr<Transport> transport;
  // Learns the checksum of every checksummed file; may be null.
  std::shared_ptr<localfiles::LocalFileDB> localFileDB;
  // Told when the account becomes locked or full.
  std::function<void(const Error&)> report;
  // The allocation call (the gRPC holder is made on first use inside it).
  std::function<Result<AllocateFileResponse>(const AllocateFileRequest&)> allocate;
  // The base of the re-upload endpoint.
  std::string reuploadBase;

  // Required: the runtime's clock and file system, and the process's input/output statistics.
  concurrent::Clock* clock = nullptr;
  fsenv::Env* env = nullptr;
  iostats::IOStats* stats = nullptr;
  // The idle watchdog of the bodies; when null the uploader runs one of its own on the clock.
  timeout::TimeoutLoop* timeouts = nullptr;
  std::shared_ptr<timeout::TimeoutLoop> ownTimeouts;
  // The idle limit of an upload body.
  concurrent::Duration idleTimeout = std::chrono::seconds(60);
};

// Starts the pipeline's loop; a missing clock, file system or statistics stops the program with
// a message naming it. Destroying the uploader ends every request still inside it with
// an error; callers must have returned from Upload first.
std::shared_ptr<Uploader> newUploader(UploaderDeps deps);

// The daemon's uploader on the upload client's transport and allocation call.
std::shared_ptr<Uploader> NewUploader(const std::shared_ptr<UploadsClient>& api,
                                      std::shared_ptr<throttler::Throttler> visible,
                                      std::shared_ptr<throttler::SimpleThrottlerImpl> upload,
                                      std::shared_ptr<throttler::SimpleThrottlerImpl> checksum,
                                      std::shared_ptr<localfiles::LocalFileDB> localFileDB, fsenv::Env& env,
                                      concurrent::Clock& clock, iostats::IOStats& stats);

// The checksum of empty content, which the content guard never holds back.
inline constexpr std::string_view kEmptyChecksum = "d41d8cd98f00b204e9800998ecf8427e";

}  // namespace qorsa::qftp

// Shared by the pipeline and its stages; not for other packages.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "iocap/iocap.h"
#include "pkg/measure/progressreader/progressreader.h"
#include "pkg/network/qftp/errorstore.h"
#include "pkg/network/qftp/uploader.h"
#include "pkg/proto/observation/observation.pb.h"

namespace qorsa::qftp::pipeline {

// The pipeline's record of one submitted request.
struct Wrapped {
  UploadRequest* data = nullptr;
  // The completion chain: called by the loop, or by the worker whose upload succeeded.
  std::function<void(const Error&)> resp;
  // The caller's own hook, for ending the request when the uploader goes away.
  std::function<void(const Error&)> base;
  Error err;
  bool alreadyDone = false;
  bool rateLimited = false;
  int64_t resumePos = 0;
  std::string uploadURL;
  observe::TransferID transferID = 0;
  std::string xid;
  int attempts = 0;
  // The request's checksum is the caller's (UploadRequest::ChecksumGiven), not the checksum
  // stage's: what is sent is checked against it.
  bool givenSum = false;
  // The local-file index learns the path under the checksum (not for a forced upload).
  bool learns = false;
};

// What the stages need of the uploader.
struct Env {
  UploaderDeps deps;
  iocap::Group uploadRateLimiter;
  iocap::Group checksumRateLimiter;
  std::atomic<int64_t> checksumRate{0};
  std::atomic<int64_t> uploadRate{0};
  std::atomic<bool> trace{false};

  explicit Env(UploaderDeps d)
      : deps(std::move(d)),
        uploadRateLimiter(iocap::Unlimited, *deps.clock),
        checksumRateLimiter(iocap::Unlimited, *deps.clock) {}
  void Tracef(std::string_view line) const;
};

// Opens the request's file for one stage, positioned at offset; the reader's position counts
// from the start of the file. With a flag the file is read whole and checked against the
// request's given checksum, and the flag is raised when it does not hold.
Result<std::unique_ptr<progressreader::ProgressReader>> readCloser(Env& u, Wrapped& w, observation::ActionType action,
                                                                   int64_t offset,
                                                                   std::shared_ptr<std::atomic<bool>> changed);

// The checksum of the file's first GetSize() bytes; a file of another size fails with a
// SizeChangedError.
Result<std::string> contentChecksum(Env& u, Wrapped& w);
// contentChecksum, kept as the request's checksum.
Error checksum(Env& u, Wrapped& w);
// For a given checksum: the file still holds it, else ErrContentChanged.
Error confirmGiven(Env& u, Wrapped& w);
Error allocate(Env& u, Wrapped& w);
// The upload stage: the rate-capped body through the protocol.
Error uploadStage(Env& u, Wrapped& w);
// One attempt of the upload protocol.
Error upload(Env& u, Wrapped& w, std::unique_ptr<io::ReadCloser> body, std::function<int64_t()> position);

Error reupload(Env& u, const std::string& checksum, const localpath::LPath& path);

void setBucketRate(int64_t rate, iocap::Group& group);

}  // namespace qorsa::qftp::pipeline

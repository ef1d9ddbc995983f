// One file to upload as the uploader sees it, the errors of the upload path, and the readers
// that guard the declared size.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/io/io.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/network/qftp/remote.h"
#include "pkg/report/observe/observe.h"

namespace qorsa::qftp {

// The uploader reads a request only through this. The caller owns it and keeps it alive until
// Upload returns; the pipeline writes only the checksum.
class UploadRequest {
 public:
  virtual ~UploadRequest() = default;
  // Safe to call while another task cancels the token.
  virtual bool Cancelled() const = 0;
  virtual std::optional<concurrent::Context> Context() const = 0;
  virtual std::string GetChecksum() const = 0;
  virtual int64_t GetCreated() const = 0;
  virtual localpath::LPath GetLocalPath() const = 0;
  virtual int64_t GetModified() const = 0;
  virtual remotepath::RPath GetRemotePath() const = 0;
  virtual int64_t GetSize() const = 0;
  virtual std::shared_ptr<observe::TransferGroup> GetTransferGroup() const = 0;
  virtual void OnRetry() = 0;
  virtual void SetChecksum(std::string checksum) = 0;
  virtual std::vector<std::string> Tags() const = 0;
  // The checksum is the caller's, taken of the file's content: the pipeline does not read the
  // file for one but checks the bytes it sends against it, and ends with ErrContentChanged when
  // they differ.
  virtual bool ChecksumGiven() const { return false; }
  // The target lies in a folder that another user shared, whose account pays for it: a lock or
  // a full account met there is that owner's and does not hold back this user's other uploads.
  virtual bool IntoOthersShare() const { return false; }
};

// The one implementation: the announcement plus where the file is and where progress goes.
class UploadFileRequest final : public AllocateFileRequest, public UploadRequest {
 public:
  localpath::LPath LocalPath;
  // Named by some callers; the body always goes where the allocation says.
  std::string OverrideUploadHost;
  std::shared_ptr<observe::TransferGroup> TransferGroup;
  // Called before a re-allocation, with the announcement it may change.
  std::function<void(AllocateFileRequest&)> onRetry;
  // Checksum holds the content's checksum, taken by the caller (see ChecksumGiven).
  bool KnownChecksum = false;
  // See IntoOthersShare.
  bool OthersShare = false;

  bool Cancelled() const override { return Ctx && Ctx->Err(); }
  std::optional<concurrent::Context> Context() const override { return Ctx; }
  std::string GetChecksum() const override { return Checksum; }
  int64_t GetCreated() const override { return CreatedAt; }
  localpath::LPath GetLocalPath() const override { return LocalPath; }
  int64_t GetModified() const override { return ModifiedAt; }
  remotepath::RPath GetRemotePath() const override { return RemotePath; }
  int64_t GetSize() const override { return Size; }
  std::shared_ptr<observe::TransferGroup> GetTransferGroup() const override { return TransferGroup; }
  void OnRetry() override {
    if (onRetry) onRetry(*this);
  }
  void SetChecksum(std::string checksum) override { Checksum = std::move(checksum); }
  std::vector<std::string> Tags() const override { return IOTags; }
  bool ChecksumGiven() const override { return KnownChecksum && !Checksum.empty(); }
  bool IntoOthersShare() const override { return OthersShare; }
};

// The upload service's error body: {"message": "..."}.
class UploadError final : public errors::Node {
 public:
  explicit UploadError(std::string message) : Message_(std::move(message)) {}
  std::string Message_;
  std::string Message() const override { return Message_; }
  // Only the two exact texts after which the service wants a fresh allocation.
  bool Retry() const;
};

inline constexpr std::string_view kAllocationTooOld =
    "Allocation object is too old. You must re-allocate before trying again.";
inline constexpr std::string_view kUploadInProgress = "upload is already in progress or done";

// "read passed filesize"
const Error& ErrReadPassedFilesize();
// "content changed since its checksum was taken": a given checksum is no longer that of the
// file's bytes, and the upload was not completed with it.
const Error& ErrContentChanged();

// Reads at most N bytes of R; the read that passes the limit gives no bytes and
// ErrReadPassedFilesize, so a file that grew is noticed instead of cut.
class LimitedReader final : public io::Reader {
 public:
  LimitedReader(io::Reader& r, int64_t n) : R(r), N(n) {}
  Result<size_t> Read(std::span<char> buf) override;
  io::Reader& R;
  int64_t N;
};

// The service's answer to an upload body as an error: none for success (200, 204), an
// UploadError for 409 and for a 400 with a JSON body, "Got status code %d" otherwise unless
// the body is a service error.
Error UploadAnswerError(const httputil::Response& res);

// The allocation call's answer as the uploader's record. For a public-share target an answer
// path that does not read back keeps the request's path; elsewhere it fails.
Result<AllocateFileResponse> FromAllocateResponse(const net::qorsa::openapi::file::v2::AllocateResponse& res,
                                                  const AllocateFileRequest& req, const std::string& xid);

}  // namespace qorsa::qftp

// The errors of the cloud service as callers classify them: the service error made from a
// failed gRPC call, the download error, and the tests that look at them.
//
// A failed call's status message is JSON: "message", "encodedError" (the call's typed error
// detail as a protobuf Any, Base64 URL alphabet with padding) and "xid"; older answers carry a
// legacy record ("xid", "message", "errors": [{"code", "type"}]) instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/network/httputil/httputil.h"

namespace google::protobuf {
class Message;
}

namespace qorsa::apierror {

struct OldJsonErrorPart {
  int64_t Code = 0;
  std::string Type;
};

struct OldJsonError {
  std::string Xid, Message;
  std::vector<OldJsonErrorPart> Errors;
  bool Valid() const { return !Message.empty() || !Errors.empty(); }
  std::string Error() const;
};

// The service error of one failed gRPC call. Wraps nonApiError (when set), names no cause.
class ApiError final : public errors::Node {
 public:
  ApiError(std::string xid, uint32_t code, Error nonApiError, std::shared_ptr<const google::protobuf::Message> detail,
           std::optional<OldJsonError> old)
      : xid_(std::move(xid)), code_(code), nonApiError_(std::move(nonApiError)), detail_(std::move(detail)),
        old_(std::move(old)) {}
  const std::string& xid() const { return xid_; }
  uint32_t code() const { return code_; }
  const Error& nonApiError() const { return nonApiError_; }
  const google::protobuf::Message* detail() const { return detail_.get(); }
  const std::optional<OldJsonError>& oldJsonError() const { return old_; }
  std::string Message() const override;
  Error Unwrap() const override { return nonApiError_; }

 private:
  std::string xid_;
  uint32_t code_;
  Error nonApiError_;
  std::shared_ptr<const google::protobuf::Message> detail_;
  std::optional<OldJsonError> old_;
};

// Classifies a failed call. xid is the request identifier the call sent; detail a fresh
// instance of the call's typed error detail (may be null). Never fails.
Error FromGrpc(std::string_view xid, const Error& err, std::unique_ptr<google::protobuf::Message> detail);

// 0 for no error; the code of the first gRPC status (or service error made from one) along the
// chain; else 2.
uint32_t GrpcCode(const Error& err);

bool IsMoveFolderOntoFile(const Error& err);
bool IsMoveBetweenUsers(const Error& err);
bool IsMovePathsAreEqual(const Error& err);
bool IsMoveFolderOntoItself(const Error& err);
bool IsMoveToInvalidMountpoint(const Error& err);
bool IsMoveShareOntoShare(const Error& err);
bool IsMoveFolderOntoFolder(const Error& err);
bool IsMoveFileOntoFile(const Error& err);
bool IsMoveFileOntoFolder(const Error& err);
bool IsMoveToReadOnly(const Error& err);
bool IsFileOntoFolder(const Error& err);
// An allocation refused because another file stands at the path (a conflict rule other than
// a new revision).
bool IsFileOntoFile(const Error& err);
bool IsInvalidDestination(const Error& err);
bool IsIllegalContentError(const Error& err);
bool IsInsufficientCapacity(const Error& err);
bool IsInvalidPathError(const Error& err);
bool IsReadLockError(const Error& err);
bool IsWriteLockError(const Error& err);
bool IsQuotaWriteLockError(const Error& err);
bool IsLockError(const Error& err);
// The delay of a retry-after detail.
std::optional<std::chrono::milliseconds> IsRetryAfter(const Error& err);
bool IsGrpcUnauthenticated(const Error& err);
bool IsContextDeadlineExceeded(const Error& err);
bool IsNoTokenPresentError(const Error& err);
bool DoNotReportError(const Error& err);
bool IsNetworkDown(const Error& err);

// A failed download answer.
class DownloadError final : public errors::Node {
 public:
  int64_t Code = 0;
  std::string Message_, ErrorID, Xid;
  std::string Message() const override;
};

// The error of a download answer whose status is neither 200 nor 206.
Error ParseDownloadError(const httputil::Response& res);

}  // namespace qorsa::apierror

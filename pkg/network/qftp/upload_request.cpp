/*
 * Turns the upload service's answers into the uploader's errors and records, and guards the
 * declared size while a file is read. An answer without an error means success, and UploadError
 * marks the cases where Retry can ask for a new allocation.
 */
#include "pkg/network/qftp/upload_request.h"

#include <nlohmann/json.hpp>

#include "pkg/network/qftp/errors.h"

namespace qorsa::qftp {

// A 409 is given the second text by UploadAnswerError, so it qualifies whatever its body says.
bool UploadError::Retry() const { return Message_ == kAllocationTooOld || Message_ == kUploadInProgress; }

const Error& ErrReadPassedFilesize() {
  static const Error e = errors::NewSentinel("read passed filesize");
  return e;
}

const Error& ErrContentChanged() {
  static const Error e = errors::NewSentinel("content changed since its checksum was taken");
  return e;
}

Result<size_t> LimitedReader::Read(std::span<char> buf) {
  auto n = R.Read(buf);
  if (!n) return n;
  // With N at 10, a read of 6 leaves 4 and another 6 gives -2, which fails. Exactly 0 is still
  // fine.
  N -= int64_t(*n);
  if (N < 0) return errors::Fail(ErrReadPassedFilesize());
  return n;
}

Error UploadAnswerError(const httputil::Response& res) {
  auto status = [&] { return errors::Errorf("Got status code {}", res.StatusCode); };
  switch (res.StatusCode) {
    case 200:
    case 204:
      return {};
    case 400: {
      // Parsing without exceptions marks bad JSON as discarded. A null body or a missing message
      // gives an UploadError with empty text.
      auto j = nlohmann::json::parse(res.Body, nullptr, false);
      if (j.is_discarded() || !(j.is_object() || j.is_null())) return status();
      std::string message;
      if (auto it = j.find("message"); j.is_object() && it != j.end()) {
        if (!it->is_string()) return status();
        message = it->get<std::string>();
      }
      return Error(std::make_shared<UploadError>(std::move(message)));
    }
    case 409:
      return Error(std::make_shared<UploadError>(std::string(kUploadInProgress)));
    case 420:
      return status();
    default: {
      // Falls back to the status, so an unrecognised body is not taken for success.
      Error e = CheckForJSONError(res);
      return e ? e : status();
    }
  }
}

Result<AllocateFileResponse> FromAllocateResponse(const net::qorsa::openapi::file::v2::AllocateResponse& res,
                                                  const AllocateFileRequest& req, const std::string& xid) {
  AllocateFileResponse out;
  auto path = remotepath::NewFromRemoteString(res.path());
  if (path) {
    out.RemotePath = *path;
  } else if (req.RemotePath.Module() == remotepath::PublicShare) {
    // Only a public-share target may keep its own path.
    out.RemotePath = req.RemotePath;
  } else {
    return errors::Fail(errors::Wrap(path.error(), "failed to parse remote path from response"));
  }
  out.Name = res.name();
  out.State = FileStateText(res.state());
  out.UploadID = res.upload_id();
  out.UploadURL = res.upload_url();
  out.Bytes = res.bytes();
  out.ResumePosition = res.resume_position();
  out.xid = xid;
  return out;
}

}  // namespace qorsa::qftp

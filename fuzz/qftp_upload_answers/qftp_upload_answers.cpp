// Answers the upload path reads: the upload service's status and body, and the allocation
// call's answer message. Decoding never crashes; a retryable error is only ever one of the two
// texts, and a decoded allocation keeps its resume position and address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pkg/network/qftp/upload_request.h"

using namespace qorsa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes pick the status, the rest is the body.
  httputil::Response res;
  res.StatusCode = 100 + (data[0] << 8 | data[1]) % 500;
  res.Body.assign(reinterpret_cast<const char*>(data + 2), size - 2);
  Error e = qftp::UploadAnswerError(res);
  if (const auto* ue = errors::As<qftp::UploadError>(e)) {
    if (ue->Retry() && ue->Message_ != qftp::kAllocationTooOld && ue->Message_ != qftp::kUploadInProgress) std::abort();
  }
  if ((res.StatusCode == 200 || res.StatusCode == 204) && e) std::abort();

  net::qorsa::openapi::file::v2::AllocateResponse msg;
  if (msg.ParseFromString(res.Body)) {
    qftp::AllocateFileRequest req;
    req.RemotePath = remotepath::RPath(data[0] & 1 ? remotepath::PublicShare : remotepath::Sync, "/s/a.txt");
    if (auto a = qftp::FromAllocateResponse(msg, req, "xid")) {
      if (a->ResumePosition != msg.resume_position() || a->UploadURL != msg.upload_url() || a->State.empty()) std::abort();
    }
  }
  return 0;
}

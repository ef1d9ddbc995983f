// The cloud client's own error records: the newer REST API's, the file-system API's, the
// size-changed error of uploads, and the not-found and host-not-found tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::qftp {

struct V2SingleError {
  int64_t Code = 0;
  std::string Type;
};

class V2Error final : public errors::Node {
 public:
  std::string Message_;
  std::string XID;
  std::vector<V2SingleError> Errors;
  std::string EncodedError;  // raw JSON, not decoded
  int StatusCode = 0;
  Error err;  // replaces the text when set
  std::string Message() const override;
};

// None for status 200 or 202, else a V2Error read from the body.
Error CheckForJSONError(const httputil::Response& res);

class ParsedError final : public errors::Node {
 public:
  std::string XId;
  int64_t Code_ = 0;
  std::string Message_, Reason_, Cause_, Hostname_;
  std::string Message() const override { return Reason_; }
  const std::string& CauseText() const { return Cause_; }
};

// The error of a failed file-system API answer (XML), or "Invalid statuscode %d".
Error ParseError(int status, std::string_view body);

class SizeChangedError final : public errors::Node {
 public:
  SizeChangedError(int64_t prev, int64_t now, uint64_t transferID, localpath::LPath path)
      : PrevSize(prev), NewSize(now), TransferID(transferID), Path(std::move(path)) {}
  int64_t PrevSize, NewSize;
  uint64_t TransferID;
  localpath::LPath Path;
  std::string Message() const override;
};

// The cloud service's answer for a path that does not exist.
const Error& ErrNotFound();
// Also the client's own not-found answers.
bool ErrorIsNotFound(const Error& err);
// The host name of a failed lookup.
std::optional<std::string> ErrorIsHostNotFound(const Error& err);
const SizeChangedError* ErrIsSizeChange(const Error& err);

}  // namespace qorsa::qftp

// Coded errors across the local API: putting them into the status of a failed call and taking
// them out again. Making and reading coded errors is pkg/errors/coded's part.
//
// A coded error travels as the status of the failed call: status code 2 (Unknown) whose message
// is the record's packed form (coded::Encode), no details. On the receiving side FromError gives
// back the record (a coded::QerrWrapper, whose text is the record's message); a status message
// that is not such a record stays a plain error.
//
//   return rpcerror::ToStatus(err);                       // daemon, at the API boundary
//   ...
//   Error err = rpcerror::FromError(rpcerror::FromStatus(status));
//   if (auto rec = coded::ToQerror(err); rec && rec->code() == qerror::Error::BackupPaused) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <grpcpp/support/status.h>

#include "pkg/errors/coded/coded.h"
#include "pkg/errors/errors.h"
#include "pkg/proto/qerror/qerror.pb.h"

namespace qorsa::rpcerror {

// The error of a finished call whose status is not OK, as FromStatus makes it on the client.
class StatusError final : public errors::Node {
 public:
  StatusError(grpc::StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  grpc::StatusCode code() const { return code_; }
  // The status message (for a coded error: the packed record).
  const std::string& message() const { return message_; }
  grpc::Status status() const { return grpc::Status(code_, message_); }

  // "rpc error: code = Unknown desc = <message>"
  std::string Message() const override;

 private:
  grpc::StatusCode code_;
  std::string message_;
};

// The status carrying record: code 2, message the packed record.
grpc::Status Pack(const qerror::Error& record);

// The status of a record with the code, no message, and one info entry per detail.
template <class... Details>
grpc::Status New(int32_t code, const Details&... details) {
  return Pack(coded::MakeRecord(code, "", {coded::DetailText(details)...}));
}

// The status of a record with the code, the formatted message (fmt placeholders) and one info
// entry per argument, repeating the values that went into the message.
template <class... Args>
grpc::Status Newf(int32_t code, fmt::format_string<const Args&...> format, const Args&... args) {
  return Pack(coded::MakeRecord(code, fmt::format(format, args...), {coded::DetailText(args)...}));
}

// Client side: the error of a finished call; nil when the status is OK.
errors::Error FromStatus(const grpc::Status& status);

// Daemon side: the status to answer a failed call with. A coded error anywhere in the wrap
// chain is sent as it is (so a coded error under context labels keeps its record), and so is a
// StatusError that is the whole error (a relayed answer); any other error, a service call's
// failed status under labels among them, becomes status code 2 with the error's text; nil is OK.
grpc::Status ToStatus(const errors::Error& err);

// Unpacks the record of a failed call's status. A status message that decodes as a packed
// record gives a coded::QerrWrapper, whatever the status code; any other gives a plain error with
// the status message as its text (the status stays in its wrap chain). A coded error made on
// this side unpacks the same way; any other error is returned unchanged.
errors::Error FromError(const errors::Error& err);

// The record inside err, whether err is a coded error or still the StatusError of a call.
std::optional<qerror::Error> ToQerror(const errors::Error& err);

}  // namespace qorsa::rpcerror

#include "pkg/rpcerror/rpcerror.h"

#include <memory>

#include <fmt/core.h>

namespace qorsa::rpcerror {

namespace {

// Gives null for a number outside the list, which Message then prints as, say, Code(42).
const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return nullptr;
  }
}

}  // namespace

std::string StatusError::Message() const {
  const char* name = CodeName(code_);
  std::string code = name ? std::string(name) : fmt::format("Code({})", static_cast<int>(code_));
  return fmt::format("rpc error: code = {} desc = {}", code, message_);
}

grpc::Status Pack(const qerror::Error& record) {
  return grpc::Status(grpc::StatusCode::UNKNOWN, coded::Encode(record));
}

errors::Error FromStatus(const grpc::Status& status) {
  if (status.ok()) return {};
  return errors::Error(std::make_shared<StatusError>(status.error_code(), status.error_message()));
}

grpc::Status ToStatus(const errors::Error& err) {
  if (!err) return grpc::Status::OK;
  for (errors::Error e = err; e; e = e.node()->Unwrap()) {
    if (auto* s = dynamic_cast<const StatusError*>(e.node())) {
      // Under labels, a status other than a coded one is a failed call to the service, not this
      // answer's: relayed with its code, an unreachable service would read as an unreachable daemon.
      if (e.SameAs(err) || s->code() == grpc::StatusCode::UNKNOWN) return s->status();
      return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
    }
    if (auto* c = dynamic_cast<const coded::CodedError*>(e.node())) {
      return grpc::Status(grpc::StatusCode::UNKNOWN, c->packed());
    }
    if (auto* q = dynamic_cast<const coded::QerrWrapper*>(e.node())) return Pack(q->record());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

errors::Error FromError(const errors::Error& err) {
  if (auto* c = dynamic_cast<const coded::CodedError*>(err.node())) {
    return errors::Error(std::make_shared<coded::QerrWrapper>(c->record()));
  }
  auto* s = dynamic_cast<const StatusError*>(err.node());
  if (s == nullptr) return err;
  // The status code is not consulted; only the message decides whether there is a record.
  if (auto record = coded::Decode(s->message())) {
    return errors::Error(std::make_shared<coded::QerrWrapper>(std::move(*record)));
  }
  return errors::WithInner(s->message(), err);
}

std::optional<qerror::Error> ToQerror(const errors::Error& err) {
  // The error is tried as it stands first, because a StatusError holds its record only in packed
  // form and has to be unpacked for the second try.
  if (auto rec = coded::ToQerror(err)) return rec;
  return coded::ToQerror(FromError(err));
}

}  // namespace qorsa::rpcerror

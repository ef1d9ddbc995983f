#include "pkg/rpcerror/rpcerror.h"

#include <array>
#include <memory>

#include "pkg/encode/base64/base64.h"

namespace qorsa::rpcerror {

namespace {

// Replaces every byte that is not part of a well-formed UTF-8 sequence with U+FFFD.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xbf;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;  // overlong
      if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;  // overlong
      if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
    }
    bool ok = len > 0 && i + len <= s.size();
    for (size_t j = 1; ok && j < len; ++j) {
      const uint8_t b = static_cast<uint8_t>(s[i + j]);
      ok = j == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xbf);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
  return out;
}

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

qerror::Error MakeRecord(int32_t code, std::string message, std::vector<std::string> info) {
  qerror::Error record;
  // Open enum: a number without a name is kept as it is.
  record.set_code(static_cast<qerror::Error_Code>(code));
  record.set_message(ValidUTF8(message));
  for (const std::string& s : info) record.add_info(ValidUTF8(s));
  return record;
}

grpc::Status Pack(const qerror::Error& record) {
  qerror::Error clean = MakeRecord(record.code(), record.message(), {record.info().begin(), record.info().end()});
  return grpc::Status(grpc::StatusCode::UNKNOWN, base64::Encode(clean.SerializeAsString()));
}

errors::Error MakeError(qerror::Error record) {
  grpc::Status status = Pack(record);
  return errors::Error(std::make_shared<StatusError>(status.error_code(), status.error_message(), std::move(record)));
}

errors::Error FromStatus(const grpc::Status& status) {
  if (status.ok()) return {};
  return errors::Error(std::make_shared<StatusError>(status.error_code(), status.error_message()));
}

grpc::Status ToStatus(const errors::Error& err) {
  if (!err) return grpc::Status::OK;
  for (errors::Error e = err; e; e = e.node()->Unwrap()) {
    if (auto* s = dynamic_cast<const StatusError*>(e.node())) return s->status();
    if (auto* q = dynamic_cast<const QerrWrapper*>(e.node())) return Pack(q->record());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

errors::Error FromError(const errors::Error& err) {
  auto* s = dynamic_cast<const StatusError*>(err.node());
  if (s == nullptr) return err;
  if (auto bytes = base64::Decode(s->message())) {
    qerror::Error record;
    if (record.ParseFromString(*bytes)) return errors::Error(std::make_shared<QerrWrapper>(std::move(record)));
  }
  return errors::WithInner(s->message(), err);
}

std::optional<qerror::Error> ToQerror(const errors::Error& err) {
  if (auto* q = dynamic_cast<const QerrWrapper*>(err.node())) return q->record();
  errors::Error unpacked = FromError(err);
  if (auto* q = dynamic_cast<const QerrWrapper*>(unpacked.node())) return q->record();
  return std::nullopt;
}

std::string MessageOf(const errors::Error& err) {
  if (!err) return {};
  auto rec = ToQerror(err);
  return rec ? rec->message() : err.Message();
}

}  // namespace qorsa::rpcerror

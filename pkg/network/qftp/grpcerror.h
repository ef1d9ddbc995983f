// The request-identifier wrapper of gRPC call errors and the fixed causes for answers the
// service gives as results.
#pragma once

#include <string>

#include "pkg/errors/errors.h"

namespace qorsa::qftp {

// "<cause> xid:<id>"; "<nil>" without a cause. Unwraps to the cause.
class GrpcError final : public errors::Node {
 public:
  GrpcError(std::string xid, Error err) : XID(std::move(xid)), Err(std::move(err)) {}
  std::string XID;
  Error Err;
  std::string Message() const override { return Err ? Err.Message() + " xid:" + XID : "<nil>"; }
  Error Unwrap() const override { return Err; }
};

inline Error NewGrpcError(std::string xid, Error cause) {
  return Error(std::make_shared<GrpcError>(std::move(xid), std::move(cause)));
}

const Error& ErrGrpcNotFound();      // "grpc: Not found"
const Error& ErrGrpcAccessDenied();  // "grpc: Access denied"
const Error& ErrGrpcNotSupported();  // "grpc: Not supported"
const Error& ErrGrpcUnknown();       // "grpc: Unknown error"

}  // namespace qorsa::qftp

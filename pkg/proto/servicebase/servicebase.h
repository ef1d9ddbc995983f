// The shared part of the generated service bases (photos_base.h, qorsad_base.h).
//
// For every gRPC service of the local API a base class Unimplemented<Service>Server is generated
// from the service's method table. It answers every call with status 12 (UNIMPLEMENTED) and
// "method <Name> not implemented", and routes every call, implemented or not, through one hook:
//
//   class Adapter : public qorsa::servicebase::UnimplementedQorsaServer {
//    protected:
//     // Serve one call: override its Handle<Name>, which has the signature of the gRPC method
//     // (a bidirectional call's takes the stream's interface: see checkedstream.h).
//     grpc::Status HandlePing(grpc::ServerContext* ctx, const api::PingRequest* req,
//                             api::PingResponse* resp) override;
//     // Guard, log or recover around every call in one place; run body() to go on.
//     grpc::Status Intercept(const Call& call,
//                            const std::function<grpc::Status()>& body) override;
//   };
//
// The gRPC entry points themselves are final, so no call can bypass Intercept. A class that
// derives from several bases overrides the one Intercept of them all with a single override.
#pragma once

#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace grpc {
class ServerContext;
}
namespace google::protobuf {
class Message;
}

namespace qorsa::servicebase {

enum class CallKind { kUnary, kServerStream, kClientStream, kBidiStream };

// One row of a service's method table.
struct CallInfo {
  std::string_view name;      // "Ping"
  std::string_view method;    // "/api.Qorsa/Ping", the path on the wire
  CallKind kind;
  std::string_view request;   // full name of the request message
  std::string_view response;  // full name of the response message
};

// One call as it reaches the hook.
struct Call {
  const CallInfo& info;
  grpc::ServerContext* context;
  // The decoded request for unary and server-stream calls; null where the client streams.
  const google::protobuf::Message* request;
};

// The answer of a call that the server does not serve.
inline grpc::Status Unimplemented(const CallInfo& call) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      "method " + std::string(call.name) + " not implemented");
}

}  // namespace qorsa::servicebase

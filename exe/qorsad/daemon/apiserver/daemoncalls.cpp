// Calls that the adapter passes to the daemon core.
#include <string>

#include "exe/qorsad/daemon/apiserver/adapter.h"

namespace qorsa::apiserver {

Error ErrNotImplemented() { return errors::ErrNotImplemented(); }

namespace {

grpc::Status Reply(std::string_view method, const Error& err) {
  if (!err) return grpc::Status::OK;
  if (errors::Is(err, ErrNotImplemented())) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " + std::string(method) + " not implemented");
  }
  return Answer(err);
}

}  // namespace

grpc::Status Adapter::HandleHello(grpc::ServerContext*, const api::HelloRequest*, api::HelloResponse* response) {
  Error err = options_.daemon ? options_.daemon->Hello(response) : ErrNotImplemented();
  if (!err) response->mutable_daemoninfo()->set_executablepath(executable());
  return Reply("Hello", err);
}

grpc::Status Adapter::HandleGetConfig(grpc::ServerContext*, const api::GetConfigRequest*,
                                      api::GetConfigResponse* response) {
  return Reply("GetConfig", options_.daemon ? options_.daemon->GetConfig(response->mutable_config()) : ErrNotImplemented());
}

grpc::Status Adapter::HandleSetConfig(grpc::ServerContext*, const api::SetConfigRequest* request,
                                      api::SetConfigResponse*) {
  return Reply("SetConfig", options_.daemon ? options_.daemon->SetConfig(request->config()) : ErrNotImplemented());
}

}  // namespace qorsa::apiserver

// The support and test calls: each goes to the debug face of the backends; the remote path
// operations only in the builds that offer them.
#include "exe/qorsad/daemon/apiserver/adapter.h"

namespace qorsa::apiserver {

namespace {

using localapi::DebugApi;

bool PathOperations(const Options& o) { return o.releaseChannel == "internal" || o.releaseChannel == "developer"; }

grpc::Status UnknownMethod(std::string_view name) {
  return Answer(errors::New("unknown method: " + std::string(name)));
}

}  // namespace

grpc::Status Adapter::HandleDeletePath(grpc::ServerContext*, const api::DeletePathRequest* request,
                                       api::DeletePathResponse* response) {
  if (!PathOperations(options())) return UnknownMethod("DeletePath");
  return Call("DeletePath", backends().debug, &DebugApi::DeletePath, request, response);
}

grpc::Status Adapter::HandleMovePath(grpc::ServerContext*, const api::MovePathRequest* request,
                                     api::MovePathResponse* response) {
  if (!PathOperations(options())) return UnknownMethod("MovePath");
  return Call("MovePath", backends().debug, &DebugApi::MovePath, request, response);
}

grpc::Status Adapter::HandleCopyPath(grpc::ServerContext*, const api::CopyPathRequest* request,
                                     api::CopyPathResponse* response) {
  if (!PathOperations(options())) return UnknownMethod("CopyPath");
  return Call("CopyPath", backends().debug, &DebugApi::CopyPath, request, response);
}

grpc::Status Adapter::HandleWorkWatcherDebugDump(grpc::ServerContext*, const api::WorkWatcherDebugDumpRequest* request,
                                                 api::WorkWatcherDebugDumpResponse* response) {
  return Call("WorkWatcherDebugDump", backends().debug, &DebugApi::WorkWatcherDebugDump, request, response);
}

grpc::Status Adapter::HandleDebug(grpc::ServerContext*, const api::DebugRequest* request, api::DebugResponse* response) {
  return Call("Debug", backends().debug, &DebugApi::Debug, request, response);
}

grpc::Status Adapter::HandleStartNetworkDebug(grpc::ServerContext*, const api::NetworkDebugRequest* request,
                                              api::NetworkDebugResponse* response) {
  return Call("StartNetworkDebug", backends().debug, &DebugApi::StartNetworkDebug, request, response);
}

}  // namespace qorsa::apiserver

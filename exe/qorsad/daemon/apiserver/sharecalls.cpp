// The public-link calls: each goes to the sharing face of the backends.
#include "exe/qorsad/daemon/apiserver/adapter.h"

namespace qorsa::apiserver {

using localapi::ShareApi;

// The sharing pointer is handed to Call as it stands and is fetched anew on each request. The
// handler keeps no state of its own, so links between a share and its later removal rest with the
// backend.
grpc::Status Adapter::HandleSharePath(grpc::ServerContext*, const api::SharePathRequest* request,
                                      api::SharePathResponse* response) {
  return Call("SharePath", backends().sharing, &ShareApi::SharePath, request, response);
}

// The method name is plain text that the compiler does not tie to the member pointer beside it.
// When a handler is copied or renamed, both have to be changed together.
grpc::Status Adapter::HandleDisableSharePath(grpc::ServerContext*, const api::DisableSharePathRequest* request,
                                             api::DisableSharePathResponse* response) {
  return Call("DisableSharePath", backends().sharing, &ShareApi::DisableSharePath, request, response);
}

grpc::Status Adapter::HandleListShared(grpc::ServerContext*, const api::ListSharedRequest* request,
                                       api::ListSharedResponse* response) {
  return Call("ListShared", backends().sharing, &ShareApi::ListShared, request, response);
}

// The yes or no travels inside the response, while the returned status tells whether the question
// could be answered.
grpc::Status Adapter::HandleIsShared(grpc::ServerContext*, const api::IsSharedRequest* request,
                                     api::IsSharedResponse* response) {
  return Call("IsShared", backends().sharing, &ShareApi::IsShared, request, response);
}

grpc::Status Adapter::HandleGetShareInfo(grpc::ServerContext*, const api::GetShareInfoRequest* request,
                                         api::GetShareInfoResponse* response) {
  return Call("GetShareInfo", backends().sharing, &ShareApi::GetShareInfo, request, response);
}

}  // namespace qorsa::apiserver

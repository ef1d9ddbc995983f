// The shell-completion and thumbnail calls: each goes to its face of the backends.
#include "exe/qorsad/daemon/apiserver/adapter.h"

namespace qorsa::apiserver {

namespace {

template <class Area, class Request, class Response>
grpc::Status Call(std::string_view method, Area* area, Result<Response> (Area::*op)(const Request&),
                  const Request* request, Response* response) {
  if (area == nullptr) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " + std::string(method) + " not implemented");
  }
  Result<Response> r = (area->*op)(*request);
  if (!r) return Answer(r.error());
  *response = std::move(*r);
  return grpc::Status::OK;
}

}  // namespace

grpc::Status Adapter::HandleRemotePathCompletion(grpc::ServerContext*, const api::RemotePathCompletionRequest* request,
                                                 api::RemotePathCompletionResponse* response) {
  return Call("RemotePathCompletion", backends().completion, &localapi::CompletionApi::RemotePathCompletion, request,
              response);
}

grpc::Status Adapter::HandleTrashPathCompletion(grpc::ServerContext*, const api::TrashPathCompletionRequest* request,
                                                api::TrashPathCompletionResponse* response) {
  return Call("TrashPathCompletion", backends().completion, &localapi::CompletionApi::TrashPathCompletion, request,
              response);
}

grpc::Status Adapter::HandleBackupCompletion(grpc::ServerContext*, const api::BackupCompletionRequest* request,
                                             api::BackupCompletionResponse* response) {
  return Call("BackupCompletion", backends().completion, &localapi::CompletionApi::BackupCompletion, request,
              response);
}

grpc::Status Adapter::HandleGetPhotoThumbnail(grpc::ServerContext*, const api::GetPhotoThumbRequest* request,
                                              api::GetPhotoThumbResponse* response) {
  return Call("GetPhotoThumbnail", backends().thumbnails, &localapi::ThumbnailApi::GetPhotoThumbnail, request,
              response);
}

}  // namespace qorsa::apiserver

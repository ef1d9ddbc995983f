// The shell-completion and thumbnail calls: each goes to its face of the backends.
#include "exe/qorsad/daemon/apiserver/adapter.h"

namespace qorsa::apiserver {

// These handlers pass a typed gRPC request to a backend interface and return the status that comes
// back. Each one gives Call the method's name, the backend to use, a pointer to the member
// function that does the work, and the request and response messages. The three completion
// handlers share the completion backend, while the photo handler uses the thumbnail backend. They
// keep no state and do not read the messages themselves.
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
  // The member pointer belongs to ThumbnailApi, so this call needs the thumbnails backend.
  return Call("GetPhotoThumbnail", backends().thumbnails, &localapi::ThumbnailApi::GetPhotoThumbnail, request,
              response);
}

}  // namespace qorsa::apiserver

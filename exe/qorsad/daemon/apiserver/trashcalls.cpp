// The trash, dump and recent-file calls, and those on local folders: each goes to its face of the
// backends.
#include "exe/qorsad/daemon/apiserver/adapter.h"

namespace qorsa::apiserver {

using localapi::TrashApi;


// Purging answers with a stream, so the client can receive messages before the work is over. An
// error at the end does not take back those already sent.
grpc::Status Adapter::HandlePurgeTrash(grpc::ServerContext* context, const api::PurgeTrashRequest* request,
                                       grpc::ServerWriter<api::PurgeTrashResponse>* writer) {
  TrashApi* area = backends().trash;
  if (area == nullptr) return NotImplemented("PurgeTrash");
  CallWatch::Scope call = calls().Open(context);
  // If the client can no longer be reached, the backend learns of it through this error at its
  // next message. Between messages, the context is the other sign.
  Error err = area->PurgeTrash(call.ctx(), *request, [&](const api::PurgeTrashResponse& m) -> Error {
    return Send("/api.Qorsa/PurgeTrash", writer, m) ? Error() : errors::New("sending to the client failed");
  });
  return StreamEnded(err, call.ctx());
}

// Restoring gives a single reply and goes without the context, so it does not share the cancelling
// path of the purge above.
grpc::Status Adapter::HandleRestoreTrash(grpc::ServerContext*, const api::RestoreTrashRequest* request,
                                         api::RestoreTrashResponse* response) {
  return Call("RestoreTrash", backends().trash, &TrashApi::RestoreTrash, request, response);
}

// Dump belongs to the trash face despite its name, so without a trash backend it is answered as
// not implemented.
grpc::Status Adapter::HandleDump(grpc::ServerContext* context, const api::DumpRequest* request,
                                 grpc::ServerWriter<api::DumpResponse>* writer) {
  TrashApi* area = backends().trash;
  if (area == nullptr) return NotImplemented("Dump");
  CallWatch::Scope call = calls().Open(context);
  Error err = area->Dump(call.ctx(), *request, [&](const api::DumpResponse& m) -> Error {
    return Send("/api.Qorsa/Dump", writer, m) ? Error() : errors::New("sending to the client failed");
  });
  return StreamEnded(err, call.ctx());
}

// Recent files are also served by the trash face, not by the local files one.
grpc::Status Adapter::HandleRecentFiles(grpc::ServerContext*, const api::RecentFilesRequest* request,
                                        api::RecentFilesResponse* response) {
  return Call("RecentFiles", backends().trash, &TrashApi::RecentFiles, request, response);
}

// This call depends on the local files face alone and works even where the trash face is null.
grpc::Status Adapter::HandleCountTree(grpc::ServerContext* context, const api::CountTreeRequest* request,
                                      grpc::ServerWriter<api::CountTreeResponse>* writer) {
  localapi::LocalFilesApi* area = backends().localFiles;
  if (area == nullptr) return NotImplemented("CountTree");
  CallWatch::Scope call = calls().Open(context);
  // The writer is borrowed by reference, so the backend must be done with the sender when
  // CountTree returns.
  Error err = area->CountTree(call.ctx(), *request, [&](const api::CountTreeResponse& m) -> Error {
    return Send("/api.Qorsa/CountTree", writer, m) ? Error() : errors::New("sending to the client failed");
  });
  return StreamEnded(err, call.ctx());
}

grpc::Status Adapter::HandleGetDefaultBackupFolders(grpc::ServerContext*, const api::GetDefaultBackupFoldersRequest* request,
                                                    api::GetDefaultBackupFoldersResponse* response) {
  return Call("GetDefaultBackupFolders", backends().localFiles, &localapi::LocalFilesApi::GetDefaultBackupFolders,
              request, response);
}

// The path is passed on unchecked, so an empty or missing one is for the backend to reject.
grpc::Status Adapter::HandleGetFreeSpaceForPath(grpc::ServerContext*, const api::GetFreeSpaceForPathRequest* request,
                                                api::GetFreeSpaceForPathResponse* response) {
  return Call("GetFreeSpaceForPath", backends().localFiles, &localapi::LocalFilesApi::GetFreeSpaceForPath, request,
              response);
}

}  // namespace qorsa::apiserver

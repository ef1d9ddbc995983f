// The trash, dump and recent-file calls: each goes to the trash face of the backends.
#include "exe/qorsad/daemon/apiserver/adapter.h"

namespace qorsa::apiserver {

using localapi::TrashApi;

namespace {

grpc::Status StreamEnd(const Error& err, const concurrent::Context& ctx) {
  if (err && ctx.Err() && errors::Is(err, ctx.Err())) {
    return grpc::Status(grpc::StatusCode::CANCELLED, "call ended: cancelled by the client or the server stops");
  }
  return err ? Answer(err) : grpc::Status::OK;
}

}  // namespace

grpc::Status Adapter::HandlePurgeTrash(grpc::ServerContext* context, const api::PurgeTrashRequest* request,
                                       grpc::ServerWriter<api::PurgeTrashResponse>* writer) {
  TrashApi* area = backends().trash;
  if (area == nullptr) return NotImplemented("PurgeTrash");
  CallWatch::Scope call = calls().Open(context);
  Error err = area->PurgeTrash(call.ctx(), *request, [&](const api::PurgeTrashResponse& m) -> Error {
    return Send("/api.Qorsa/PurgeTrash", writer, m) ? Error() : errors::New("sending to the client failed");
  });
  return StreamEnd(err, call.ctx());
}

grpc::Status Adapter::HandleRestoreTrash(grpc::ServerContext*, const api::RestoreTrashRequest* request,
                                         api::RestoreTrashResponse* response) {
  return Call("RestoreTrash", backends().trash, &TrashApi::RestoreTrash, request, response);
}

grpc::Status Adapter::HandleDump(grpc::ServerContext* context, const api::DumpRequest* request,
                                 grpc::ServerWriter<api::DumpResponse>* writer) {
  TrashApi* area = backends().trash;
  if (area == nullptr) return NotImplemented("Dump");
  CallWatch::Scope call = calls().Open(context);
  Error err = area->Dump(call.ctx(), *request, [&](const api::DumpResponse& m) -> Error {
    return Send("/api.Qorsa/Dump", writer, m) ? Error() : errors::New("sending to the client failed");
  });
  return StreamEnd(err, call.ctx());
}

grpc::Status Adapter::HandleRecentFiles(grpc::ServerContext*, const api::RecentFilesRequest* request,
                                        api::RecentFilesResponse* response) {
  return Call("RecentFiles", backends().trash, &TrashApi::RecentFiles, request, response);
}

}  // namespace qorsa::apiserver

// The remote-listing and stat calls: each goes to the remote face of the backends.
#include "exe/qorsad/daemon/apiserver/adapter.h"

namespace qorsa::apiserver {

namespace {

using localapi::RemoteApi;

}  // namespace

// The server context is not passed on, so this route gives the backend no sign that the client has
// left. An operation that needs one takes the form of HandleListRemotePaged below.
grpc::Status Adapter::HandleListRemote(grpc::ServerContext*, const api::ListRemoteRequest* request,
                                       api::ListRemoteResponse* response) {
  return Call("ListRemote", backends().remote, &RemoteApi::ListRemote, request, response);
}

grpc::Status Adapter::HandleListRemotePaged(grpc::ServerContext* context, const api::ListRemotePagedRequest* request,
                                            api::ListRemotePagedResponse* response) {
  RemoteApi* area = backends().remote;
  if (area == nullptr) return NotImplemented("ListRemotePaged");
  // The scope lives until the handler returns, which keeps call.ctx() usable for the whole backend
  // call. It is opened after the null check, so an unanswered face opens nothing.
  CallWatch::Scope call = calls().Open(context);
  auto r = area->ListRemotePaged(call.ctx(), *request);
  // The result holds either a reply or an error. On an error the handler leaves before the move
  // below, so the response is not filled.
  if (!r) return Answer(r.error());
  *response = std::move(*r);
  return grpc::Status::OK;
}

// Unlike the paged listing, which moves one finished reply into the response, this one writes
// messages while the backend is still running.
grpc::Status Adapter::HandleStreamRemote(grpc::ServerContext* context, const api::StreamRemoteRequest* request,
                                         grpc::ServerWriter<api::StreamRemoteResponse>* writer) {
  RemoteApi* area = backends().remote;
  if (area == nullptr) return NotImplemented("StreamRemote");
  CallWatch::Scope call = calls().Open(context);
  // The sender turns the bool from Send into an Error, the form the backend expects from its
  // callback. It borrows the writer, so it is valid only during this call.
  Error err = area->StreamRemote(call.ctx(), *request, [&](const api::StreamRemoteResponse& m) -> Error {
    return Send("/api.Qorsa/StreamRemote", writer, m) ? Error() : errors::New("sending to the client failed");
  });
  // The context goes along with the error, because the error alone does not show whether the call
  // itself had ended.
  return StreamEnded(err, call.ctx());
}

grpc::Status Adapter::HandleListRemoteDevices(grpc::ServerContext*, const api::ListRemoteDevicesRequest* request,
                                              api::ListRemoteDevicesResponse* response) {
  return Call("ListRemoteDevices", backends().remote, &RemoteApi::ListRemoteDevices, request, response);
}

grpc::Status Adapter::HandleGetRemoteContentRef(grpc::ServerContext*, const api::GetRemoteContentRefRequest* request,
                                                api::GetRemoteContentRefResponse* response) {
  return Call("GetRemoteContentRef", backends().remote, &RemoteApi::GetRemoteContentRef, request, response);
}

grpc::Status Adapter::HandleListRevisions(grpc::ServerContext*, const api::ListRevisionsRequest* request,
                                          api::ListRevisionsResponse* response) {
  return Call("ListRevisions", backends().remote, &RemoteApi::ListRevisions, request, response);
}

grpc::Status Adapter::HandleStat(grpc::ServerContext*, const api::StatRequest* request, api::StatResponse* response) {
  return Call("Stat", backends().remote, &RemoteApi::Stat, request, response);
}

}  // namespace qorsa::apiserver

// The file manager extension's calls: each goes to the file-browser face of the backends; a
// chosen menu command goes on to the front ends waiting for commands.
#include "exe/qorsad/daemon/apiserver/adapter.h"

namespace qorsa::apiserver {

using localapi::FileBrowserApi;

// Holds the handler for as long as the backend's StartObservingPath runs. Each message the backend
// reports goes out through the callback, so the stream has no queue of its own here.
grpc::Status Adapter::HandleStartObservingPath(grpc::ServerContext* context, const api::StartObservingPathRequest* request,
                                               grpc::ServerWriter<api::ObservePathResponse>* writer) {
  FileBrowserApi* area = backends().fileBrowser;
  // Has to come before the area is used below: the pointer is null when the backends bring no file
  // browser.
  if (area == nullptr) return NotImplemented("StartObservingPath");
  // Must stay alive until StreamEnded has looked at the context. Its destructor takes the call off
  // the watch, on every way out of the handler.
  CallWatch::Scope call = calls().Open(context);
  Error err = area->StartObservingPath(call.ctx(), *request, [&](const api::ObservePathResponse& m) -> Error {
    // A failed send becomes an error for the backend, which is how it learns that this client can
    // no longer be reached.
    return Send("/api.Qorsa/StartObservingPath", writer, m) ? Error() : errors::New("sending to the client failed");
  });
  return StreamEnded(err, call.ctx());
}

// The area is passed on unchecked, null included, together with the method to run; nothing here
// dereferences it.
grpc::Status Adapter::HandleStopObservingPath(grpc::ServerContext*, const api::StopObservingPathRequest* request,
                                              api::StopObservingPathResponse* response) {
  return Call("StopObservingPath", backends().fileBrowser, &FileBrowserApi::StopObservingPath, request, response);
}

grpc::Status Adapter::HandleQueryPathStatus(grpc::ServerContext*, const api::QueryPathStatusRequest* request,
                                            api::QueryPathStatusResponse* response) {
  return Call("QueryPathStatus", backends().fileBrowser, &FileBrowserApi::QueryPathStatus, request, response);
}

grpc::Status Adapter::HandleQueryContextMenu(grpc::ServerContext*, const api::QueryContextMenuRequest* request,
                                             api::QueryContextMenuResponse* response) {
  return Call("QueryContextMenu", backends().fileBrowser, &FileBrowserApi::QueryContextMenu, request, response);
}

grpc::Status Adapter::HandleContextMenuCommand(grpc::ServerContext*, const api::ContextMenuCommandRequest* request,
                                               api::ContextMenuCommandResponse*) {
  FileBrowserApi* area = backends().fileBrowser;
  if (area == nullptr) return NotImplemented("ContextMenuCommand");
  // The response stays empty: the outcome is the returned status, and the chosen command travels
  // through the callback instead.
  return Reply("ContextMenuCommand", area->ContextMenuCommand(*request, [this](const api::AwaitCommandResponse& c) {
    // Execute sends to the waiting front ends before it returns, so the backend's callback lasts
    // as long as the slowest of these sends. With no front end waiting it does nothing and reports
    // nothing back.
    commandProxy().Execute(c);
  }));
}

grpc::Status Adapter::HandleIsBlackListedBackupPath(grpc::ServerContext*, const api::IsBlackListedBackupPathRequest* request,
                                                    api::IsBlackListedBackupPathResponse* response) {
  return Call("IsBlackListedBackupPath", backends().fileBrowser, &FileBrowserApi::IsBlackListedBackupPath, request,
              response);
}

}  // namespace qorsa::apiserver

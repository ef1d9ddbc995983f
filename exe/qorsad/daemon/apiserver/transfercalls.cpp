// The transfer calls: each goes to the transfer face of the backends.
#include "exe/qorsad/daemon/apiserver/adapter.h"

namespace qorsa::apiserver {

namespace {

using localapi::Sender;
using localapi::TransferApi;

// Shared path of the streaming transfer calls. Request and Message are deduced from the operation
// as well as from the request and writer, so pairing an operation with the wrong message type does
// not compile. The handler's thread stays in here until the operation returns, and the status is
// then derived from its error and the state of the call's context.
template <class Request, class Message>
grpc::Status Stream(Adapter& a, std::string_view method, grpc::ServerContext* context, TransferApi* area,
                    Error (TransferApi::*op)(const concurrent::Context&, const Request&, const Sender<Message>&),
                    const Request* request, grpc::ServerWriter<Message>* writer) {
  // Must precede the member call below, which would otherwise go through a null pointer. The short
  // method name is used here, without the service prefix.
  if (area == nullptr) return NotImplemented(method);
  // Built once per call and not once per message: "PrepareDownload" gives
  // "/api.Qorsa/PrepareDownload". The sender refers to this string, so it has to outlive the
  // operation.
  const std::string fullName = "/api.Qorsa/" + std::string(method);
  // Declared before the operation runs, so that the context stays alive for it and for the checks
  // afterwards.
  CallWatch::Scope call = a.calls().Open(context);
  // Each message the operation produces goes straight to the client. When a send fails the
  // operation receives an error from its sender, and it is up to the operation to stop and return.
  Error err = (area->*op)(call.ctx(), *request, [&](const Message& m) -> Error {
    return a.Send(fullName, writer, m) ? Error() : errors::New("sending to the client failed");
  });
  // All three conditions are needed. An operation that fails on a full disk just as the client
  // cancels has an error and an ended context, but the error is not the context's, so it is still
  // reported as a real failure. The middle test also keeps errors::Is from being asked about an
  // empty error.
  if (err && call.ctx().Err() && errors::Is(err, call.ctx().Err())) {
    return grpc::Status(grpc::StatusCode::CANCELLED, "call ended: cancelled by the client or the server stops");
  }
  // An operation that returns no error counts as a success even if the context has ended in the
  // meantime.
  return err ? Answer(err) : grpc::Status::OK;
}

}  // namespace

// The streaming handlers differ only in the name and the operation they give to Stream, so a
// change to cancelling or error handling there reaches them all.
grpc::Status Adapter::HandlePrepareDownload(grpc::ServerContext* context, const api::PrepareDownloadRequest* request,
                                grpc::ServerWriter<api::PrepareDownloadResponse>* writer) {
  return Stream(*this, "PrepareDownload", context, backends().transfers, &TransferApi::PrepareDownload, request, writer);
}

// The file is delivered as a sequence of messages, so a failure midway leaves the client with
// those already sent. Only the final status tells it that the sequence is incomplete.
grpc::Status Adapter::HandleDownloadFileStream(grpc::ServerContext* context, const api::DownloadFileStreamRequest* request,
                                grpc::ServerWriter<api::DownloadFileStreamResponse>* writer) {
  return Stream(*this, "DownloadFileStream", context, backends().transfers, &TransferApi::DownloadFileStream, request, writer);
}

// A retry is a new call with its own scope and context. Nothing from the earlier attempt is kept
// in this layer, so what to resume must come from the request or the backend.
grpc::Status Adapter::HandleDownloadRetry(grpc::ServerContext* context, const api::DownloadRetryRequest* request,
                                grpc::ServerWriter<api::DownloadRetryResponse>* writer) {
  return Stream(*this, "DownloadRetry", context, backends().transfers, &TransferApi::DownloadRetry, request, writer);
}

// The upload side uses the same Stream path, so cancelling a preparation here ends with the same
// CANCELLED status as for a download.
grpc::Status Adapter::HandlePrepareUpload(grpc::ServerContext* context, const api::PrepareUploadRequest* request,
                                grpc::ServerWriter<api::PrepareUploadResponse>* writer) {
  return Stream(*this, "PrepareUpload", context, backends().transfers, &TransferApi::PrepareUpload, request, writer);
}

grpc::Status Adapter::HandleUploadRetry(grpc::ServerContext* context, const api::UploadRetryRequest* request,
                                grpc::ServerWriter<api::UploadRetryResponse>* writer) {
  return Stream(*this, "UploadRetry", context, backends().transfers, &TransferApi::UploadRetry, request, writer);
}

// The request type is UploadFolderRequest, without the "ToArchive" of the method. The file variant
// below is named in the same way.
grpc::Status Adapter::HandleUploadFolderToArchive(grpc::ServerContext* context, const api::UploadFolderRequest* request,
                                grpc::ServerWriter<api::UploadFolderResponse>* writer) {
  return Stream(*this, "UploadFolderToArchive", context, backends().transfers, &TransferApi::UploadFolderToArchive, request, writer);
}

grpc::Status Adapter::HandleUploadFileToArchive(grpc::ServerContext* context, const api::UploadFileRequest* request,
                                grpc::ServerWriter<api::UploadFileResponse>* writer) {
  return Stream(*this, "UploadFileToArchive", context, backends().transfers, &TransferApi::UploadFileToArchive, request, writer);
}

// This stream has no end of its own in this layer: it lasts until the operation returns, and an
// end through the client's leaving is reported as CANCELLED.
grpc::Status Adapter::HandleStreamTransfersState(grpc::ServerContext* context, const api::StreamTransfersStateRequest* request,
                                grpc::ServerWriter<api::StreamTransfersStateResponse>* writer) {
  return Stream(*this, "StreamTransfersState", context, backends().transfers, &TransferApi::StreamTransfersState, request, writer);
}

// From here on the calls give one reply and pass no context to the backend. Begin, wait and abort
// are three independent requests, so the backend has to link them by what the requests carry.
grpc::Status Adapter::HandleBeginDownload(grpc::ServerContext*, const api::BeginDownloadRequest* request,
                                api::BeginDownloadResponse* response) {
  return Call("BeginDownload", backends().transfers, &TransferApi::BeginDownload, request, response);
}

// The handler returns only when the backend has answered, so a long wait holds this call open. No
// context is passed, so the client's leaving does not reach the operation through this route.
grpc::Status Adapter::HandleWaitForDownload(grpc::ServerContext*, const api::WaitForDownloadRequest* request,
                                api::WaitForDownloadResponse* response) {
  return Call("WaitForDownload", backends().transfers, &TransferApi::WaitForDownload, request, response);
}

// It arrives as a separate call and may run while a wait is still open on another thread, so the
// backend must cope with both at once.
grpc::Status Adapter::HandleAbortDownload(grpc::ServerContext*, const api::AbortDownloadRequest* request,
                                api::AbortDownloadResponse* response) {
  return Call("AbortDownload", backends().transfers, &TransferApi::AbortDownload, request, response);
}

grpc::Status Adapter::HandleClearDownloadHistory(grpc::ServerContext*, const api::ClearDownloadHistoryRequest* request,
                                api::ClearDownloadHistoryResponse* response) {
  return Call("ClearDownloadHistory", backends().transfers, &TransferApi::ClearDownloadHistory, request, response);
}

grpc::Status Adapter::HandleListDownloads(grpc::ServerContext*, const api::ListDownloadsRequest* request,
                                api::ListDownloadsResponse* response) {
  return Call("ListDownloads", backends().transfers, &TransferApi::ListDownloads, request, response);
}

// Errors of earlier downloads are the content of a successful reply here. A failing status means
// that the list itself could not be obtained.
grpc::Status Adapter::HandleListDownloadErrors(grpc::ServerContext*, const api::ListDownloadErrorsRequest* request,
                                api::ListDownloadErrorsResponse* response) {
  return Call("ListDownloadErrors", backends().transfers, &TransferApi::ListDownloadErrors, request, response);
}

grpc::Status Adapter::HandleDownloadIDCompletion(grpc::ServerContext*, const api::DownloadIDCompletionRequest* request,
                                api::DownloadIDCompletionResponse* response) {
  return Call("DownloadIDCompletion", backends().transfers, &TransferApi::DownloadIDCompletion, request, response);
}

// The upload calls mirror the download ones with types of their own, so a rule added for one
// direction has to be added to the other by hand.
grpc::Status Adapter::HandleBeginUpload(grpc::ServerContext*, const api::BeginUploadRequest* request,
                                api::BeginUploadResponse* response) {
  return Call("BeginUpload", backends().transfers, &TransferApi::BeginUpload, request, response);
}

// As with the download wait, this call stays open until the backend answers.
grpc::Status Adapter::HandleWaitForUpload(grpc::ServerContext*, const api::WaitForUploadRequest* request,
                                api::WaitForUploadResponse* response) {
  return Call("WaitForUpload", backends().transfers, &TransferApi::WaitForUpload, request, response);
}

grpc::Status Adapter::HandleAbortUpload(grpc::ServerContext*, const api::AbortUploadRequest* request,
                                api::AbortUploadResponse* response) {
  return Call("AbortUpload", backends().transfers, &TransferApi::AbortUpload, request, response);
}

grpc::Status Adapter::HandleClearUploadHistory(grpc::ServerContext*, const api::ClearUploadHistoryRequest* request,
                                api::ClearUploadHistoryResponse* response) {
  return Call("ClearUploadHistory", backends().transfers, &TransferApi::ClearUploadHistory, request, response);
}

grpc::Status Adapter::HandleListUploads(grpc::ServerContext*, const api::ListUploadsRequest* request,
                                api::ListUploadsResponse* response) {
  return Call("ListUploads", backends().transfers, &TransferApi::ListUploads, request, response);
}

grpc::Status Adapter::HandleListUploadErrors(grpc::ServerContext*, const api::ListUploadErrorsRequest* request,
                                api::ListUploadErrorsResponse* response) {
  return Call("ListUploadErrors", backends().transfers, &TransferApi::ListUploadErrors, request, response);
}

// The prefix and the candidates, like any limit on them, are left to the backend, as the request
// is forwarded unread.
grpc::Status Adapter::HandleUploadIDCompletion(grpc::ServerContext*, const api::UploadIDCompletionRequest* request,
                                api::UploadIDCompletionResponse* response) {
  return Call("UploadIDCompletion", backends().transfers, &TransferApi::UploadIDCompletion, request, response);
}

}  // namespace qorsa::apiserver

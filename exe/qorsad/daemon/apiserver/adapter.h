// The adapter class behind NewAPIServer, for the files that add its calls. Including it pulls in
// the generated service code; include apiserver.h elsewhere.
#pragma once

#include "exe/qorsad/daemon/apiserver/apiserver.h"
#include "exe/qorsad/daemon/apiserver/callwatch.h"
#include "exe/qorsad/daemon/apiserver/commandproxy.h"
#include "pkg/concurrent/go.h"
#include "pkg/proto/servicebase/photos_base.h"
#include "pkg/proto/servicebase/qorsad_base.h"

namespace qorsa::apiserver {

// Answers a failed call with err. Inside a call the hook takes err from Answer and sends it through
// the error map, so handlers return Answer(err) rather than a status of their own.
grpc::Status Answer(const Error& err);

// The answer of a call whose face of the backends this daemon does not have.
inline grpc::Status NotImplemented(std::string_view method) {
  // The view is copied into a string first because the + chain needs one. For "Stat" the client
  // reads "method Stat not implemented".
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method " + std::string(method) + " not implemented");
}

// A face's error as the call's answer: one that the face does not implement answers as a face
// this daemon does not have; every other goes through Answer.
inline grpc::Status Reply(std::string_view method, const Error& err) {
  // The order matters: no error is success, then the not-implemented error is picked out before
  // Answer could map it like an ordinary failure.
  if (!err) return grpc::Status::OK;
  if (errors::Is(err, errors::ErrNotImplemented())) return NotImplemented(method);
  return Answer(err);
}

// The answer of a streaming call: a call its client cancelled (or the server's stop) ends as
// cancelled, whatever error the face gave for it.
inline grpc::Status StreamEnded(const Error& err, const concurrent::Context& ctx) {
  // Both conditions are needed. A face that fails for its own reason after the client has gone
  // still has that reason answered, and a face that returns no error is OK even though the context
  // has ended.
  if (err && ctx.Err() && errors::Is(err, ctx.Err())) {
    return grpc::Status(grpc::StatusCode::CANCELLED, "call ended: cancelled by the client or the server stops");
  }
  return err ? Answer(err) : grpc::Status::OK;
}

// A unary call handed to its face of the backends.
template <class Area, class Request, class Response>
grpc::Status Call(std::string_view method, Area* area, Result<Response> (Area::*op)(const Request&),
                  const Request* request, Response* response) {
  // Tested before the member pointer is applied, since calling through a null area is undefined. A
  // handler can therefore pass a face pointer on without checking it.
  if (area == nullptr) return NotImplemented(method);
  Result<Response> r = (area->*op)(*request);
  // On failure the response is left untouched. On success the result is moved into it, which
  // avoids copying a large message.
  if (!r) return Reply(method, r.error());
  *response = std::move(*r);
  return grpc::Status::OK;
}

// A unary call whose face waits on its source: it gets the call's context, which ends once the
// client gives up or the server stops.
template <class Area, class Request, class Response>
grpc::Status CallWatched(std::string_view method, CallWatch& calls, grpc::ServerContext* context, Area* area,
                         Result<Response> (Area::*op)(const concurrent::Context&, const Request&), const Request* request,
                         Response* response) {
  // An absent face is answered before a scope is opened, so nothing is registered for a call that
  // does no work.
  if (area == nullptr) return NotImplemented(method);
  // Keep this local until the operation has returned: the context given to the face comes from the
  // scope and is meant to be used only while the scope lives.
  CallWatch::Scope call = calls.Open(context);
  Result<Response> r = (area->*op)(call.ctx(), *request);
  if (!r) return Reply(method, r.error());
  *response = std::move(*r);
  return grpc::Status::OK;
}

class Adapter : public APIServer,
                public servicebase::UnimplementedQorsaServer,
                public servicebase::UnimplementedPhotosServer {
 public:
  // Explicit, so an Options value is not turned into a server by an implicit conversion.
  explicit Adapter(Options options);

  // Plain pointers, which carry no ownership: a gRPC server does not take over the services
  // registered with it, so the objects behind them must stay alive until that server is gone.
  std::vector<grpc::Service*> Services() override;
  // Reaches further than its name: calls opened by CallWatched and CallWithContext sit in the same
  // watch as the streams. Calls made through plain Call are not in it and run to their end.
  void StopStreams() override { calls_.StopAll(); }
  // Refers to a member, so the reference is good only as long as the adapter.
  CommandProxy& commandProxy() { return commandProxy_; }

 protected:
  // Receives the handler as body, with its request and response already bound, so work common to
  // the calls can run before and after it in one place. The status returned here, not the one from
  // body, is what the override hands back to the generated layer.
  grpc::Status Intercept(const servicebase::Call& call, const std::function<grpc::Status()>& body) override;

  // The shape of a unary handler: fill the response and return OK. With another status gRPC sends
  // the status and not the response, so a partly filled response is of no use to the client.
  grpc::Status HandlePing(grpc::ServerContext* context, const api::PingRequest* request,
                          api::PingResponse* response) override;
  // The client has to get its answer before the process ends, so the ending is not part of the
  // handler but runs as a task in tasks_.
  grpc::Status HandleShutdown(grpc::ServerContext* context, const api::ShutdownRequest* request,
                              api::ShutdownResponse* response) override;
  // The shape of a server-streaming handler: messages go out through the writer while the handler
  // runs, and the returned status closes the stream. The writer belongs to gRPC and is valid only
  // until the handler returns, so it must not be kept for later.
  grpc::Status HandleTailf(grpc::ServerContext* context, const api::TailfRequest* request,
                           grpc::ServerWriter<api::TailfResponse>* writer) override;
  grpc::Status HandleSetDebugSettings(grpc::ServerContext* context, const api::DebugSettingsRequest* request,
                                      api::DebugSettingsResponse* response) override;
  // Takes the same request and response types as HandleSetDebugSettings; the called method alone
  // tells reading from writing, so the compiler does not notice if the two are swapped.
  grpc::Status HandleGetDebugSettings(grpc::ServerContext* context, const api::DebugSettingsRequest* request,
                                      api::DebugSettingsResponse* response) override;
  grpc::Status HandleHello(grpc::ServerContext* context, const api::HelloRequest* request,
                           api::HelloResponse* response) override;
  grpc::Status HandleGetConfig(grpc::ServerContext* context, const api::GetConfigRequest* request,
                               api::GetConfigResponse* response) override;
  grpc::Status HandleSetConfig(grpc::ServerContext* context, const api::SetConfigRequest* request,
                               api::SetConfigResponse* response) override;
  // A server stream, so one call can deliver a series of commands. It occupies its server thread
  // for as long as it stays open.
  grpc::Status HandleAwaitCommands(grpc::ServerContext* context, const api::AwaitCommandRequest* request,
                                   grpc::ServerWriter<api::AwaitCommandResponse>* writer) override;

  // Calls of the daemon's areas (backendcalls.cpp): login and authentication.
  grpc::Status HandleTokenLogin(grpc::ServerContext*, const api::TokenLoginRequest*, api::TokenLoginResponse*) override;
  // The declarations from here on leave the parameters unnamed. Their order is fixed by the
  // generated base: context, request, then the response or the writer.
  grpc::Status HandleLogout(grpc::ServerContext*, const api::LogoutRequest*, api::LogoutResponse*) override;
  grpc::Status HandleStartLogin(grpc::ServerContext*, const api::StartLoginRequest*, api::StartLoginResponse*) override;
  grpc::Status HandleCreateOpenIDURL(grpc::ServerContext*, const api::OpenIDSetupRequest*, api::OpenIDSetupResponse*) override;
  grpc::Status HandleProcessOpenIDCode(grpc::ServerContext*, const api::OpenIDCodeRequest*, api::OpenIDCodeResponse*) override;
  // Unary, so the client hears nothing until the call returns; progress cannot be reported on the
  // way as it could in a stream.
  grpc::Status HandleWaitForLoginAttempt(grpc::ServerContext*, const api::WaitForLoginAttemptRequest*, api::WaitForLoginAttemptResponse*) override;
  grpc::Status HandleParseLoginObject(grpc::ServerContext*, const api::LoginObjectParseRequest*, api::LoginObjectParseResponse*) override;
  grpc::Status HandleGetAuthInfo(grpc::ServerContext*, const api::GetAuthInfoRequest*, api::GetAuthInfoResponse*) override;
  grpc::Status HandleGetAuthToken(grpc::ServerContext*, const api::GetAuthTokenRequest*, api::GetAuthTokenResponse*) override;
  grpc::Status HandleGetAccessToken(grpc::ServerContext*, const api::GetAccessTokenRequest*, api::GetAccessTokenResponse*) override;

  // Calls of the daemon's areas: status and pause.
  grpc::Status HandleStatus(grpc::ServerContext*, const api::StatusRequest*, api::StatusResponse*) override;
  // Status, user, sync and daemon state are separate calls with their own message types, so a
  // client can ask for one part without paying for the others.
  grpc::Status HandleUserStatus(grpc::ServerContext*, const api::UserStatusRequest*, api::UserStatusResponse*) override;
  grpc::Status HandleBackupStatus(grpc::ServerContext*, const api::BackupStatusRequest*, api::BackupStatusResponse*) override;
  grpc::Status HandleSyncStatus(grpc::ServerContext*, const api::SyncStatusRequest*, api::SyncStatusResponse*) override;
  grpc::Status HandleDaemonStatus(grpc::ServerContext*, const api::DaemonStatusRequest*, api::DaemonStatusResponse*) override;
  // Takes no path in its name or type, unlike the pair for a single backup below; keep the two
  // pairs apart when wiring them to the backends.
  grpc::Status HandlePauseAll(grpc::ServerContext*, const api::PauseAllRequest*, api::PauseAllResponse*) override;
  grpc::Status HandleResumeAll(grpc::ServerContext*, const api::ResumeAllRequest*, api::ResumeAllResponse*) override;
  grpc::Status HandlePauseBackup(grpc::ServerContext*, const api::PauseBackupRequest*, api::PauseBackupResponse*) override;
  grpc::Status HandleResumeBackup(grpc::ServerContext*, const api::ResumeBackupRequest*, api::ResumeBackupResponse*) override;

  // Calls of the daemon's areas: backups.
  grpc::Status HandleAddBackup(grpc::ServerContext*, const api::AddBackupRequest*, api::AddBackupResponse*) override;
  grpc::Status HandleRemoveBackup(grpc::ServerContext*, const api::RemoveBackupRequest*, api::RemoveBackupResponse*) override;
  grpc::Status HandleScan(grpc::ServerContext*, const api::ScanRequest*, api::ScanResponse*) override;
  grpc::Status HandleRepair(grpc::ServerContext*, const api::RepairRequest*, api::RepairResponse*) override;
  grpc::Status HandleRelocateBackup(grpc::ServerContext*, const api::RelocateBackupRequest*, api::RelocateBackupResponse*) override;
  grpc::Status HandleBackupHistory(grpc::ServerContext*, const api::BackupHistoryRequest*, api::BackupHistoryResponse*) override;
  grpc::Status HandleListRoots(grpc::ServerContext*, const api::ListRootsRequest*, api::ListRootsResponse*) override;
  // The one stream among the backup calls: entries can be sent one after the other, so a long list
  // does not have to fit into a single message.
  grpc::Status HandleStreamBackupErrors(grpc::ServerContext*, const api::BackupErrorsRequest*, grpc::ServerWriter<api::BackupErrorsResponse>*) override;
  grpc::Status HandleAddIgnorePattern(grpc::ServerContext*, const api::AddIgnorePatternRequest*, api::AddIgnorePatternResponse*) override;
  grpc::Status HandleRemoveIgnorePattern(grpc::ServerContext*, const api::RemoveIgnorePatternRequest*, api::RemoveIgnorePatternResponse*) override;
  grpc::Status HandleListIgnorePattern(grpc::ServerContext*, const api::ListIgnorePatternRequest*, api::ListIgnorePatternResponse*) override;

  // Calls of the daemon's areas: devices and web hooks.
  grpc::Status HandleGetRemoteDeviceNames(grpc::ServerContext*, const api::GetRemoteDeviceNamesRequest*, api::GetRemoteDeviceNamesResponse*) override;
  grpc::Status HandleCreateDevice(grpc::ServerContext*, const api::CreateDeviceRequest*, api::CreateDeviceResponse*) override;
  grpc::Status HandleLinkDevice(grpc::ServerContext*, const api::LinkDeviceRequest*, api::LinkDeviceResponse*) override;
  grpc::Status HandleResetLocalDevice(grpc::ServerContext*, const api::ResetLocalDeviceRequest*, api::ResetLocalDeviceResponse*) override;
  grpc::Status HandleRestoreLocalDevice(grpc::ServerContext*, const api::RestoreLocalDeviceRequest*, api::RestoreLocalDeviceResponse*) override;
  grpc::Status HandleWebhookAdd(grpc::ServerContext*, const api::WebhookAddRequest*, api::WebhookAddResponse*) override;
  grpc::Status HandleWebhookRemove(grpc::ServerContext*, const api::WebhookRemoveRequest*, api::WebhookRemoveResponse*) override;
  grpc::Status HandleWebhookList(grpc::ServerContext*, const api::WebhookListRequest*, api::WebhookListResponse*) override;

  // Calls of the daemon's areas: logs, feedback, settings import, cloud tests.
  grpc::Status HandleUploadLogs(grpc::ServerContext*, const api::UploadLogsRequest*, api::UploadLogsResponse*) override;
  grpc::Status HandleExportLogs(grpc::ServerContext*, const api::ExportLogsRequest*, api::ExportLogsResponse*) override;
  grpc::Status HandleSendFeedback(grpc::ServerContext*, const api::SendFeedbackRequest*, api::SendFeedbackResponse*) override;
  grpc::Status HandleStartAutoInstallerImport(grpc::ServerContext*, const api::StartAutoInstallerImportRequest*, api::StartAutoInstallerImportResponse*) override;
  // Streams its messages, while the finishing call below is unary. They are separate calls, so
  // nothing held in the first handler's locals is available to the second.
  grpc::Status HandleStartSettingsImport(grpc::ServerContext*, const api::StartSettingsImportRequest*, grpc::ServerWriter<api::StartSettingsImportResponse>*) override;
  grpc::Status HandleFinishSettingsImport(grpc::ServerContext*, const api::FinishSettingsImportRequest*, api::FinishSettingsImportResponse*) override;
  grpc::Status HandleTestProxy(grpc::ServerContext*, const api::TestProxyRequest*, api::TestProxyResponse*) override;
  grpc::Status HandleCheckFeature(grpc::ServerContext*, const api::CheckFeatureRequest*, api::CheckFeatureResponse*) override;
  grpc::Status HandleSystemStatusUpdate(grpc::ServerContext*, const api::SystemStatusUpdateRequest*, api::SystemStatusUpdateResponse*) override;

  // Calls of the daemon's areas: state streams.
  grpc::Status HandleStreamAppState(grpc::ServerContext*, const api::StreamAppStateRequest*, grpc::ServerWriter<api::StreamAppStateResponse>*) override;
  grpc::Status HandleStreamBackupState(grpc::ServerContext*, const api::StreamBackupStateRequest*, grpc::ServerWriter<api::StreamBackupStateResponse>*) override;
  grpc::Status HandleStreamSyncState(grpc::ServerContext*, const api::StreamSyncStateRequest*, grpc::ServerWriter<api::StreamSyncStateResponse>*) override;
  // Despite the "Get" in its name this is a stream: the client keeps it open and receives further
  // messages on it, instead of asking again.
  grpc::Status HandleGetUserNotifications(grpc::ServerContext*, const api::GetUserNotificationsRequest*, grpc::ServerWriter<api::GetUserNotificationsResponse>*) override;

  // Calls of the daemon's areas: photo library.
  grpc::Status HandleGetYears(grpc::ServerContext*, const photos::ListYearSegmentsRequest*, photos::ListYearSegmentsResponse*) override;
  // The handlers of this group take messages of the photos namespace and override the photo
  // service's base, not the one that serves the api messages.
  grpc::Status HandleGetMonthsForYear(grpc::ServerContext*, const photos::ListMonthSegmentsRequest*, photos::ListMonthSegmentsResponse*) override;
  grpc::Status HandleListCollections(grpc::ServerContext*, const photos::ListCollectionsRequest*, photos::ListCollectionsResponse*) override;
  grpc::Status HandleListCollectionPhotos(grpc::ServerContext*, const photos::ListCollectionPhotosRequest*, photos::ListCollectionPhotosResponse*) override;
  grpc::Status HandleGetThumb(grpc::ServerContext*, const photos::GetThumbRequest*, photos::GetThumbResponse*) override;
  grpc::Status HandleGetPhoto(grpc::ServerContext*, const photos::GetPhotoRequest*, photos::GetPhotoResponse*) override;

  // Calls of the daemon's areas: remote listings and the local stat (remotecalls.cpp).
  grpc::Status HandleListRemote(grpc::ServerContext*, const api::ListRemoteRequest*, api::ListRemoteResponse*) override;
  // The paged form of HandleListRemote. Each page is a call of its own, so the position has to
  // travel in the messages; the handler keeps no locals between pages. The streaming form below
  // keeps one call open instead.
  grpc::Status HandleListRemotePaged(grpc::ServerContext*, const api::ListRemotePagedRequest*, api::ListRemotePagedResponse*) override;
  grpc::Status HandleStreamRemote(grpc::ServerContext*, const api::StreamRemoteRequest*, grpc::ServerWriter<api::StreamRemoteResponse>*) override;
  grpc::Status HandleListRemoteDevices(grpc::ServerContext*, const api::ListRemoteDevicesRequest*, api::ListRemoteDevicesResponse*) override;
  grpc::Status HandleGetRemoteContentRef(grpc::ServerContext*, const api::GetRemoteContentRefRequest*, api::GetRemoteContentRefResponse*) override;
  grpc::Status HandleListRevisions(grpc::ServerContext*, const api::ListRevisionsRequest*, api::ListRevisionsResponse*) override;
  grpc::Status HandleStat(grpc::ServerContext*, const api::StatRequest*, api::StatResponse*) override;

  // Calls of the daemon's areas: user-started transfers (transfercalls.cpp).
  grpc::Status HandlePrepareDownload(grpc::ServerContext*, const api::PrepareDownloadRequest*, grpc::ServerWriter<api::PrepareDownloadResponse>*) override;
  // The transfer handlers down to the state stream are server streams, bound to the connection of
  // the client that opened them. The ones after it are unary.
  grpc::Status HandleDownloadFileStream(grpc::ServerContext*, const api::DownloadFileStreamRequest*, grpc::ServerWriter<api::DownloadFileStreamResponse>*) override;
  grpc::Status HandleDownloadRetry(grpc::ServerContext*, const api::DownloadRetryRequest*, grpc::ServerWriter<api::DownloadRetryResponse>*) override;
  grpc::Status HandlePrepareUpload(grpc::ServerContext*, const api::PrepareUploadRequest*, grpc::ServerWriter<api::PrepareUploadResponse>*) override;
  grpc::Status HandleUploadRetry(grpc::ServerContext*, const api::UploadRetryRequest*, grpc::ServerWriter<api::UploadRetryResponse>*) override;
  grpc::Status HandleUploadFolderToArchive(grpc::ServerContext*, const api::UploadFolderRequest*, grpc::ServerWriter<api::UploadFolderResponse>*) override;
  grpc::Status HandleUploadFileToArchive(grpc::ServerContext*, const api::UploadFileRequest*, grpc::ServerWriter<api::UploadFileResponse>*) override;
  grpc::Status HandleStreamTransfersState(grpc::ServerContext*, const api::StreamTransfersStateRequest*, grpc::ServerWriter<api::StreamTransfersStateResponse>*) override;
  // Begin, wait and abort are separate unary calls, so a transfer can outlast the call that began
  // it, and waiting or aborting may come from another connection. The upload calls below follow
  // the same split.
  grpc::Status HandleBeginDownload(grpc::ServerContext*, const api::BeginDownloadRequest*, api::BeginDownloadResponse*) override;
  // The answer comes once, at the end of the call. A handler that blocks here should go through
  // CallWatched or CallWithContext, so that a client giving up or a server stop can end the wait.
  grpc::Status HandleWaitForDownload(grpc::ServerContext*, const api::WaitForDownloadRequest*, api::WaitForDownloadResponse*) override;
  grpc::Status HandleAbortDownload(grpc::ServerContext*, const api::AbortDownloadRequest*, api::AbortDownloadResponse*) override;
  grpc::Status HandleClearDownloadHistory(grpc::ServerContext*, const api::ClearDownloadHistoryRequest*, api::ClearDownloadHistoryResponse*) override;
  grpc::Status HandleListDownloads(grpc::ServerContext*, const api::ListDownloadsRequest*, api::ListDownloadsResponse*) override;
  grpc::Status HandleListDownloadErrors(grpc::ServerContext*, const api::ListDownloadErrorsRequest*, api::ListDownloadErrorsResponse*) override;
  grpc::Status HandleDownloadIDCompletion(grpc::ServerContext*, const api::DownloadIDCompletionRequest*, api::DownloadIDCompletionResponse*) override;
  // Mirrors the download group call by call; a change in how one side treats its messages usually
  // needs its counterpart on the other side.
  grpc::Status HandleBeginUpload(grpc::ServerContext*, const api::BeginUploadRequest*, api::BeginUploadResponse*) override;
  grpc::Status HandleWaitForUpload(grpc::ServerContext*, const api::WaitForUploadRequest*, api::WaitForUploadResponse*) override;
  grpc::Status HandleAbortUpload(grpc::ServerContext*, const api::AbortUploadRequest*, api::AbortUploadResponse*) override;
  grpc::Status HandleClearUploadHistory(grpc::ServerContext*, const api::ClearUploadHistoryRequest*, api::ClearUploadHistoryResponse*) override;
  grpc::Status HandleListUploads(grpc::ServerContext*, const api::ListUploadsRequest*, api::ListUploadsResponse*) override;
  grpc::Status HandleListUploadErrors(grpc::ServerContext*, const api::ListUploadErrorsRequest*, api::ListUploadErrorsResponse*) override;
  grpc::Status HandleUploadIDCompletion(grpc::ServerContext*, const api::UploadIDCompletionRequest*, api::UploadIDCompletionResponse*) override;

  // Calls of the daemon's areas: shell completion and thumbnails (completioncalls.cpp).
  grpc::Status HandleRemotePathCompletion(grpc::ServerContext*, const api::RemotePathCompletionRequest*, api::RemotePathCompletionResponse*) override;
  grpc::Status HandleTrashPathCompletion(grpc::ServerContext*, const api::TrashPathCompletionRequest*, api::TrashPathCompletionResponse*) override;
  grpc::Status HandleBackupCompletion(grpc::ServerContext*, const api::BackupCompletionRequest*, api::BackupCompletionResponse*) override;
  // Not to be confused with HandleGetThumb: this one belongs to the api service and has message
  // types of its own.
  grpc::Status HandleGetPhotoThumbnail(grpc::ServerContext*, const api::GetPhotoThumbRequest*, api::GetPhotoThumbResponse*) override;

  // Support and test calls (debugcalls.cpp).
  grpc::Status HandleDeletePath(grpc::ServerContext*, const api::DeletePathRequest*, api::DeletePathResponse*) override;
  grpc::Status HandleMovePath(grpc::ServerContext*, const api::MovePathRequest*, api::MovePathResponse*) override;
  grpc::Status HandleCopyPath(grpc::ServerContext*, const api::CopyPathRequest*, api::CopyPathResponse*) override;
  grpc::Status HandleWorkWatcherDebugDump(grpc::ServerContext*, const api::WorkWatcherDebugDumpRequest*, api::WorkWatcherDebugDumpResponse*) override;
  grpc::Status HandleDebug(grpc::ServerContext*, const api::DebugRequest*, api::DebugResponse*) override;
  // Its messages are called NetworkDebug, without the "Start" of the method, so a search for the
  // method's name does not find them.
  grpc::Status HandleStartNetworkDebug(grpc::ServerContext*, const api::NetworkDebugRequest*, api::NetworkDebugResponse*) override;
  grpc::Status HandleMemoryDump(grpc::ServerContext*, const api::MemoryDumpRequest*, api::MemoryDumpResponse*) override;

  // Calls of the daemon's areas: public links (sharecalls.cpp).
  grpc::Status HandleSharePath(grpc::ServerContext*, const api::SharePathRequest*, api::SharePathResponse*) override;
  // Ends what HandleSharePath sets up; the two have separate message types, so an argument mix-up
  // between them is caught at compile time.
  grpc::Status HandleDisableSharePath(grpc::ServerContext*, const api::DisableSharePathRequest*, api::DisableSharePathResponse*) override;
  grpc::Status HandleListShared(grpc::ServerContext*, const api::ListSharedRequest*, api::ListSharedResponse*) override;
  grpc::Status HandleIsShared(grpc::ServerContext*, const api::IsSharedRequest*, api::IsSharedResponse*) override;
  grpc::Status HandleGetShareInfo(grpc::ServerContext*, const api::GetShareInfoRequest*, api::GetShareInfoResponse*) override;

  // Calls of the daemon's areas: the observe streams (observecalls.cpp).
  grpc::Status HandleObserve(grpc::ServerContext*, const api::ObserveRequest*, grpc::ServerWriter<api::ObserveResponse>*) override;
  // The only handler here that both reads and writes: the client can send further requests while
  // answers flow. It gets the abstract reader-writer interface and not a ServerWriter, so Send and
  // StreamCall, which take a ServerWriter, do not fit it.
  grpc::Status HandleObserveRemotePathEvents(grpc::ServerContext*, grpc::ServerReaderWriterInterface<api::ObserveRemotePathEventsResponse, api::ObserveRemotePathEventsRequest>*) override;

  // Calls of the daemon's areas: trash, dump and recent files (trashcalls.cpp).
  grpc::Status HandlePurgeTrash(grpc::ServerContext*, const api::PurgeTrashRequest*, grpc::ServerWriter<api::PurgeTrashResponse>*) override;
  grpc::Status HandleRestoreTrash(grpc::ServerContext*, const api::RestoreTrashRequest*, api::RestoreTrashResponse*) override;
  // Streams, like the purge and the tree count in this group, so output can leave piece by piece
  // and the client sees something before the work is complete.
  grpc::Status HandleDump(grpc::ServerContext*, const api::DumpRequest*, grpc::ServerWriter<api::DumpResponse>*) override;
  grpc::Status HandleRecentFiles(grpc::ServerContext*, const api::RecentFilesRequest*, api::RecentFilesResponse*) override;
  grpc::Status HandleCountTree(grpc::ServerContext*, const api::CountTreeRequest*, grpc::ServerWriter<api::CountTreeResponse>*) override;
  grpc::Status HandleGetDefaultBackupFolders(grpc::ServerContext*, const api::GetDefaultBackupFoldersRequest*, api::GetDefaultBackupFoldersResponse*) override;
  grpc::Status HandleGetFreeSpaceForPath(grpc::ServerContext*, const api::GetFreeSpaceForPathRequest*, api::GetFreeSpaceForPathResponse*) override;

  // The file manager extension's calls (browsercalls.cpp).
  grpc::Status HandleStartObservingPath(grpc::ServerContext*, const api::StartObservingPathRequest*, grpc::ServerWriter<api::ObservePathResponse>*) override;
  // A separate unary call, although the observing itself is a stream. The two handlers may run at
  // the same time on different threads, so what links them has to live outside both and be
  // guarded.
  grpc::Status HandleStopObservingPath(grpc::ServerContext*, const api::StopObservingPathRequest*, api::StopObservingPathResponse*) override;
  // Asks once about a path and returns, in contrast to the observing stream, which stays open.
  grpc::Status HandleQueryPathStatus(grpc::ServerContext*, const api::QueryPathStatusRequest*, api::QueryPathStatusResponse*) override;
  grpc::Status HandleQueryContextMenu(grpc::ServerContext*, const api::QueryContextMenuRequest*, api::QueryContextMenuResponse*) override;
  grpc::Status HandleContextMenuCommand(grpc::ServerContext*, const api::ContextMenuCommandRequest*, api::ContextMenuCommandResponse*) override;
  grpc::Status HandleIsBlackListedBackupPath(grpc::ServerContext*, const api::IsBlackListedBackupPathRequest*, api::IsBlackListedBackupPathResponse*) override;

  // The sync calls (synccalls.cpp).
  grpc::Status HandleSyncSetup(grpc::ServerContext*, const api::SetupSyncRequest*, api::SetupSyncResponse*) override;
  grpc::Status HandleSyncStart(grpc::ServerContext*, const api::StartSyncRequest*, api::StartSyncResponse*) override;
  grpc::Status HandleSyncStop(grpc::ServerContext*, const api::StopSyncRequest*, api::StopSyncResponse*) override;
  grpc::Status HandleSyncReset(grpc::ServerContext*, const api::ResetSyncRequest*, api::ResetSyncResponse*) override;
  grpc::Status HandleSyncMove(grpc::ServerContext*, const api::MoveSyncRequest*, api::MoveSyncResponse*) override;
  grpc::Status HandleSyncLog(grpc::ServerContext*, const api::LogSyncRequest*, api::LogSyncResponse*) override;
  grpc::Status HandleSyncWatch(grpc::ServerContext*, const api::WatchSyncRequest*, grpc::ServerWriter<api::WatchSyncResponse>*) override;
  // Uses the UploadDumpTrees messages; the names of method and types differ here.
  grpc::Status HandleSyncDumpTrees(grpc::ServerContext*, const api::UploadDumpTreesRequest*, api::UploadDumpTreesResponse*) override;
  // A stream, unlike start and stop above, so the client can follow what it triggered on the same
  // call.
  grpc::Status HandleSyncTrigger(grpc::ServerContext*, const api::TriggerSyncRequest*, grpc::ServerWriter<api::TriggerSyncResponse>*) override;
  grpc::Status HandleSetSyncDebugUploadFlags(grpc::ServerContext*, const api::SetSyncDebugUploadFlagsRequest*, api::SetSyncDebugUploadFlagsResponse*) override;
  grpc::Status HandleSetSyncSelective(grpc::ServerContext*, const api::SetSyncSelectiveRequest*, api::SetSyncSelectiveResponse*) override;
  // The reading side of HandleSetSyncSelective. The two have message types of their own, in
  // contrast to the debug settings pair near the top.
  grpc::Status HandleGetSyncSelective(grpc::ServerContext*, const api::GetSyncSelectiveRequest*, api::GetSyncSelectiveResponse*) override;
  // Shares both message types with the stream below. Here the whole list has to fit into one
  // response; the stream can spread it over several messages of the same type.
  grpc::Status HandleSyncChangeList(grpc::ServerContext*, const api::SyncChangeListRequest*, api::SyncChangeListResponse*) override;
  grpc::Status HandleStreamSyncChangeList(grpc::ServerContext*, const api::SyncChangeListRequest*, grpc::ServerWriter<api::SyncChangeListResponse>*) override;
  grpc::Status HandleSyncSelectiveMetadata(grpc::ServerContext*, const api::SyncSelectiveMetadataRequest*, grpc::ServerWriter<api::SyncSelectiveMetadataResponse>*) override;
  grpc::Status HandleResolveSyncError(grpc::ServerContext*, const api::ResolveSyncErrorRequest*, api::ResolveSyncErrorResponse*) override;

 public:
  // Sends one message of a streaming call, logging the send while call logging is on.
  template <class Message>
  bool Send(std::string_view method, grpc::ServerWriter<Message>* writer, const Message& message);

  // This and the accessors after it exist for code outside the class, such as the templates at the
  // end. They hand out references to members, so do not keep them beyond the adapter.
  const Options& options() const { return options_; }
  const localapi::Backends& backends() const { return options_.backends; }
  // Dereferences the pointer without a check, so debug_ has to be set before the first use.
  debugstate::DebugState& debug() { return *debug_; }
  // Not const, because opening a scope changes the watch.
  CallWatch& calls() { return calls_; }

 private:
  // Yields a gRPC status and not an Error, so a refusal can be returned as the answer of the call
  // without passing through the error map.
  grpc::Status Authenticate(grpc::ServerContext* context) const;
  // Takes the exception as a pointer, so it can be handled after the catch block that caught it.
  // Callers may leave out a return after the call; in exchange the body must end the process or
  // throw, since returning from a noreturn function is undefined.
  [[noreturn]] void Crash(const servicebase::Call& call, std::exception_ptr failure);
  // Not a template, so the logging has one body for all message types and only the small wrapper
  // Send is instantiated for each of them.
  void LogSend(std::string_view method, std::chrono::nanoseconds took);

  Options options_;
  debugstate::DebugState* debug_;
  Process* process_;
  CommandProxy commandProxy_;
  // Shared by the running calls. A scope opened from it must be gone before the adapter is, which
  // holds as long as the server has finished its calls first.
  CallWatch calls_;
  // The last member and so the first to be destroyed: its destructor runs while the options, the
  // proxy and the call watch still exist. Keep it last if a task may touch them.
  concurrent::TaskGroup tasks_;  // the end of the process after Shutdown answered
};

template <class Message>
bool Adapter::Send(std::string_view method, grpc::ServerWriter<Message>* writer, const Message& message) {
  // The steady clock, so a change of the system time cannot yield a negative or inflated duration.
  auto start = std::chrono::steady_clock::now();
  // Write can block while the client is slow to read, and that wait is part of the measured time.
  // It returns false once the stream is broken; later writes will not succeed either, so the
  // caller should stop.
  bool ok = writer->Write(message);
  // Runs for failed sends as well, so the log receives the duration either way. The success itself
  // is not passed on to it.
  LogSend(method, std::chrono::steady_clock::now() - start);
  return ok;
}

// Made for the case where Write reports only false and gives no reason. The face receives it from
// its sender and can return it to end the stream.
inline Error ErrSendFailed() { return errors::New("sending to the client failed"); }

// A unary call whose face needs the call's deadline and cancellation.
template <class Area, class Request, class Response>
grpc::Status CallWithContext(Adapter& a, std::string_view method, grpc::ServerContext* context, Area* area,
                             Result<Response> (Area::*op)(const concurrent::Context&, const Request&),
                             const Request* request, Response* response) {
  // Reaches the same answer as the null test in Call, by way of Reply: the error is recognised
  // there and becomes UNIMPLEMENTED with the method's name.
  if (area == nullptr) return Reply(method, errors::ErrNotImplemented());
  // The scope comes from the adapter's own watch, so StopStreams covers this call. It stays a
  // local for the whole operation because the context passed to the face belongs to it.
  CallWatch::Scope call = a.calls().Open(context);
  Result<Response> r = (area->*op)(call.ctx(), *request);
  // A unary call makes no special case of cancellation: an error caused by the ended context goes
  // through Reply like the others, and the response stays unfilled.
  if (!r) return Reply(method, r.error());
  *response = std::move(*r);
  return grpc::Status::OK;
}

// A server-streaming call: the face sends through the writer until it returns.
template <class Area, class Request, class Message>
grpc::Status StreamCall(Adapter& a, std::string_view method, grpc::ServerContext* context, Area* area,
                        Error (Area::*op)(const concurrent::Context&, const Request&, const localapi::Sender<Message>&),
                        const Request* request, grpc::ServerWriter<Message>* writer) {
  if (area == nullptr) return Reply(method, errors::ErrNotImplemented());
  // The path form is used for logging the sends only: "Observe" becomes "/api.Qorsa/Observe",
  // whereas Reply gets the short name for its message.
  const std::string fullName = "/api.Qorsa/" + std::string(method);
  CallWatch::Scope call = a.calls().Open(context);
  // The sender captures the writer, the adapter and the name by reference. A face must not keep it
  // after returning, nor call it from two threads at once, since a gRPC writer allows one write at
  // a time.
  Error err = (area->*op)(call.ctx(), *request, [&](const Message& m) -> Error {
    // A broken stream becomes an error for the face, so a loop that checks its sender ends at the
    // first failed message and does not go on producing for a client that is gone.
    return a.Send(fullName, writer, m) ? Error{} : ErrSendFailed();
  });
  // The same test as in StreamEnded, but the fall-through differs: this function ends in Reply, so
  // a face that gives the not-implemented error is answered as UNIMPLEMENTED. A failed send alone
  // does not match here; only the context's own error does.
  if (err && call.ctx().Err() && errors::Is(err, call.ctx().Err())) {
    return grpc::Status(grpc::StatusCode::CANCELLED, "call ended: cancelled by the client or the server stops");
  }
  // With no error this is OK and closes the stream normally, including a stream on which nothing
  // was sent. Messages already written stay delivered even if the status is an error.
  return Reply(method, err);
}

}  // namespace qorsa::apiserver

/*
 * Runs a real gRPC server inside the current process, with answers that come from a Script of
 * functions. The constructor stores script and token, then starts the server on a free local port.
 * A request goes through Intercept, which records its name and checks the token, and then to a
 * Handle method, which runs the script's function or, if that is empty, gives the base class's
 * answer. Server threads read script and token without a lock, so both must stay unchanged once
 * the server runs; the call list has a mutex.
 */
#include "pkg/rpc/qorsad/fakedaemon/fakedaemon.h"

#include <grpcpp/grpcpp.h>

#include "assets/assets.h"
#include "pkg/proto/servicebase/qorsad_base.h"
#include "pkg/rpc/apitoken/apitoken.h"

namespace qorsa::fakedaemon {

// The server side of the fake. It overrides Handle methods of the base class, and the script
// members named after the calls decide the answers. gRPC may run several handlers at once, so a
// script function that keeps state has to guard it.
struct FakeDaemon::Service : public servicebase::UnimplementedQorsaServer {
  Script script;
  // Empty switches the token check off.
  std::string token;
  // Guards calls, which server threads append to while a test may be reading it through Calls.
  mutable std::mutex mu;
  std::vector<std::string> calls;

  // Wraps body, which stands for the rest of the call: returning without running it refuses the
  // call. The name is recorded before the token is looked at, so calls turned away with
  // UNAUTHENTICATED show up in Calls too.
  grpc::Status Intercept(const servicebase::Call& call,
                         const std::function<grpc::Status()>& body) override {
    {
      // The inner block releases the lock before body runs. A slow handler then holds up no other
      // call, and a script function may use Calls without locking the same mutex twice.
      std::lock_guard lock(mu);
      calls.emplace_back(call.info.name);
    }
    if (!token.empty()) {
      const auto& md = call.context->client_metadata();
      // The key is given as pointer and length because a string_view need not end in a zero byte;
      // the same goes for the value compared below.
      auto it = md.find(grpc::string_ref(apitoken::kMetadataKey.data(), apitoken::kMetadataKey.size()));
      if (it == md.end() || std::string(it->second.data(), it->second.size()) != token) {
        return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "wrong API token");
      }
    }
    return body();
  }

// Defines the handler for one unary call. QORSA_FAKE_UNARY(Hello, HelloRequest, HelloResponse)
// yields HandleHello, which runs script.Hello, so the name must match both a handler of the base
// class and a member of Script. An empty function falls back to the base class, so a test fills in
// just the calls it uses.
#define QORSA_FAKE_UNARY(Name, Req, Resp)                                               \
  grpc::Status Handle##Name(grpc::ServerContext* ctx, const api::Req* req, api::Resp* resp) \
      override {                                                                          \
    if (!script.Name) return UnimplementedQorsaServer::Handle##Name(ctx, req, resp);     \
    return script.Name(*req, resp);                                                       \
  }
  // The message types are passed separately because they do not follow from the call's name:
  // SyncSetup takes a SetupSyncRequest, and GetDebugSettings shares its types with
  // SetDebugSettings.
  QORSA_FAKE_UNARY(Hello, HelloRequest, HelloResponse)
  QORSA_FAKE_UNARY(Status, StatusRequest, StatusResponse)
  QORSA_FAKE_UNARY(UserStatus, UserStatusRequest, UserStatusResponse)
  QORSA_FAKE_UNARY(ParseLoginObject, LoginObjectParseRequest, LoginObjectParseResponse)
  QORSA_FAKE_UNARY(TokenLogin, TokenLoginRequest, TokenLoginResponse)
  QORSA_FAKE_UNARY(Logout, LogoutRequest, LogoutResponse)
  QORSA_FAKE_UNARY(GetRemoteDeviceNames, GetRemoteDeviceNamesRequest, GetRemoteDeviceNamesResponse)
  QORSA_FAKE_UNARY(CreateDevice, CreateDeviceRequest, CreateDeviceResponse)
  QORSA_FAKE_UNARY(RestoreLocalDevice, RestoreLocalDeviceRequest, RestoreLocalDeviceResponse)
  QORSA_FAKE_UNARY(GetAuthToken, GetAuthTokenRequest, GetAuthTokenResponse)
  // Settings, backups, ignore rules, web hooks and backup items.
  QORSA_FAKE_UNARY(SetConfig, SetConfigRequest, SetConfigResponse)
  QORSA_FAKE_UNARY(AddBackup, AddBackupRequest, AddBackupResponse)
  QORSA_FAKE_UNARY(RemoveBackup, RemoveBackupRequest, RemoveBackupResponse)
  QORSA_FAKE_UNARY(BackupStatus, BackupStatusRequest, BackupStatusResponse)
  QORSA_FAKE_UNARY(Scan, ScanRequest, ScanResponse)
  QORSA_FAKE_UNARY(Repair, RepairRequest, RepairResponse)
  QORSA_FAKE_UNARY(PauseAll, PauseAllRequest, PauseAllResponse)
  QORSA_FAKE_UNARY(ResumeAll, ResumeAllRequest, ResumeAllResponse)
  QORSA_FAKE_UNARY(PauseBackup, PauseBackupRequest, PauseBackupResponse)
  QORSA_FAKE_UNARY(ResumeBackup, ResumeBackupRequest, ResumeBackupResponse)
  QORSA_FAKE_UNARY(AddIgnorePattern, AddIgnorePatternRequest, AddIgnorePatternResponse)
  QORSA_FAKE_UNARY(RemoveIgnorePattern, RemoveIgnorePatternRequest, RemoveIgnorePatternResponse)
  QORSA_FAKE_UNARY(ListIgnorePattern, ListIgnorePatternRequest, ListIgnorePatternResponse)
  QORSA_FAKE_UNARY(WebhookAdd, WebhookAddRequest, WebhookAddResponse)
  QORSA_FAKE_UNARY(WebhookRemove, WebhookRemoveRequest, WebhookRemoveResponse)
  QORSA_FAKE_UNARY(WebhookList, WebhookListRequest, WebhookListResponse)
  QORSA_FAKE_UNARY(BackupHistory, BackupHistoryRequest, BackupHistoryResponse)
  QORSA_FAKE_UNARY(ListRemote, ListRemoteRequest, ListRemoteResponse)
  QORSA_FAKE_UNARY(DeletePath, DeletePathRequest, DeletePathResponse)
  QORSA_FAKE_UNARY(MovePath, MovePathRequest, MovePathResponse)
  QORSA_FAKE_UNARY(CopyPath, CopyPathRequest, CopyPathResponse)
  QORSA_FAKE_UNARY(GetDebugSettings, DebugSettingsRequest, DebugSettingsResponse)
  QORSA_FAKE_UNARY(SetDebugSettings, DebugSettingsRequest, DebugSettingsResponse)
  QORSA_FAKE_UNARY(MemoryDump, MemoryDumpRequest, MemoryDumpResponse)
  QORSA_FAKE_UNARY(SendFeedback, SendFeedbackRequest, SendFeedbackResponse)
  QORSA_FAKE_UNARY(BackupCompletion, BackupCompletionRequest, BackupCompletionResponse)
  // Listings and transfers.
  QORSA_FAKE_UNARY(ListRevisions, ListRevisionsRequest, ListRevisionsResponse)
  QORSA_FAKE_UNARY(RemotePathCompletion, RemotePathCompletionRequest, RemotePathCompletionResponse)
  QORSA_FAKE_UNARY(DownloadIDCompletion, DownloadIDCompletionRequest, DownloadIDCompletionResponse)
  QORSA_FAKE_UNARY(UploadIDCompletion, UploadIDCompletionRequest, UploadIDCompletionResponse)
  QORSA_FAKE_UNARY(BeginDownload, BeginDownloadRequest, BeginDownloadResponse)
  QORSA_FAKE_UNARY(AbortDownload, AbortDownloadRequest, AbortDownloadResponse)
  QORSA_FAKE_UNARY(AbortUpload, AbortUploadRequest, AbortUploadResponse)
  QORSA_FAKE_UNARY(ListDownloads, ListDownloadsRequest, ListDownloadsResponse)
  QORSA_FAKE_UNARY(ListUploads, ListUploadsRequest, ListUploadsResponse)
  QORSA_FAKE_UNARY(ListDownloadErrors, ListDownloadErrorsRequest, ListDownloadErrorsResponse)
  QORSA_FAKE_UNARY(ListUploadErrors, ListUploadErrorsRequest, ListUploadErrorsResponse)
  QORSA_FAKE_UNARY(WaitForDownload, WaitForDownloadRequest, WaitForDownloadResponse)
  QORSA_FAKE_UNARY(WaitForUpload, WaitForUploadRequest, WaitForUploadResponse)
  QORSA_FAKE_UNARY(ClearDownloadHistory, ClearDownloadHistoryRequest, ClearDownloadHistoryResponse)
  QORSA_FAKE_UNARY(ClearUploadHistory, ClearUploadHistoryRequest, ClearUploadHistoryResponse)
  QORSA_FAKE_UNARY(SharePath, SharePathRequest, SharePathResponse)
  QORSA_FAKE_UNARY(DisableSharePath, DisableSharePathRequest, DisableSharePathResponse)
  QORSA_FAKE_UNARY(ListShared, ListSharedRequest, ListSharedResponse)
  QORSA_FAKE_UNARY(IsShared, IsSharedRequest, IsSharedResponse)
  QORSA_FAKE_UNARY(RestoreTrash, RestoreTrashRequest, RestoreTrashResponse)
  QORSA_FAKE_UNARY(GetSyncSelective, GetSyncSelectiveRequest, GetSyncSelectiveResponse)
  QORSA_FAKE_UNARY(SetSyncSelective, SetSyncSelectiveRequest, SetSyncSelectiveResponse)
  QORSA_FAKE_UNARY(SyncSetup, SetupSyncRequest, SetupSyncResponse)
  QORSA_FAKE_UNARY(SyncStart, StartSyncRequest, StartSyncResponse)
  QORSA_FAKE_UNARY(SyncStop, StopSyncRequest, StopSyncResponse)
  QORSA_FAKE_UNARY(SyncReset, ResetSyncRequest, ResetSyncResponse)
  QORSA_FAKE_UNARY(SyncMove, MoveSyncRequest, MoveSyncResponse)
  QORSA_FAKE_UNARY(UploadLogs, UploadLogsRequest, UploadLogsResponse)
  QORSA_FAKE_UNARY(SetSyncDebugUploadFlags, SetSyncDebugUploadFlagsRequest, SetSyncDebugUploadFlagsResponse)
  QORSA_FAKE_UNARY(SyncChangeList, SyncChangeListRequest, SyncChangeListResponse)
  QORSA_FAKE_UNARY(Stat, StatRequest, StatResponse)
#undef QORSA_FAKE_UNARY

#define QORSA_FAKE_STREAM(Name, Req, Resp)                                                          \
  grpc::Status Handle##Name(grpc::ServerContext* ctx, const api::Req* req,                          \
                            grpc::ServerWriter<api::Resp>* writer) override {                       \
    if (!script.Name) return UnimplementedQorsaServer::Handle##Name(ctx, req, writer);             \
    std::vector<api::Resp> msgs;                                                                    \
    grpc::Status s = script.Name(*req, &msgs);                                                      \
    for (const auto& m : msgs) {                                                                    \
      if (!writer->Write(m)) break;                                                                 \
    }                                                                                               \
    return s;                                                                                       \
  }
  QORSA_FAKE_STREAM(PrepareDownload, PrepareDownloadRequest, PrepareDownloadResponse)
  QORSA_FAKE_STREAM(DownloadFileStream, DownloadFileStreamRequest, DownloadFileStreamResponse)
  QORSA_FAKE_STREAM(PurgeTrash, PurgeTrashRequest, PurgeTrashResponse)
  QORSA_FAKE_STREAM(Observe, ObserveRequest, ObserveResponse)
  QORSA_FAKE_STREAM(Dump, DumpRequest, DumpResponse)
  QORSA_FAKE_STREAM(Tailf, TailfRequest, TailfResponse)
  QORSA_FAKE_STREAM(DownloadRetry, DownloadRetryRequest, DownloadRetryResponse)
  QORSA_FAKE_STREAM(UploadFileToArchive, UploadFileRequest, UploadFileResponse)
  QORSA_FAKE_STREAM(UploadFolderToArchive, UploadFolderRequest, UploadFolderResponse)
  QORSA_FAKE_STREAM(UploadRetry, UploadRetryRequest, UploadRetryResponse)
  QORSA_FAKE_STREAM(SyncTrigger, TriggerSyncRequest, TriggerSyncResponse)
  QORSA_FAKE_STREAM(SyncSelectiveMetadata, SyncSelectiveMetadataRequest, SyncSelectiveMetadataResponse)
  QORSA_FAKE_STREAM(SyncWatch, WatchSyncRequest, WatchSyncResponse)
  QORSA_FAKE_STREAM(StartSettingsImport, StartSettingsImportRequest, StartSettingsImportResponse)
#undef QORSA_FAKE_STREAM

  grpc::Status HandleStreamBackupErrors(
      grpc::ServerContext* ctx, const api::BackupErrorsRequest* req,
      grpc::ServerWriter<api::BackupErrorsResponse>* writer) override {
    // Written out by hand but built like the stream macro above: with no script function the base
    // class answers.
    if (!script.StreamBackupErrors) {
      return UnimplementedQorsaServer::HandleStreamBackupErrors(ctx, req, writer);
    }
    // The function fills the list completely before the first message is sent. A script therefore
    // sets content and order but cannot wait between messages. Its status reaches the client after
    // them, so a stream may deliver data and still end in an error.
    std::vector<api::BackupErrorsResponse> msgs;
    grpc::Status s = script.StreamBackupErrors(*req, &msgs);
    for (const auto& m : msgs) writer->Write(m);
    return s;
  }
};

FakeDaemon::FakeDaemon(Script script, std::string apiToken) : service_(std::make_unique<Service>()) {
  // Both are in place before BuildAndStart, since requests can arrive as soon as the server
  // listens.
  service_->script = std::move(script);
  service_->token = std::move(apiToken);
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({std::string(*assets::Asset(assets::kDaemonKey)),
                                        std::string(*assets::Asset(assets::kDaemonCert))});
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port, so several fakes can run side by side. The number
  // is written to port_ by BuildAndStart, not here.
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &port_);
  // The builder takes a plain pointer and no ownership: service_ has to outlive the server.
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
}

FakeDaemon::~FakeDaemon() {
  // server_ is null if the start failed. The deadline of now cancels calls still running, such as
  // an open stream, instead of waiting for them to finish.
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
}

int FakeDaemon::port() const { return port_; }

std::vector<std::string> FakeDaemon::Calls() const {
  // The copy is made under the lock, so later calls do not change what the test holds.
  std::lock_guard lock(service_->mu);
  return service_->calls;
}

// Builds a ready Hello answer for a script. The user fields are filled in even when loggedIn is
// false, and both version numbers are alike; a test that needs something else changes the returned
// message.
api::HelloResponse HelloAnswer(bool loggedIn, const std::string& username,
                               const std::string& email, const std::string& deviceName) {
  api::HelloResponse h;
  auto* info = h.mutable_daemoninfo();
  info->set_datadir("/home/u/.qorsad");
  info->set_executablepath("/usr/local/bin/qorsad");
  info->set_logfilepath("/var/log/qorsad/qorsabackup.log");
  info->set_loggedin(loggedIn);
  info->mutable_versioninfo()->set_version("1.2.3");
  info->mutable_versioninfo()->set_remoteversion("1.2.3");
  h.mutable_userinfo()->set_username(username);
  h.mutable_userinfo()->set_email(email);
  h.mutable_userinfo()->mutable_device()->set_name(deviceName);
  return h;
}

}  // namespace qorsa::fakedaemon

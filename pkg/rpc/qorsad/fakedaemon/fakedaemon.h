// Test support: an api.Qorsa server on 127.0.0.1 with an ephemeral port, over TLS with the
// daemon's built-in certificate, answering the calls a test scripts. An unscripted call answers
// status 12 (not implemented) like the generated base; with a token set, a call without it
// answers status 16 before any script runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "pkg/proto/qorsad/qorsad.pb.h"

namespace grpc {
class Server;
}

namespace qorsa::fakedaemon {

// The script reads the request, fills *Resp and returns the status the client sees. With a status
// other than OK the client of a unary call gets the status alone, so whatever was put into the
// response is lost. An empty function is how a call is left unscripted.
template <class Req, class Resp>
using Unary = std::function<grpc::Status(const Req&, Resp*)>;

// Every message of a stream, then its final status.
template <class Req, class Resp>
using Stream = std::function<grpc::Status(const Req&, std::vector<Resp>*)>;

// Holds one callable for each call that can be scripted. A default Script has only empty
// functions, so a test assigns just the ones it expects and hands the whole to FakeDaemon by
// value. Ping has no field here, so a test cannot script it.
struct Script {
  // Cli::Initialize makes this call and turns an error status into its error through Raw, not
  // Mapped.
  Unary<api::HelloRequest, api::HelloResponse> Hello;
  Unary<api::StatusRequest, api::StatusResponse> Status;
  // Every message of the stream, then the final status.
  std::function<grpc::Status(const api::BackupErrorsRequest&,
                             std::vector<api::BackupErrorsResponse>*)>
      StreamBackupErrors;
  // Cli::GetUserStatus hands on just the status field of the response, so that is the part to
  // fill.
  Unary<api::UserStatusRequest, api::UserStatusResponse> UserStatus;
  Unary<api::LoginObjectParseRequest, api::LoginObjectParseResponse> ParseLoginObject;
  // Cli::Login ends up here, and the token of its LoginObject arrives in the request's password
  // field.
  Unary<api::TokenLoginRequest, api::TokenLoginResponse> TokenLogin;
  Unary<api::LogoutRequest, api::LogoutResponse> Logout;
  // Cli::GetRemoteDeviceNames returns the names in the order the script added them, duplicates
  // included.
  Unary<api::GetRemoteDeviceNamesRequest, api::GetRemoteDeviceNamesResponse> GetRemoteDeviceNames;
  Unary<api::CreateDeviceRequest, api::CreateDeviceResponse> CreateDevice;
  // Cli::RestoreLocalDevice uses a deadline of its own for this call, so a slow script can run
  // into it.
  Unary<api::RestoreLocalDeviceRequest, api::RestoreLocalDeviceResponse> RestoreLocalDevice;
  Unary<api::GetAuthTokenRequest, api::GetAuthTokenResponse> GetAuthToken;

  // Settings, backups, ignore rules, web hooks and backup items.
  Unary<api::SetConfigRequest, api::SetConfigResponse> SetConfig;
  Unary<api::AddBackupRequest, api::AddBackupResponse> AddBackup;
  Unary<api::RemoveBackupRequest, api::RemoveBackupResponse> RemoveBackup;
  Unary<api::BackupStatusRequest, api::BackupStatusResponse> BackupStatus;
  Unary<api::ScanRequest, api::ScanResponse> Scan;
  Unary<api::RepairRequest, api::RepairResponse> Repair;
  Unary<api::PauseAllRequest, api::PauseAllResponse> PauseAll;
  Unary<api::ResumeAllRequest, api::ResumeAllResponse> ResumeAll;
  Unary<api::PauseBackupRequest, api::PauseBackupResponse> PauseBackup;
  Unary<api::ResumeBackupRequest, api::ResumeBackupResponse> ResumeBackup;
  Unary<api::AddIgnorePatternRequest, api::AddIgnorePatternResponse> AddIgnorePattern;
  Unary<api::RemoveIgnorePatternRequest, api::RemoveIgnorePatternResponse> RemoveIgnorePattern;
  Unary<api::ListIgnorePatternRequest, api::ListIgnorePatternResponse> ListIgnorePattern;
  Unary<api::WebhookAddRequest, api::WebhookAddResponse> WebhookAdd;
  Unary<api::WebhookRemoveRequest, api::WebhookRemoveResponse> WebhookRemove;
  Unary<api::WebhookListRequest, api::WebhookListResponse> WebhookList;
  Unary<api::BackupHistoryRequest, api::BackupHistoryResponse> BackupHistory;
  Unary<api::ListRemoteRequest, api::ListRemoteResponse> ListRemote;
  Unary<api::DeletePathRequest, api::DeletePathResponse> DeletePath;
  Unary<api::MovePathRequest, api::MovePathResponse> MovePath;
  Unary<api::CopyPathRequest, api::CopyPathResponse> CopyPath;
  Unary<api::BackupCompletionRequest, api::BackupCompletionResponse> BackupCompletion;

  // Listings and transfers.
  Unary<api::ListRevisionsRequest, api::ListRevisionsResponse> ListRevisions;
  Unary<api::RemotePathCompletionRequest, api::RemotePathCompletionResponse> RemotePathCompletion;
  Unary<api::DownloadIDCompletionRequest, api::DownloadIDCompletionResponse> DownloadIDCompletion;
  Unary<api::UploadIDCompletionRequest, api::UploadIDCompletionResponse> UploadIDCompletion;
  // A stream script hands over its messages in one vector, so a scripted stream is finite and ends
  // with the returned status.
  Stream<api::PrepareDownloadRequest, api::PrepareDownloadResponse> PrepareDownload;
  Unary<api::BeginDownloadRequest, api::BeginDownloadResponse> BeginDownload;
  Stream<api::DownloadFileStreamRequest, api::DownloadFileStreamResponse> DownloadFileStream;
  Stream<api::DownloadRetryRequest, api::DownloadRetryResponse> DownloadRetry;
  Unary<api::AbortDownloadRequest, api::AbortDownloadResponse> AbortDownload;
  Stream<api::UploadFileRequest, api::UploadFileResponse> UploadFileToArchive;
  Stream<api::UploadFolderRequest, api::UploadFolderResponse> UploadFolderToArchive;
  Stream<api::UploadRetryRequest, api::UploadRetryResponse> UploadRetry;
  Unary<api::AbortUploadRequest, api::AbortUploadResponse> AbortUpload;
  Unary<api::ListDownloadsRequest, api::ListDownloadsResponse> ListDownloads;
  Unary<api::ListUploadsRequest, api::ListUploadsResponse> ListUploads;
  Unary<api::ListDownloadErrorsRequest, api::ListDownloadErrorsResponse> ListDownloadErrors;
  Unary<api::ListUploadErrorsRequest, api::ListUploadErrorsResponse> ListUploadErrors;
  Unary<api::WaitForDownloadRequest, api::WaitForDownloadResponse> WaitForDownload;
  Unary<api::WaitForUploadRequest, api::WaitForUploadResponse> WaitForUpload;
  Unary<api::ClearDownloadHistoryRequest, api::ClearDownloadHistoryResponse> ClearDownloadHistory;
  Unary<api::ClearUploadHistoryRequest, api::ClearUploadHistoryResponse> ClearUploadHistory;
  Unary<api::SharePathRequest, api::SharePathResponse> SharePath;
  Unary<api::DisableSharePathRequest, api::DisableSharePathResponse> DisableSharePath;
  Unary<api::ListSharedRequest, api::ListSharedResponse> ListShared;
  Unary<api::IsSharedRequest, api::IsSharedResponse> IsShared;
  Unary<api::RestoreTrashRequest, api::RestoreTrashResponse> RestoreTrash;
  Stream<api::PurgeTrashRequest, api::PurgeTrashResponse> PurgeTrash;
  // The client's Observe treats every end of this stream as an error: a script that returns OK
  // gives "observe stream ended", any other status gives the mapped error.
  Stream<api::ObserveRequest, api::ObserveResponse> Observe;

  // Support and development.
  Unary<api::DebugSettingsRequest, api::DebugSettingsResponse> GetDebugSettings;
  // Shares its request and response types with GetDebugSettings, so the compiler does not notice
  // when the two scripts are swapped.
  Unary<api::DebugSettingsRequest, api::DebugSettingsResponse> SetDebugSettings;
  Unary<api::MemoryDumpRequest, api::MemoryDumpResponse> MemoryDump;
  Unary<api::SendFeedbackRequest, api::SendFeedbackResponse> SendFeedback;
  // The daemon's records and log.
  Stream<api::DumpRequest, api::DumpResponse> Dump;
  // Cli::Tailf writes the data pieces of a message without separators, so line breaks must be in
  // the pieces themselves. Unlike Dump, an OK end needs no closing message.
  Stream<api::TailfRequest, api::TailfResponse> Tailf;

  // Sync.
  Unary<api::GetSyncSelectiveRequest, api::GetSyncSelectiveResponse> GetSyncSelective;
  Unary<api::SetSyncSelectiveRequest, api::SetSyncSelectiveResponse> SetSyncSelective;
  Unary<api::SetupSyncRequest, api::SetupSyncResponse> SyncSetup;
  Unary<api::StartSyncRequest, api::StartSyncResponse> SyncStart;
  Unary<api::StopSyncRequest, api::StopSyncResponse> SyncStop;
  Unary<api::ResetSyncRequest, api::ResetSyncResponse> SyncReset;
  Unary<api::MoveSyncRequest, api::MoveSyncResponse> SyncMove;
  Unary<api::UploadLogsRequest, api::UploadLogsResponse> UploadLogs;
  Unary<api::SetSyncDebugUploadFlagsRequest, api::SetSyncDebugUploadFlagsResponse> SetSyncDebugUploadFlags;
  Unary<api::SyncChangeListRequest, api::SyncChangeListResponse> SyncChangeList;
  Stream<api::TriggerSyncRequest, api::TriggerSyncResponse> SyncTrigger;
  Stream<api::SyncSelectiveMetadataRequest, api::SyncSelectiveMetadataResponse> SyncSelectiveMetadata;
  // WatchSyncLog starts another round when SyncWatchOnce reports UNAVAILABLE or CANCELLED, so a
  // test that wants the watch to return needs some other outcome.
  Stream<api::WatchSyncRequest, api::WatchSyncResponse> SyncWatch;

  // Diagnostics and the settings import.
  Unary<api::StatRequest, api::StatResponse> Stat;
  Stream<api::StartSettingsImportRequest, api::StartSettingsImportResponse> StartSettingsImport;
};

// Scripts run on gRPC's threads, not on the test's, so data they share with the test needs its own
// locking. The declared destructor and the unique_ptr members make the object neither copyable nor
// movable.
class FakeDaemon {
 public:
  // Starts serving at once; apiToken empty means calls are not checked.
  explicit FakeDaemon(Script script, std::string apiToken = "");
  // Has to be defined outside the header: Service and grpc::Server are incomplete types here, and
  // unique_ptr needs the full type to delete its object.
  ~FakeDaemon();

  // The system picks the port, so it differs between instances and has to be asked for after
  // construction.
  int port() const;
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  // The names of the calls that reached the server, in order ("Hello", "Status", ...).
  std::vector<std::string> Calls() const;

  struct Service;

 private:
  // Must stay declared before server_: members are destroyed in reverse order, so the server goes
  // first and cannot call into a service that is gone. gRPC does not own a service registered with
  // it.
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// A Hello answer for a daemon with the given state.
api::HelloResponse HelloAnswer(bool loggedIn, const std::string& username,
                               const std::string& email, const std::string& deviceName);

}  // namespace qorsa::fakedaemon

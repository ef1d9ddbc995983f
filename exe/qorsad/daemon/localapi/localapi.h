// The daemon's faces towards the local API: small interfaces per area, each answering the API's
// own messages. The adapter serves every call from one of them and converts nothing but errors
// and streams. The daemon implements the areas it owns; calls that go straight to a service
// take that service's port. An area left null answers "not implemented".
#pragma once

#include <functional>

#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/proto/photos/photos.pb.h"
#include "pkg/proto/qorsad/qorsad.pb.h"

namespace qorsa::localapi {

// One message of a streaming call; an error means the client is gone.
template <class Message>
using Sender = std::function<Error(const Message&)>;

// A streaming operation returns when a send fails (with that error), when its source ends, or
// once ctx is done (the client cancelled or the server stops).

// Start-up information, system events and the stop.
class SystemApi {
 public:
  virtual ~SystemApi() = default;
  // Stops every service of the daemon and waits for them.
  virtual Error Stop() = 0;
  virtual Result<api::HelloResponse> Hello(const api::HelloRequest& r) = 0;
  virtual Result<api::SystemStatusUpdateResponse> SystemStatusUpdate(const api::SystemStatusUpdateRequest& r) = 0;
};

// The settings record and pause.
class SettingsApi {
 public:
  virtual ~SettingsApi() = default;
  virtual Result<api::GetConfigResponse> GetConfig(const api::GetConfigRequest& r) = 0;
  virtual Result<api::SetConfigResponse> SetConfig(const api::SetConfigRequest& r) = 0;
  virtual Result<api::PauseAllResponse> PauseAll(const api::PauseAllRequest& r) = 0;
  virtual Result<api::ResumeAllResponse> ResumeAll(const api::ResumeAllRequest& r) = 0;
};

// Status snapshots and the state streams.
class StatusApi {
 public:
  virtual ~StatusApi() = default;
  virtual Result<api::StatusResponse> Status(const api::StatusRequest& r) = 0;
  virtual Result<api::UserStatusResponse> UserStatus(const api::UserStatusRequest& r) = 0;
  virtual Result<api::BackupStatusResponse> BackupStatus(const api::BackupStatusRequest& r) = 0;
  virtual Result<api::SyncStatusResponse> SyncStatus(const api::SyncStatusRequest& r) = 0;
  virtual Result<api::DaemonStatusResponse> DaemonStatus(const api::DaemonStatusRequest& r) = 0;
  virtual Error StreamAppState(const concurrent::Context& ctx, const api::StreamAppStateRequest& r,
                               const Sender<api::StreamAppStateResponse>& send) = 0;
  virtual Error StreamBackupState(const concurrent::Context& ctx, const api::StreamBackupStateRequest& r,
                                  const Sender<api::StreamBackupStateResponse>& send) = 0;
  virtual Error StreamSyncState(const concurrent::Context& ctx, const api::StreamSyncStateRequest& r,
                                const Sender<api::StreamSyncStateResponse>& send) = 0;
  virtual Error GetUserNotifications(const concurrent::Context& ctx, const api::GetUserNotificationsRequest& r,
                                     const Sender<api::GetUserNotificationsResponse>& send) = 0;
};

// The session, the tokens and the devices of the account.
class AccountApi {
 public:
  virtual ~AccountApi() = default;
  virtual Result<api::GetAuthInfoResponse> GetAuthInfo(const api::GetAuthInfoRequest& r) = 0;
  virtual Result<api::GetAuthTokenResponse> GetAuthToken(const api::GetAuthTokenRequest& r) = 0;
  virtual Result<api::GetAccessTokenResponse> GetAccessToken(const api::GetAccessTokenRequest& r) = 0;
  virtual Result<api::GetRemoteDeviceNamesResponse> GetRemoteDeviceNames(const api::GetRemoteDeviceNamesRequest& r) = 0;
  virtual Result<api::CreateDeviceResponse> CreateDevice(const concurrent::Context& ctx,
                                                         const api::CreateDeviceRequest& r) = 0;
  virtual Result<api::LinkDeviceResponse> LinkDevice(const concurrent::Context& ctx, const api::LinkDeviceRequest& r) = 0;
  virtual Result<api::ResetLocalDeviceResponse> ResetLocalDevice(const api::ResetLocalDeviceRequest& r) = 0;
  virtual Result<api::RestoreLocalDeviceResponse> RestoreLocalDevice(const api::RestoreLocalDeviceRequest& r) = 0;
};

// Logging in and out.
class LoginApi {
 public:
  virtual ~LoginApi() = default;
  virtual Result<api::TokenLoginResponse> TokenLogin(const api::TokenLoginRequest& r) = 0;
  virtual Result<api::LogoutResponse> Logout(const api::LogoutRequest& r) = 0;
  virtual Result<api::StartLoginResponse> StartLogin(const api::StartLoginRequest& r) = 0;
  virtual Result<api::OpenIDSetupResponse> CreateOpenIDURL(const api::OpenIDSetupRequest& r) = 0;
  virtual Result<api::OpenIDCodeResponse> ProcessOpenIDCode(const api::OpenIDCodeRequest& r) = 0;
  // Ends when ctx does (the caller gave up, or the server stops).
  virtual Result<api::WaitForLoginAttemptResponse> WaitForLoginAttempt(const concurrent::Context& ctx,
                                                                       const api::WaitForLoginAttemptRequest& r) = 0;
};

// The backed-up folders as the request loop changes them.
class BackupApi {
 public:
  virtual ~BackupApi() = default;
  virtual Result<api::AddBackupResponse> AddBackup(const api::AddBackupRequest& r) = 0;
  virtual Result<api::RemoveBackupResponse> RemoveBackup(const api::RemoveBackupRequest& r) = 0;
  virtual Result<api::ScanResponse> Scan(const api::ScanRequest& r) = 0;
  virtual Result<api::RepairResponse> Repair(const api::RepairRequest& r) = 0;
  virtual Result<api::PauseBackupResponse> PauseBackup(const api::PauseBackupRequest& r) = 0;
  virtual Result<api::ResumeBackupResponse> ResumeBackup(const api::ResumeBackupRequest& r) = 0;
};

// What the backup manager answers itself: history, roots, errors and ignore patterns.
class BackupManagerApi {
 public:
  virtual ~BackupManagerApi() = default;
  virtual Result<api::RelocateBackupResponse> RelocateBackup(const api::RelocateBackupRequest& r) = 0;
  virtual Result<api::BackupHistoryResponse> BackupHistory(const api::BackupHistoryRequest& r) = 0;
  virtual Result<api::ListRootsResponse> ListRoots(const api::ListRootsRequest& r) = 0;
  virtual Error StreamBackupErrors(const concurrent::Context& ctx, const api::BackupErrorsRequest& r,
                                   const Sender<api::BackupErrorsResponse>& send) = 0;
  virtual Result<api::AddIgnorePatternResponse> AddIgnorePattern(const api::AddIgnorePatternRequest& r) = 0;
  virtual Result<api::RemoveIgnorePatternResponse> RemoveIgnorePattern(const api::RemoveIgnorePatternRequest& r) = 0;
  virtual Result<api::ListIgnorePatternResponse> ListIgnorePattern(const api::ListIgnorePatternRequest& r) = 0;
};

// The user's web hooks.
class HookApi {
 public:
  virtual ~HookApi() = default;
  virtual Result<api::WebhookAddResponse> WebhookAdd(const api::WebhookAddRequest& r) = 0;
  virtual Result<api::WebhookRemoveResponse> WebhookRemove(const api::WebhookRemoveRequest& r) = 0;
  virtual Result<api::WebhookListResponse> WebhookList(const api::WebhookListRequest& r) = 0;
};

// Importing the settings of another installation.
class SettingsImportApi {
 public:
  virtual ~SettingsImportApi() = default;
  virtual Result<api::StartAutoInstallerImportResponse> StartAutoInstallerImport(
      const api::StartAutoInstallerImportRequest& r) = 0;
  // progress gets every step after the first; a client that stops listening does not stop the import.
  virtual Error StartSettingsImport(const api::StartSettingsImportRequest& r,
                                    const Sender<api::StartSettingsImportResponse>& progress) = 0;
  virtual Result<api::FinishSettingsImportResponse> FinishSettingsImport(const api::FinishSettingsImportRequest& r) = 0;
};

// Logs, feedback and the cloud tests of the request handlers.
class SupportApi {
 public:
  virtual ~SupportApi() = default;
  virtual Result<api::UploadLogsResponse> UploadLogs(const api::UploadLogsRequest& r) = 0;
  virtual Result<api::ExportLogsResponse> ExportLogs(const api::ExportLogsRequest& r) = 0;
  // ctx ends the post when the caller leaves.
  virtual Result<api::SendFeedbackResponse> SendFeedback(const concurrent::Context& ctx,
                                                         const api::SendFeedbackRequest& r) = 0;
  virtual Result<api::TestProxyResponse> TestProxy(const api::TestProxyRequest& r) = 0;
  virtual Result<api::CheckFeatureResponse> CheckFeature(const api::CheckFeatureRequest& r) = 0;
};

// The photo library of the cloud service. ctx carries the local call's deadline and
// cancellation to the cloud call.
class PhotosApi {
 public:
  virtual ~PhotosApi() = default;
  virtual Result<photos::ListYearSegmentsResponse> GetYears(const concurrent::Context& ctx,
                                                           const photos::ListYearSegmentsRequest& r) = 0;
  virtual Result<photos::ListMonthSegmentsResponse> GetMonthsForYear(const concurrent::Context& ctx,
                                                                    const photos::ListMonthSegmentsRequest& r) = 0;
  virtual Result<photos::ListCollectionsResponse> ListCollections(const concurrent::Context& ctx,
                                                                 const photos::ListCollectionsRequest& r) = 0;
  virtual Result<photos::ListCollectionPhotosResponse> ListCollectionPhotos(
      const concurrent::Context& ctx, const photos::ListCollectionPhotosRequest& r) = 0;
  virtual Result<photos::GetThumbResponse> GetThumb(const concurrent::Context& ctx, const photos::GetThumbRequest& r) = 0;
  virtual Result<photos::GetPhotoResponse> GetPhoto(const concurrent::Context& ctx, const photos::GetPhotoRequest& r) = 0;
};

// Remote listings, device names in paths, and the local stat before a backup is added.
class RemoteApi {
 public:
  virtual ~RemoteApi() = default;
  virtual Result<api::ListRemoteResponse> ListRemote(const api::ListRemoteRequest& r) = 0;
  virtual Result<api::ListRemotePagedResponse> ListRemotePaged(const concurrent::Context& ctx,
                                                               const api::ListRemotePagedRequest& r) = 0;
  virtual Error StreamRemote(const concurrent::Context& ctx, const api::StreamRemoteRequest& r,
                             const Sender<api::StreamRemoteResponse>& send) = 0;
  virtual Result<api::ListRemoteDevicesResponse> ListRemoteDevices(const api::ListRemoteDevicesRequest& r) = 0;
  virtual Result<api::GetRemoteContentRefResponse> GetRemoteContentRef(const api::GetRemoteContentRefRequest& r) = 0;
  virtual Result<api::ListRevisionsResponse> ListRevisions(const api::ListRevisionsRequest& r) = 0;
  virtual Result<api::StatResponse> Stat(const api::StatRequest& r) = 0;
};

// User-started downloads and uploads: preparing, beginning, waiting, stopping and listing.
class TransferApi {
 public:
  virtual ~TransferApi() = default;
  virtual Error PrepareDownload(const concurrent::Context& ctx, const api::PrepareDownloadRequest& r,
                                const Sender<api::PrepareDownloadResponse>& send) = 0;
  virtual Result<api::BeginDownloadResponse> BeginDownload(const api::BeginDownloadRequest& r) = 0;
  virtual Error DownloadRetry(const concurrent::Context& ctx, const api::DownloadRetryRequest& r,
                              const Sender<api::DownloadRetryResponse>& send) = 0;
  virtual Result<api::WaitForDownloadResponse> WaitForDownload(const api::WaitForDownloadRequest& r) = 0;
  virtual Result<api::AbortDownloadResponse> AbortDownload(const api::AbortDownloadRequest& r) = 0;
  virtual Result<api::ClearDownloadHistoryResponse> ClearDownloadHistory(const api::ClearDownloadHistoryRequest& r) = 0;
  virtual Result<api::ListDownloadsResponse> ListDownloads(const api::ListDownloadsRequest& r) = 0;
  virtual Result<api::ListDownloadErrorsResponse> ListDownloadErrors(const api::ListDownloadErrorsRequest& r) = 0;
  virtual Result<api::DownloadIDCompletionResponse> DownloadIDCompletion(const api::DownloadIDCompletionRequest& r) = 0;
  virtual Error DownloadFileStream(const concurrent::Context& ctx, const api::DownloadFileStreamRequest& r,
                                   const Sender<api::DownloadFileStreamResponse>& send) = 0;
  virtual Error PrepareUpload(const concurrent::Context& ctx, const api::PrepareUploadRequest& r,
                              const Sender<api::PrepareUploadResponse>& send) = 0;
  virtual Result<api::BeginUploadResponse> BeginUpload(const api::BeginUploadRequest& r) = 0;
  virtual Error UploadRetry(const concurrent::Context& ctx, const api::UploadRetryRequest& r,
                            const Sender<api::UploadRetryResponse>& send) = 0;
  virtual Error UploadFolderToArchive(const concurrent::Context& ctx, const api::UploadFolderRequest& r,
                                      const Sender<api::UploadFolderResponse>& send) = 0;
  virtual Error UploadFileToArchive(const concurrent::Context& ctx, const api::UploadFileRequest& r,
                                    const Sender<api::UploadFileResponse>& send) = 0;
  virtual Result<api::WaitForUploadResponse> WaitForUpload(const api::WaitForUploadRequest& r) = 0;
  virtual Result<api::AbortUploadResponse> AbortUpload(const api::AbortUploadRequest& r) = 0;
  virtual Result<api::ClearUploadHistoryResponse> ClearUploadHistory(const api::ClearUploadHistoryRequest& r) = 0;
  virtual Result<api::ListUploadsResponse> ListUploads(const api::ListUploadsRequest& r) = 0;
  virtual Result<api::ListUploadErrorsResponse> ListUploadErrors(const api::ListUploadErrorsRequest& r) = 0;
  virtual Result<api::UploadIDCompletionResponse> UploadIDCompletion(const api::UploadIDCompletionRequest& r) = 0;
  virtual Error StreamTransfersState(const concurrent::Context& ctx, const api::StreamTransfersStateRequest& r,
                                     const Sender<api::StreamTransfersStateResponse>& send) = 0;
};

// Texts for the shell completion of the command-line client.
class CompletionApi {
 public:
  virtual ~CompletionApi() = default;
  virtual Result<api::RemotePathCompletionResponse> RemotePathCompletion(const api::RemotePathCompletionRequest& r) = 0;
  virtual Result<api::TrashPathCompletionResponse> TrashPathCompletion(const api::TrashPathCompletionRequest& r) = 0;
  virtual Result<api::BackupCompletionResponse> BackupCompletion(const api::BackupCompletionRequest& r) = 0;
};

// Photo and album thumbnails, kept on disk once fetched.
class ThumbnailApi {
 public:
  virtual ~ThumbnailApi() = default;
  virtual Result<api::GetPhotoThumbResponse> GetPhotoThumbnail(const api::GetPhotoThumbRequest& r) = 0;
};

// Support and test calls: remote path operations, the busy paths, lost-event triggers and the
// network diagnostics.
class DebugApi {
 public:
  virtual ~DebugApi() = default;
  virtual Result<api::DeletePathResponse> DeletePath(const api::DeletePathRequest& r) = 0;
  virtual Result<api::MovePathResponse> MovePath(const api::MovePathRequest& r) = 0;
  virtual Result<api::CopyPathResponse> CopyPath(const api::CopyPathRequest& r) = 0;
  virtual Result<api::WorkWatcherDebugDumpResponse> WorkWatcherDebugDump(const api::WorkWatcherDebugDumpRequest& r) = 0;
  virtual Result<api::DebugResponse> Debug(const api::DebugRequest& r) = 0;
  // Ends as soon as ctx is done: the diagnostics run for minutes.
  virtual Result<api::NetworkDebugResponse> StartNetworkDebug(const concurrent::Context& ctx,
                                                              const api::NetworkDebugRequest& r) = 0;
};

// Public links of remote paths.
class ShareApi {
 public:
  virtual ~ShareApi() = default;
  virtual Result<api::SharePathResponse> SharePath(const api::SharePathRequest& r) = 0;
  virtual Result<api::DisableSharePathResponse> DisableSharePath(const api::DisableSharePathRequest& r) = 0;
  virtual Result<api::ListSharedResponse> ListShared(const api::ListSharedRequest& r) = 0;
  virtual Result<api::IsSharedResponse> IsShared(const api::IsSharedRequest& r) = 0;
  virtual Result<api::GetShareInfoResponse> GetShareInfo(const api::GetShareInfoRequest& r) = 0;
};

// Live transfer progress and the changes of watched remote folders.
class ObserveApi {
 public:
  virtual ~ObserveApi() = default;
  // Runs until a send fails or ctx is done.
  virtual Error Observe(const concurrent::Context& ctx, const api::ObserveRequest& r,
                        const Sender<api::ObserveResponse>& send) = 0;
  // receive fills the client's next message; false once the client has closed its side or the
  // call has ended.
  virtual Error ObserveRemotePathEvents(const concurrent::Context& ctx,
                                        const std::function<bool(api::ObserveRemotePathEventsRequest*)>& receive,
                                        const Sender<api::ObserveRemotePathEventsResponse>& send) = 0;
};

// The remote trash, the backup database's dump and the account's recent files.
class TrashApi {
 public:
  virtual ~TrashApi() = default;
  virtual Error PurgeTrash(const concurrent::Context& ctx, const api::PurgeTrashRequest& r,
                           const Sender<api::PurgeTrashResponse>& send) = 0;
  virtual Result<api::RestoreTrashResponse> RestoreTrash(const api::RestoreTrashRequest& r) = 0;
  virtual Error Dump(const concurrent::Context& ctx, const api::DumpRequest& r, const Sender<api::DumpResponse>& send) = 0;
  virtual Result<api::RecentFilesResponse> RecentFiles(const api::RecentFilesRequest& r) = 0;
};

// Local folders: counting a tree, suggested backup folders and free space.
class LocalFilesApi {
 public:
  virtual ~LocalFilesApi() = default;
  virtual Error CountTree(const concurrent::Context& ctx, const api::CountTreeRequest& r,
                          const Sender<api::CountTreeResponse>& send) = 0;
  virtual Result<api::GetDefaultBackupFoldersResponse> GetDefaultBackupFolders(
      const api::GetDefaultBackupFoldersRequest& r) = 0;
  virtual Result<api::GetFreeSpaceForPathResponse> GetFreeSpaceForPath(const api::GetFreeSpaceForPathRequest& r) = 0;
};

// The file manager's extension: overlay status, watches of open folders and the context menu.
class FileBrowserApi {
 public:
  virtual ~FileBrowserApi() = default;
  // Runs until the watch is stopped, a send fails or ctx is done.
  virtual Error StartObservingPath(const concurrent::Context& ctx, const api::StartObservingPathRequest& r,
                                   const Sender<api::ObservePathResponse>& send) = 0;
  virtual Result<api::StopObservingPathResponse> StopObservingPath(const api::StopObservingPathRequest& r) = 0;
  virtual Result<api::QueryPathStatusResponse> QueryPathStatus(const api::QueryPathStatusRequest& r) = 0;
  virtual Result<api::QueryContextMenuResponse> QueryContextMenu(const api::QueryContextMenuRequest& r) = 0;
  // Hands the chosen command to forward, also when its remote path could not be found; that
  // failure is then the answer.
  virtual Error ContextMenuCommand(const api::ContextMenuCommandRequest& r,
                                   const std::function<void(const api::AwaitCommandResponse&)>& forward) = 0;
  virtual Result<api::IsBlackListedBackupPathResponse> IsBlackListedBackupPath(
      const api::IsBlackListedBackupPathRequest& r) = 0;
};

// Setting up and driving the sync folder: its log and change list, selective sync and the
// repair of a sync error. Its status and state stream are the status area's.
class SyncApi {
 public:
  virtual ~SyncApi() = default;
  virtual Result<api::SetupSyncResponse> SyncSetup(const api::SetupSyncRequest& r) = 0;
  virtual Result<api::StartSyncResponse> SyncStart(const api::StartSyncRequest& r) = 0;
  virtual Result<api::StopSyncResponse> SyncStop(const api::StopSyncRequest& r) = 0;
  virtual Result<api::ResetSyncResponse> SyncReset(const api::ResetSyncRequest& r) = 0;
  virtual Result<api::MoveSyncResponse> SyncMove(const api::MoveSyncRequest& r) = 0;
  virtual Result<api::LogSyncResponse> SyncLog(const api::LogSyncRequest& r) = 0;
  virtual Error SyncWatch(const concurrent::Context& ctx, const api::WatchSyncRequest& r,
                          const Sender<api::WatchSyncResponse>& send) = 0;
  virtual Result<api::UploadDumpTreesResponse> SyncDumpTrees(const api::UploadDumpTreesRequest& r) = 0;
  // Ends when the triggered round has ended.
  virtual Error SyncTrigger(const concurrent::Context& ctx, const api::TriggerSyncRequest& r,
                            const Sender<api::TriggerSyncResponse>& send) = 0;
  virtual Result<api::SetSyncDebugUploadFlagsResponse> SetSyncDebugUploadFlags(
      const api::SetSyncDebugUploadFlagsRequest& r) = 0;
  virtual Result<api::SetSyncSelectiveResponse> SetSyncSelective(const api::SetSyncSelectiveRequest& r) = 0;
  virtual Result<api::GetSyncSelectiveResponse> GetSyncSelective(const api::GetSyncSelectiveRequest& r) = 0;
  virtual Result<api::SyncChangeListResponse> SyncChangeList(const api::SyncChangeListRequest& r) = 0;
  virtual Error StreamSyncChangeList(const concurrent::Context& ctx, const api::SyncChangeListRequest& r,
                                     const Sender<api::SyncChangeListResponse>& send) = 0;
  virtual Error SyncSelectiveMetadata(const concurrent::Context& ctx, const api::SyncSelectiveMetadataRequest& r,
                                      const Sender<api::SyncSelectiveMetadataResponse>& send) = 0;
  virtual Result<api::ResolveSyncErrorResponse> ResolveSyncError(const concurrent::Context& ctx,
                                                                 const api::ResolveSyncErrorRequest& r) = 0;
};

// Who serves each area; not owned.
struct Backends {
  SystemApi* system = nullptr;
  SettingsApi* settings = nullptr;
  StatusApi* status = nullptr;
  AccountApi* account = nullptr;
  LoginApi* login = nullptr;
  BackupApi* backup = nullptr;
  BackupManagerApi* backupManager = nullptr;
  HookApi* hooks = nullptr;
  SettingsImportApi* settingsImport = nullptr;
  SupportApi* support = nullptr;
  PhotosApi* photos = nullptr;
  RemoteApi* remote = nullptr;
  TransferApi* transfers = nullptr;
  CompletionApi* completion = nullptr;
  ThumbnailApi* thumbnails = nullptr;
  DebugApi* debug = nullptr;
  ShareApi* sharing = nullptr;
  ObserveApi* observe = nullptr;
  TrashApi* trash = nullptr;
  LocalFilesApi* localFiles = nullptr;
  FileBrowserApi* fileBrowser = nullptr;
  SyncApi* sync = nullptr;
};

// What the service run starts once the API listener serves, stops on a termination signal,
// and whose faces it hands to the adapter.
class Host {
 public:
  virtual ~Host() = default;
  // Returns once the daemon serves.
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
  virtual Backends Faces() = 0;
};

}  // namespace qorsa::localapi

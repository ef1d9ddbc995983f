// The calls of the daemon's areas: each goes to the face that the backends name for its area.
#include <string>

#include "exe/qorsad/daemon/apiserver/adapter.h"
#include "pkg/auth/loginobject.h"
#include "pkg/concurrent/context.h"
#include "pkg/log/log.h"

namespace qorsa::apiserver {

// --- start-up and configuration ----------------------------------------------------------------

grpc::Status Adapter::HandleHello(grpc::ServerContext*, const api::HelloRequest* request, api::HelloResponse* response) {
  grpc::Status st = Call("Hello", backends().system, &localapi::SystemApi::Hello, request, response);
  if (st.ok()) {
    response->mutable_daemoninfo()->set_executablepath(executable());
    response->mutable_daemoninfo()->set_logfilepath(options().logfilePath);
  }
  return st;
}

grpc::Status Adapter::HandleGetConfig(grpc::ServerContext*, const api::GetConfigRequest* request,
                                      api::GetConfigResponse* response) {
  return Call("GetConfig", backends().settings, &localapi::SettingsApi::GetConfig, request, response);
}

grpc::Status Adapter::HandleSetConfig(grpc::ServerContext*, const api::SetConfigRequest* request,
                                      api::SetConfigResponse* response) {
  return Call("SetConfig", backends().settings, &localapi::SettingsApi::SetConfig, request, response);
}

// --- login and authentication ------------------------------------------------------------------

grpc::Status Adapter::HandleTokenLogin(grpc::ServerContext*, const api::TokenLoginRequest* request,
                                       api::TokenLoginResponse* response) {
  return Call("TokenLogin", backends().login, &localapi::LoginApi::TokenLogin, request, response);
}

grpc::Status Adapter::HandleLogout(grpc::ServerContext*, const api::LogoutRequest* request,
                                   api::LogoutResponse* response) {
  return Call("Logout", backends().login, &localapi::LoginApi::Logout, request, response);
}

grpc::Status Adapter::HandleStartLogin(grpc::ServerContext*, const api::StartLoginRequest* request,
                                       api::StartLoginResponse* response) {
  return Call("StartLogin", backends().login, &localapi::LoginApi::StartLogin, request, response);
}

grpc::Status Adapter::HandleCreateOpenIDURL(grpc::ServerContext*, const api::OpenIDSetupRequest* request,
                                            api::OpenIDSetupResponse* response) {
  return Call("CreateOpenIDURL", backends().login, &localapi::LoginApi::CreateOpenIDURL, request, response);
}

grpc::Status Adapter::HandleProcessOpenIDCode(grpc::ServerContext*, const api::OpenIDCodeRequest* request,
                                              api::OpenIDCodeResponse* response) {
  return Call("ProcessOpenIDCode", backends().login, &localapi::LoginApi::ProcessOpenIDCode, request, response);
}

grpc::Status Adapter::HandleWaitForLoginAttempt(grpc::ServerContext* context, const api::WaitForLoginAttemptRequest* request,
                                                api::WaitForLoginAttemptResponse* response) {
  return CallWatched("WaitForLoginAttempt", calls(), context, backends().login,
                     &localapi::LoginApi::WaitForLoginAttempt, request, response);
}

grpc::Status Adapter::HandleParseLoginObject(grpc::ServerContext*, const api::LoginObjectParseRequest* request,
                                             api::LoginObjectParseResponse* response) {
  auth::LoginObject object;
  Error err = auth::ParseLoginObjectData(request->data(), &object);
  response->set_username(std::move(object.Username));
  response->set_token(std::move(object.AuthToken));
  response->set_realm(std::move(object.Realm));
  response->set_wellknownconfigurl(std::move(object.WellKnownLink));
  return Reply("ParseLoginObject", err);
}

grpc::Status Adapter::HandleGetAuthInfo(grpc::ServerContext*, const api::GetAuthInfoRequest* request,
                                        api::GetAuthInfoResponse* response) {
  return Call("GetAuthInfo", backends().account, &localapi::AccountApi::GetAuthInfo, request, response);
}

grpc::Status Adapter::HandleGetAuthToken(grpc::ServerContext*, const api::GetAuthTokenRequest* request,
                                         api::GetAuthTokenResponse* response) {
  return Call("GetAuthToken", backends().account, &localapi::AccountApi::GetAuthToken, request, response);
}

grpc::Status Adapter::HandleGetAccessToken(grpc::ServerContext*, const api::GetAccessTokenRequest* request,
                                           api::GetAccessTokenResponse* response) {
  return Call("GetAccessToken", backends().account, &localapi::AccountApi::GetAccessToken, request, response);
}

// --- status and pause --------------------------------------------------------------------------

grpc::Status Adapter::HandleStatus(grpc::ServerContext*, const api::StatusRequest* request,
                                   api::StatusResponse* response) {
  return Call("Status", backends().status, &localapi::StatusApi::Status, request, response);
}

grpc::Status Adapter::HandleUserStatus(grpc::ServerContext*, const api::UserStatusRequest* request,
                                       api::UserStatusResponse* response) {
  return Call("UserStatus", backends().status, &localapi::StatusApi::UserStatus, request, response);
}

grpc::Status Adapter::HandleBackupStatus(grpc::ServerContext*, const api::BackupStatusRequest* request,
                                         api::BackupStatusResponse* response) {
  return Call("BackupStatus", backends().status, &localapi::StatusApi::BackupStatus, request, response);
}

grpc::Status Adapter::HandleSyncStatus(grpc::ServerContext*, const api::SyncStatusRequest* request,
                                       api::SyncStatusResponse* response) {
  return Call("SyncStatus", backends().status, &localapi::StatusApi::SyncStatus, request, response);
}

grpc::Status Adapter::HandleDaemonStatus(grpc::ServerContext*, const api::DaemonStatusRequest* request,
                                         api::DaemonStatusResponse* response) {
  return Call("DaemonStatus", backends().status, &localapi::StatusApi::DaemonStatus, request, response);
}

grpc::Status Adapter::HandlePauseAll(grpc::ServerContext*, const api::PauseAllRequest* request,
                                     api::PauseAllResponse* response) {
  return Call("PauseAll", backends().settings, &localapi::SettingsApi::PauseAll, request, response);
}

grpc::Status Adapter::HandleResumeAll(grpc::ServerContext*, const api::ResumeAllRequest* request,
                                      api::ResumeAllResponse* response) {
  return Call("ResumeAll", backends().settings, &localapi::SettingsApi::ResumeAll, request, response);
}

grpc::Status Adapter::HandlePauseBackup(grpc::ServerContext*, const api::PauseBackupRequest* request,
                                        api::PauseBackupResponse* response) {
  return Call("PauseBackup", backends().backup, &localapi::BackupApi::PauseBackup, request, response);
}

grpc::Status Adapter::HandleResumeBackup(grpc::ServerContext*, const api::ResumeBackupRequest* request,
                                         api::ResumeBackupResponse* response) {
  return Call("ResumeBackup", backends().backup, &localapi::BackupApi::ResumeBackup, request, response);
}

// --- backups -----------------------------------------------------------------------------------

grpc::Status Adapter::HandleAddBackup(grpc::ServerContext*, const api::AddBackupRequest* request,
                                      api::AddBackupResponse* response) {
  return Call("AddBackup", backends().backup, &localapi::BackupApi::AddBackup, request, response);
}

grpc::Status Adapter::HandleRemoveBackup(grpc::ServerContext*, const api::RemoveBackupRequest* request,
                                         api::RemoveBackupResponse* response) {
  return Call("RemoveBackup", backends().backup, &localapi::BackupApi::RemoveBackup, request, response);
}

grpc::Status Adapter::HandleScan(grpc::ServerContext*, const api::ScanRequest* request, api::ScanResponse* response) {
  return Call("Scan", backends().backup, &localapi::BackupApi::Scan, request, response);
}

grpc::Status Adapter::HandleRepair(grpc::ServerContext*, const api::RepairRequest* request,
                                   api::RepairResponse* response) {
  return Call("Repair", backends().backup, &localapi::BackupApi::Repair, request, response);
}

grpc::Status Adapter::HandleRelocateBackup(grpc::ServerContext*, const api::RelocateBackupRequest* request,
                                           api::RelocateBackupResponse* response) {
  return Call("RelocateBackup", backends().backupManager, &localapi::BackupManagerApi::RelocateBackup, request,
               response);
}

grpc::Status Adapter::HandleBackupHistory(grpc::ServerContext*, const api::BackupHistoryRequest* request,
                                          api::BackupHistoryResponse* response) {
  return Call("BackupHistory", backends().backupManager, &localapi::BackupManagerApi::BackupHistory, request,
               response);
}

grpc::Status Adapter::HandleListRoots(grpc::ServerContext*, const api::ListRootsRequest* request,
                                      api::ListRootsResponse* response) {
  return Call("ListRoots", backends().backupManager, &localapi::BackupManagerApi::ListRoots, request, response);
}

grpc::Status Adapter::HandleStreamBackupErrors(grpc::ServerContext* context, const api::BackupErrorsRequest* request,
                                               grpc::ServerWriter<api::BackupErrorsResponse>* writer) {
  return StreamCall(*this, "StreamBackupErrors", context, backends().backupManager,
                    &localapi::BackupManagerApi::StreamBackupErrors, request, writer);
}

grpc::Status Adapter::HandleAddIgnorePattern(grpc::ServerContext*, const api::AddIgnorePatternRequest* request,
                                             api::AddIgnorePatternResponse* response) {
  return Call("AddIgnorePattern", backends().backupManager, &localapi::BackupManagerApi::AddIgnorePattern, request,
               response);
}

grpc::Status Adapter::HandleRemoveIgnorePattern(grpc::ServerContext*, const api::RemoveIgnorePatternRequest* request,
                                                api::RemoveIgnorePatternResponse* response) {
  return Call("RemoveIgnorePattern", backends().backupManager, &localapi::BackupManagerApi::RemoveIgnorePattern,
               request, response);
}

grpc::Status Adapter::HandleListIgnorePattern(grpc::ServerContext*, const api::ListIgnorePatternRequest* request,
                                              api::ListIgnorePatternResponse* response) {
  return Call("ListIgnorePattern", backends().backupManager, &localapi::BackupManagerApi::ListIgnorePattern,
               request, response);
}

// --- devices and web hooks ---------------------------------------------------------------------

grpc::Status Adapter::HandleGetRemoteDeviceNames(grpc::ServerContext*, const api::GetRemoteDeviceNamesRequest* request,
                                                 api::GetRemoteDeviceNamesResponse* response) {
  return Call("GetRemoteDeviceNames", backends().account, &localapi::AccountApi::GetRemoteDeviceNames, request,
               response);
}

grpc::Status Adapter::HandleCreateDevice(grpc::ServerContext* context, const api::CreateDeviceRequest* request,
                                         api::CreateDeviceResponse* response) {
  return CallWithContext(*this, "CreateDevice", context, backends().account, &localapi::AccountApi::CreateDevice,
                         request, response);
}

grpc::Status Adapter::HandleLinkDevice(grpc::ServerContext* context, const api::LinkDeviceRequest* request,
                                       api::LinkDeviceResponse* response) {
  return CallWithContext(*this, "LinkDevice", context, backends().account, &localapi::AccountApi::LinkDevice,
                         request, response);
}

grpc::Status Adapter::HandleResetLocalDevice(grpc::ServerContext*, const api::ResetLocalDeviceRequest* request,
                                             api::ResetLocalDeviceResponse* response) {
  return Call("ResetLocalDevice", backends().account, &localapi::AccountApi::ResetLocalDevice, request, response);
}

grpc::Status Adapter::HandleRestoreLocalDevice(grpc::ServerContext*, const api::RestoreLocalDeviceRequest* request,
                                               api::RestoreLocalDeviceResponse* response) {
  return Call("RestoreLocalDevice", backends().account, &localapi::AccountApi::RestoreLocalDevice, request,
               response);
}

grpc::Status Adapter::HandleWebhookAdd(grpc::ServerContext*, const api::WebhookAddRequest* request,
                                       api::WebhookAddResponse* response) {
  return Call("WebhookAdd", backends().hooks, &localapi::HookApi::WebhookAdd, request, response);
}

grpc::Status Adapter::HandleWebhookRemove(grpc::ServerContext*, const api::WebhookRemoveRequest* request,
                                          api::WebhookRemoveResponse* response) {
  return Call("WebhookRemove", backends().hooks, &localapi::HookApi::WebhookRemove, request, response);
}

grpc::Status Adapter::HandleWebhookList(grpc::ServerContext*, const api::WebhookListRequest* request,
                                        api::WebhookListResponse* response) {
  return Call("WebhookList", backends().hooks, &localapi::HookApi::WebhookList, request, response);
}

// --- logs, feedback, settings import, cloud tests ---------------------------------------------

grpc::Status Adapter::HandleUploadLogs(grpc::ServerContext*, const api::UploadLogsRequest* request,
                                       api::UploadLogsResponse* response) {
  return Call("UploadLogs", backends().support, &localapi::SupportApi::UploadLogs, request, response);
}

grpc::Status Adapter::HandleExportLogs(grpc::ServerContext*, const api::ExportLogsRequest* request,
                                       api::ExportLogsResponse* response) {
  if (request->localzippath().empty()) return Answer(errors::New("LocalZipPath is required"));
  return Call("ExportLogs", backends().support, &localapi::SupportApi::ExportLogs, request, response);
}

grpc::Status Adapter::HandleSendFeedback(grpc::ServerContext* context, const api::SendFeedbackRequest* request,
                                         api::SendFeedbackResponse* response) {
  return CallWatched("SendFeedback", calls(), context, backends().support, &localapi::SupportApi::SendFeedback, request,
                     response);
}

grpc::Status Adapter::HandleStartAutoInstallerImport(grpc::ServerContext*,
                                                     const api::StartAutoInstallerImportRequest* request,
                                                     api::StartAutoInstallerImportResponse* response) {
  return Call("StartAutoInstallerImport", backends().settingsImport,
               &localapi::SettingsImportApi::StartAutoInstallerImport, request, response);
}

grpc::Status Adapter::HandleStartSettingsImport(grpc::ServerContext*, const api::StartSettingsImportRequest* request,
                                                grpc::ServerWriter<api::StartSettingsImportResponse>* writer) {
  constexpr std::string_view kMethod = "/api.Qorsa/StartSettingsImport";
  // The client learns at once that the import is under way; without it nothing starts.
  api::StartSettingsImportResponse first;
  first.set_progress(1);
  if (!Send(kMethod, writer, first)) return Answer(ErrSendFailed());
  localapi::SettingsImportApi* importer = backends().settingsImport;
  if (importer == nullptr) return Reply("StartSettingsImport", errors::ErrNotImplemented());
  Error err = importer->StartSettingsImport(*request, [this, writer, kMethod](const api::StartSettingsImportResponse& m) {
    // A client that stops listening does not stop the import.
    if (!Send(kMethod, writer, m)) {
      log::Printf("Error returning progress for settings import {}", ErrSendFailed().Message());
    }
    return Error();
  });
  return Reply("StartSettingsImport", err);
}

grpc::Status Adapter::HandleFinishSettingsImport(grpc::ServerContext*, const api::FinishSettingsImportRequest* request,
                                                 api::FinishSettingsImportResponse* response) {
  // Answered in every case: the import's end needs nothing of the client.
  if (backends().settingsImport == nullptr) return grpc::Status::OK;
  return Call("FinishSettingsImport", backends().settingsImport, &localapi::SettingsImportApi::FinishSettingsImport,
               request, response);
}

grpc::Status Adapter::HandleTestProxy(grpc::ServerContext*, const api::TestProxyRequest* request,
                                      api::TestProxyResponse* response) {
  return Call("TestProxy", backends().support, &localapi::SupportApi::TestProxy, request, response);
}

grpc::Status Adapter::HandleCheckFeature(grpc::ServerContext*, const api::CheckFeatureRequest* request,
                                         api::CheckFeatureResponse* response) {
  return Call("CheckFeature", backends().support, &localapi::SupportApi::CheckFeature, request, response);
}

grpc::Status Adapter::HandleSystemStatusUpdate(grpc::ServerContext*, const api::SystemStatusUpdateRequest* request,
                                               api::SystemStatusUpdateResponse* response) {
  std::string action = api::SystemStatusUpdateRequest::SystemAction_Name(request->action());
  if (action.empty()) action = std::to_string(static_cast<int>(request->action()));
  log::Printf("SystemStatusUpdate {}", action);
  if (backends().system == nullptr) return grpc::Status::OK;
  return Call("SystemStatusUpdate", backends().system, &localapi::SystemApi::SystemStatusUpdate, request, response);
}

// --- state streams -----------------------------------------------------------------------------

grpc::Status Adapter::HandleStreamAppState(grpc::ServerContext* context, const api::StreamAppStateRequest* request,
                                           grpc::ServerWriter<api::StreamAppStateResponse>* writer) {
  return StreamCall(*this, "StreamAppState", context, backends().status, &localapi::StatusApi::StreamAppState, request,
                    writer);
}

grpc::Status Adapter::HandleStreamBackupState(grpc::ServerContext* context,
                                              const api::StreamBackupStateRequest* request,
                                              grpc::ServerWriter<api::StreamBackupStateResponse>* writer) {
  return StreamCall(*this, "StreamBackupState", context, backends().status, &localapi::StatusApi::StreamBackupState,
                    request, writer);
}

grpc::Status Adapter::HandleStreamSyncState(grpc::ServerContext* context, const api::StreamSyncStateRequest* request,
                                            grpc::ServerWriter<api::StreamSyncStateResponse>* writer) {
  return StreamCall(*this, "StreamSyncState", context, backends().status, &localapi::StatusApi::StreamSyncState,
                    request, writer);
}

grpc::Status Adapter::HandleGetUserNotifications(grpc::ServerContext* context,
                                                 const api::GetUserNotificationsRequest* request,
                                                 grpc::ServerWriter<api::GetUserNotificationsResponse>* writer) {
  return StreamCall(*this, "GetUserNotifications", context, backends().status,
                    &localapi::StatusApi::GetUserNotifications, request, writer);
}

// --- photo library -----------------------------------------------------------------------------

grpc::Status Adapter::HandleGetYears(grpc::ServerContext* context, const photos::ListYearSegmentsRequest* request,
                                     photos::ListYearSegmentsResponse* response) {
  return CallWithContext(*this, "GetYears", context, backends().photos, &localapi::PhotosApi::GetYears, request,
                         response);
}

grpc::Status Adapter::HandleGetMonthsForYear(grpc::ServerContext* context,
                                             const photos::ListMonthSegmentsRequest* request,
                                             photos::ListMonthSegmentsResponse* response) {
  return CallWithContext(*this, "GetMonthsForYear", context, backends().photos, &localapi::PhotosApi::GetMonthsForYear,
                         request, response);
}

grpc::Status Adapter::HandleListCollections(grpc::ServerContext* context, const photos::ListCollectionsRequest* request,
                                            photos::ListCollectionsResponse* response) {
  return CallWithContext(*this, "ListCollections", context, backends().photos, &localapi::PhotosApi::ListCollections,
                         request, response);
}

grpc::Status Adapter::HandleListCollectionPhotos(grpc::ServerContext* context,
                                                 const photos::ListCollectionPhotosRequest* request,
                                                 photos::ListCollectionPhotosResponse* response) {
  return CallWithContext(*this, "ListCollectionPhotos", context, backends().photos,
                         &localapi::PhotosApi::ListCollectionPhotos, request, response);
}

grpc::Status Adapter::HandleGetThumb(grpc::ServerContext* context, const photos::GetThumbRequest* request,
                                     photos::GetThumbResponse* response) {
  return CallWithContext(*this, "GetThumb", context, backends().photos, &localapi::PhotosApi::GetThumb, request,
                         response);
}

grpc::Status Adapter::HandleGetPhoto(grpc::ServerContext* context, const photos::GetPhotoRequest* request,
                                     photos::GetPhotoResponse* response) {
  return CallWithContext(*this, "GetPhoto", context, backends().photos, &localapi::PhotosApi::GetPhoto, request,
                         response);
}

}  // namespace qorsa::apiserver

// QorsaApi: the daemon's one handle on the cloud service, a front over the per-area clients
// (files, downloads, uploads, account, devices, sharing, push, photos) that share one
// connection. New code takes the area client it needs; the front forwards every call to one.
#pragma once

#include <memory>
#include <string>

#include "pkg/concurrent/clock.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/network/qftp/accountclient.h"
#include "pkg/network/qftp/connection.h"
#include "pkg/network/qftp/devices.h"
#include "pkg/network/qftp/downloads.h"
#include "pkg/network/qftp/files.h"
#include "pkg/network/qftp/photos_client.h"
#include "pkg/network/qftp/push.h"
#include "pkg/network/qftp/sharing.h"
#include "pkg/network/qftp/transport.h"
#include "pkg/network/qftp/uploads.h"

namespace qorsa::qftp {

class QorsaApi final : public RemoteIO {
 public:
  // The endpoints' extra CA (ca_file) must already be loaded into httputil's trusted roots.
  // clock times the clients' own waits and limits.
  static std::shared_ptr<QorsaApi> New(std::shared_ptr<Auth> auth, endpoints::Endpoints e, concurrent::Clock& clock);

  // --- the shared connection and the area clients -------------------------------------------
  const std::shared_ptr<Connection>& connection() const { return conn_; }
  const std::shared_ptr<FilesClient>& files() const { return files_; }
  const std::shared_ptr<DownloadsClient>& downloads() const { return downloads_; }
  const std::shared_ptr<UploadsClient>& uploads() const { return uploads_; }
  const std::shared_ptr<AccountClient>& account() const { return account_; }
  const std::shared_ptr<DevicesClient>& devices() const { return devices_; }
  const std::shared_ptr<SharingClient>& sharing() const { return sharing_; }
  const std::shared_ptr<PushClient>& push() const { return push_; }
  const std::shared_ptr<PhotosClient>& photos() const { return photos_; }

  const std::shared_ptr<Transport>& transport() const { return conn_->transport(); }
  const endpoints::Endpoints& Endpoints() const { return conn_->Endpoints(); }
  FeatureToggleChecker& familyChecker() { return conn_->familyChecker(); }
  void SetTrace(bool on) { conn_->SetTrace(on); }
  std::string Username() { return conn_->Username(); }

  using ProgressFunc = DownloadsClient::ProgressFunc;
  using BatchFunc = DownloadsClient::BatchFunc;
  using CursorAnswer = PushClient::CursorAnswer;
  using Page = FilesClient::Page;
  using FolderFunc = FilesClient::FolderFunc;
  using FileFunc = FilesClient::FileFunc;
  using StreamCounts = FilesClient::StreamCounts;
  using SelectiveFunc = FilesClient::SelectiveFunc;
  using CustomerChange = AccountClient::CustomerChange;
  using RootLister = DevicesClient::RootLister;
  using AlbumFunc = PhotosClient::AlbumFunc;
  void SetJobPollInterval(std::chrono::milliseconds d) { files_->SetJobPollInterval(d); }
  void SetBackupRootLister(RootLister l) { devices_->SetBackupRootLister(std::move(l)); }
  PhotoAlbumCache& albumCache() { return photos_->albumCache(); }

  // --- files ---
  Error TestProxy(const settings::ProxySettings& s) { return files_->TestProxy(s); }
  Result<GetPathResponse> GetPath(const remotepath::RPath& p, const std::string& sort, int64_t limit,
                                  bool includeChildren, bool includeDeleted, const std::string& cursor,
                                  bool includeThumb) {
    return files_->GetPath(p, sort, limit, includeChildren, includeDeleted, cursor, includeThumb);
  }
  Result<PathItem> FolderListingCustomizable(const remotepath::RPath& p, bool includeChildren, bool includeDeleted,
                                             bool includeThumb) {
    return files_->FolderListingCustomizable(p, includeChildren, includeDeleted, includeThumb);
  }
  Result<PathItem> FolderListing(const remotepath::RPath& p) { return files_->FolderListing(p); }
  Result<GetPathResponse> PagedFolderListing(const remotepath::RPath& p, const std::string& cursor, int64_t limit) {
    return files_->PagedFolderListing(p, cursor, limit);
  }
  Result<bool> PathIsFile(const remotepath::RPath& p) { return files_->PathIsFile(p); }
  Error Restore(const remotepath::RPath& p) { return files_->Restore(p); }
  Error DeletePermanently(const remotepath::RPath& p) { return files_->DeletePermanently(p); }
  Result<ListStreamResult> ModeListStream() { return files_->ModeListStream(); }
  Result<PathItem> Move(const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict) {
    return files_->Move(from, to, conflict);
  }
  Result<PathItem> Copy(const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict) {
    return files_->Copy(from, to, conflict);
  }
  Result<PathItem> CreateFolder(const remotepath::RPath& p, const std::string& conflict) {
    return files_->CreateFolder(p, conflict);
  }
  Error Delete(const concurrent::Context& ctx, const remotepath::RPath& p) { return files_->Delete(ctx, p); }
  Result<std::string> RenameRemoteBackup(const concurrent::Context& ctx, const remotepath::RPath& from,
                                         const remotepath::RPath& to) {
    return files_->RenameRemoteBackup(ctx, from, to);
  }
  Result<bool> FileExists(const remotepath::RPath& p) { return files_->FileExists(p); }
  Result<net::qorsa::openapi::file::v2::ListRevisionsResponse> ListRevisions(const remotepath::RPath& p) {
    return files_->ListRevisions(p);
  }
  Result<std::vector<net::qorsa::openapi::file::v2::PathItem>> RecentFiles() { return files_->RecentFiles(); }
  Result<PathItem> GrpcGetPath(const remotepath::RPath& p, uint32_t pageSize = 0) {
    return files_->GrpcGetPath(p, pageSize);
  }
  Result<PathItem> SimpleFolderListing(const remotepath::RPath& p) { return files_->SimpleFolderListing(p); }
  Result<Page> GetPathPaged(const concurrent::Context& ctx, const remotepath::RPath& p, const std::string& cursor,
                            uint32_t limit, net::qorsa::openapi::file::v2::GetPathRequest::Sort sort) {
    return files_->GetPathPaged(ctx, p, cursor, limit, sort);
  }
  Result<net::qorsa::openapi::job::v1::GetBackgroundJobResponse> QueryBackgroundJobStatus(const std::string& id) {
    return files_->QueryBackgroundJobStatus(id);
  }
  Result<std::string> DeleteMountpoint(const remotepath::RPath& p) { return files_->DeleteMountpoint(p); }
  Result<std::string> ToEncodedContentRef(const remotepath::RPath& p) { return files_->ToEncodedContentRef(p); }
  Error ListStream(const concurrent::Context& ctx, const net::qorsa::openapi::file::v2::ListFolderStreamRequest& req,
                   const FolderFunc& folder, const FileFunc& file, StreamCounts* counts) {
    return files_->ListStream(ctx, req, folder, file, counts);
  }
  std::pair<ListStreamResult, Error> SimpleListTreeStream(const concurrent::Context& ctx, const remotepath::RPath& p) {
    return files_->SimpleListTreeStream(ctx, p);
  }
  std::pair<ListStreamResult, Error> SimpleListTreeStreamSyncRoot(const concurrent::Context& ctx) {
    return files_->SimpleListTreeStreamSyncRoot(ctx);
  }
  std::pair<int64_t, Error> GetRemoteSyncSelectiveMetadata(bool withBytes, const SelectiveFunc& fn) {
    return files_->GetRemoteSyncSelectiveMetadata(withBytes, fn);
  }
  Result<PathItem> SimpleListFolderStream(remotepath::Module m, const std::string& path) {
    return files_->SimpleListFolderStream(m, path);
  }

  // --- downloads ---
  Error ListDownloadableForPathFunc(const remotepath::RPath& p, const ProgressFunc& progress, const BatchFunc& batch,
                                    SelectionFilter& filter) {
    return downloads_->ListDownloadableForPathFunc(p, progress, batch, filter);
  }
  Result<DownloadList> ListDownloadableForPath(const remotepath::RPath& p, const ProgressFunc& progress) {
    return downloads_->ListDownloadableForPath(p, progress);
  }
  Result<DownloadBody> DownloadFile(const DownloadRequest& req) override { return downloads_->DownloadFile(req); }
  Result<std::string> Locate(const net::qorsa::openapi::ContentRef& ref) override { return downloads_->Locate(ref); }
  Result<std::string> LocateEncodedContentRef(const std::string& encoded) override {
    return downloads_->LocateEncodedContentRef(encoded);
  }

  // --- uploads ---
  Result<AllocateFileResponse> Allocate(const AllocateFileRequest& req) { return uploads_->Allocate(req); }
  Result<std::string> AllocateDebug(const concurrent::Context& ctx, const remotepath::RPath& path,
                                    const std::string& md5, int64_t size) {
    return uploads_->AllocateDebug(ctx, path, md5, size);
  }
  Result<std::set<std::string>> GetMissing() { return uploads_->GetMissing(); }
  Error StoreReuploadStats(int64_t found, int64_t lookedFor, const std::vector<std::string>& errs,
                           std::chrono::nanoseconds duration, const std::string& deviceID) {
    return uploads_->StoreReuploadStats(found, lookedFor, errs, duration, deviceID);
  }

  // --- account ---
  Result<net::qorsa::openapi::customer::v2::Customer> GetCustomer() { return account_->GetCustomer(); }
  Result<net::qorsa::openapi::subscription::v2::GetPaymentInfoResponse> GetPaymentInfo(
      const std::string& languageCode) {
    return account_->GetPaymentInfo(languageCode);
  }
  Result<bool> CheckFeatureToggle(const std::string& id) { return account_->CheckFeatureToggle(id); }
  Error StreamCustomerChanges(const concurrent::Context& ctx, const CustomerChange& fn) {
    return account_->StreamCustomerChanges(ctx, fn);
  }

  // --- devices ---
  Result<std::string> CreateDevice(const std::string& installationID, const std::string& displayName,
                                   const std::string& type) {
    return devices_->CreateDevice(installationID, displayName, type);
  }
  Error ModifyDevice(const std::string& id, const std::string& installationID, const std::string& displayName,
                     const std::string& type) {
    return devices_->ModifyDevice(id, installationID, displayName, type);
  }
  Result<std::vector<Device>> ListDevices() { return devices_->ListDevices(); }
  Result<std::vector<Device>> MatchDevice(const std::string& installationID, const std::string& name) {
    return devices_->MatchDevice(installationID, name);
  }
  Result<Device> GetDevice(const std::string& id) { return devices_->GetDevice(id); }
  Error DeleteDevice(const std::string& id) { return devices_->DeleteDevice(id); }
  Result<AutoSetupData> GetAutoSetupData(const std::string& code) { return devices_->GetAutoSetupData(code); }
  Error CreateMountpoint(const std::string& device, const std::string& name) {
    return devices_->CreateMountpoint(device, name);
  }
  Result<MountPoint> GetMountpoint(const std::string& path) { return devices_->GetMountpoint(path); }
  Error PushVersionUpdate(const std::string& deviceName, const std::string& deviceID, const std::string& version) {
    return devices_->PushVersionUpdate(deviceName, deviceID, version);
  }
  Error RenameSession(const std::string& deviceName) { return devices_->RenameSession(deviceName); }
  Result<std::string> GetSessionName(const std::string& sessionID) { return devices_->GetSessionName(sessionID); }
  Result<BackupDeviceCheckTask> GetBackupDeviceCheckTask(const std::string& deviceID) {
    return devices_->GetBackupDeviceCheckTask(deviceID);
  }
  Error ReportBackupDeviceCheckResult(
      const std::string& id,
      const net::qorsa::openapi::chore::v1::ReportBackupDeviceCheckTaskResultRequest::Report& report) {
    return devices_->ReportBackupDeviceCheckResult(id, report);
  }

  // --- sharing ---
  Result<std::string> ShareEnable(const remotepath::RPath& p, bool isFolder, const std::string& password) {
    return sharing_->ShareEnable(p, isFolder, password);
  }
  Error ShareDisable(const remotepath::RPath& p) { return sharing_->ShareDisable(p); }
  Result<ShareInfo> GetShareInfo(const remotepath::RPath& p) { return sharing_->GetShareInfo(p); }
  Result<std::vector<CollaborativeFolder>> ListCollaborativeFolders() { return sharing_->ListCollaborativeFolders(); }
  Result<InviteInfo> ShareFolderWith(const remotepath::RPath& p, const std::string& email) {
    return sharing_->ShareFolderWith(p, email);
  }
  Error ShareAcceptInvite(const std::string& key) { return sharing_->ShareAcceptInvite(key); }
  Error ListShares() { return sharing_->ListShares(); }
  Error LeaveShare(const remotepath::RPath& p) { return sharing_->LeaveShare(p); }
  Result<net::qorsa::openapi::sharing::v2::LookupShareResponse> LookupShare(const std::string& shareID,
                                                                            const std::string& password) {
    return sharing_->LookupShare(shareID, password);
  }

  // --- push ---
  Error Ping() { return push_->Ping(); }
  Result<CursorAnswer> Cursor(const std::string& prev) { return push_->Cursor(prev); }
  std::pair<WebsocketToken, Error> Verify(const std::string& token, const std::string& username,
                                          const std::string& nonce) {
    return push_->Verify(token, username, nonce);
  }
  Error RegisterToken(const std::string& token, const std::string& username, const std::string& nonce) {
    return push_->RegisterToken(token, username, nonce);
  }
  Error CheckToken(const std::string& token, const std::string& username, const std::string& nonce) {
    return push_->CheckToken(token, username, nonce);
  }

  // --- photos ---
  void SetPhotoClock(concurrent::Clock& clock) { return photos_->SetPhotoClock(clock); }
  Result<PhotosService*> PhotosServer() { return photos_->PhotosServer(); }
  Result<PathItem> photosListing(const remotepath::RPath& p) { return photos_->photosListing(p); }
  Result<PhotoPathGRPC> newPhotoPathGRPC(const remotepath::RPath& p) { return photos_->newPhotoPathGRPC(p); }
  Result<PhotoPathGRPC> NewPhotoPath(const remotepath::RPath& p) { return photos_->NewPhotoPath(p); }
  Result<bool> photoPathIsFile(const remotepath::RPath& p) { return photos_->photoPathIsFile(p); }
  Error ListAlbumsByTypeGRPC(int32_t type, const AlbumFunc& fn) { return photos_->ListAlbumsByTypeGRPC(type, fn); }
  Result<std::string> lookupAlbumID(int32_t type, const std::string& name) {
    return photos_->lookupAlbumID(type, name);
  }
  Error ListAlbumPhotosGRPC(const remotepath::RPath& p, const std::function<Error(const photos::Photo&)>& fn,
                            const std::string& photoName) {
    return photos_->ListAlbumPhotosGRPC(p, fn, photoName);
  }
  Result<std::string> photoAlbumShareEnable(const PhotosAlbum& album) { return photos_->photoAlbumShareEnable(album); }
  Error photoAlbumShareDisable(const PhotosAlbum& album) { return photos_->photoAlbumShareDisable(album); }
  Result<TimelineIndex> GetTimelineIndex() { return photos_->GetTimelineIndex(); }
  Result<std::vector<RestPhoto>> performSingleTimelineRequest(const TimelineRequest& req) {
    return photos_->performSingleTimelineRequest(req);
  }
  Result<PathItem> ListTimelineFromTo(const TimelineRequest& req) { return photos_->ListTimelineFromTo(req); }
  Error ListDownloadablePhotosForPath(const remotepath::RPath& p, const ProgressFunc& progress,
                                      const BatchFunc& batch) {
    return photos_->ListDownloadablePhotosForPath(p, progress, batch);
  }
  Result<std::string> GetThumbnailForPhotos(const std::string& md5, const std::string& suffix) {
    return photos_->GetThumbnailForPhotos(md5, suffix);
  }
  Result<std::string> GetAlbumThumbnail(const remotepath::RPath& p) { return photos_->GetAlbumThumbnail(p); }
  Result<std::string> GetAlbumThumbnailGRPC(const remotepath::RPath& p) { return photos_->GetAlbumThumbnailGRPC(p); }
  Result<std::string> GetData(httputil::Request& req) { return photos_->GetData(req); }

 private:
  explicit QorsaApi(std::shared_ptr<Connection> conn);

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<PhotosClient> photos_;
  std::shared_ptr<FilesClient> files_;
  std::shared_ptr<SharingClient> sharing_;
  std::shared_ptr<UploadsClient> uploads_;
  std::shared_ptr<DownloadsClient> downloads_;
  std::shared_ptr<AccountClient> account_;
  std::shared_ptr<DevicesClient> devices_;
  std::shared_ptr<PushClient> push_;
};

}  // namespace qorsa::qftp

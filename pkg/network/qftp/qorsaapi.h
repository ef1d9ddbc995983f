// QorsaApi: the daemon's one handle on the cloud service. REST calls go through its transport;
// gRPC calls through one connection made on first use and kept for the life of the process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <utility>
#include <vector>

#include "net/qorsa/openapi/chore/v1/chore.v1.pb.h"
#include "net/qorsa/openapi/customer/customer.v2.pb.h"
#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "net/qorsa/openapi/sharing/v2/sharing.v2.pb.h"
#include "pkg/errors/errors.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/network/qftp/liststream.h"
#include "pkg/network/qftp/pathitem.h"
#include "pkg/network/qftp/photos.h"
#include "pkg/network/qftp/port.h"
#include "pkg/network/qftp/remote.h"
#include "net/qorsa/openapi/subscription/payment.v2.pb.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/context.h"
#include "pkg/network/qftp/transport.h"

namespace settings {
class ProxySettings;
}

namespace qorsa::qftp {

class GrpcClient;

// The path lookup through a given transport (the proxy test uses its own).
Result<GetPathResponse> GetPath(Transport& t, const std::string& newerRest, const GetPathRequest& body);
Error SimplePathRequest(Transport& t, const std::string& newerRest, const remotepath::RPath& p, const std::string& op);
// Answer bodies read by the client, exposed for the fuzz targets.
Result<AutoSetupData> DecodeAutoSetupData(std::string_view body);
Result<ShareInfo> DecodeShareInfo(std::string_view body, const remotepath::RPath& p);

class QorsaApi;

// Whether the REST client may dial both address families at once: the service's toggle
// "desktop.ipv6-http", kept an hour; a failure answers false and is asked again at the next dial.
class FeatureToggleChecker final : public httputil::FamilyChecker {
 public:
  explicit FeatureToggleChecker(concurrent::Clock& clock) : clock_(&clock) {}
  void Bind(std::weak_ptr<QorsaApi> api);
  bool CanUseIpv6() override;

 private:
  std::mutex mu_;
  std::weak_ptr<QorsaApi> api_;
  concurrent::Clock* clock_;
  std::optional<concurrent::Time> lastChecked_;
  bool result_ = false;
};

class QorsaApi final : public RemoteIO {
 public:
  // The endpoints' extra CA (ca_file) must already be loaded into httputil's trusted roots.
  // clock times the client's own waits and limits.
  static std::shared_ptr<QorsaApi> New(std::shared_ptr<Auth> auth, endpoints::Endpoints e, concurrent::Clock& clock);
  ~QorsaApi();

  const std::shared_ptr<Transport>& transport() const { return transport_; }
  const endpoints::Endpoints& Endpoints() const { return endpoints_; }
  // The address-family test of the REST client's dials.
  FeatureToggleChecker& familyChecker() { return *checker_; }
  void SetTrace(bool on);
  std::string Username() { return auth_->Username(); }

  // The shared gRPC client, made on first use; a failure makes nothing and is returned as is.
  Result<GrpcClient*> getGrpcClient();

  // Lists the sync area's root through the given proxy over REST, then over gRPC; the daemon's
  // own proxy choice and connections stay as they are.
  Error TestProxy(const settings::ProxySettings& s);
  // EventService.Ping, 10 s.
  Error Ping();
  // CustomerService.GetCustomer, 10 s; errors labelled "grpc.GetCustomer".
  Result<net::qorsa::openapi::customer::v2::Customer> GetCustomer();
  // AuthService.RegisterSession with app type "linux", 10 s; nothing is sent for an empty name.
  Error PushVersionUpdate(const std::string& deviceName, const std::string& deviceID, const std::string& version);

  // --- REST path lookup and listings --------------------------------------------------------
  Result<GetPathResponse> GetPath(const remotepath::RPath& p, const std::string& sort, int64_t limit,
                                  bool includeChildren, bool includeDeleted, const std::string& cursor,
                                  bool includeThumb);
  // The folder with the children of every page; fails for a file.
  Result<PathItem> FolderListingCustomizable(const remotepath::RPath& p, bool includeChildren, bool includeDeleted,
                                             bool includeThumb);
  Result<PathItem> FolderListing(const remotepath::RPath& p);
  Result<GetPathResponse> PagedFolderListing(const remotepath::RPath& p, const std::string& cursor, int64_t limit);
  Result<bool> PathIsFile(const remotepath::RPath& p);
  Error Restore(const remotepath::RPath& p);
  Error DeletePermanently(const remotepath::RPath& p);

  // --- downloads ----------------------------------------------------------------------------
  using ProgressFunc = std::function<bool(const measure::Count&)>;
  using BatchFunc = std::function<void(const std::vector<Downloadable>&)>;
  // Walks the folder tree with up to six listings at once; callbacks run on the caller's task.
  Error ListDownloadableForPathFunc(const remotepath::RPath& p, const ProgressFunc& progress, const BatchFunc& batch,
                                    SelectionFilter& filter);
  Result<DownloadList> ListDownloadableForPath(const remotepath::RPath& p, const ProgressFunc& progress);
  Result<DownloadBody> DownloadFile(const DownloadRequest& req) override;

  // --- legacy REST and the file-system API --------------------------------------------------
  Error RenameSession(const std::string& deviceName);
  struct CursorAnswer {
    std::string Cursor;
    bool Changed = false;
  };
  Result<CursorAnswer> Cursor(const std::string& prev);
  Result<std::string> GetSessionName(const std::string& sessionID);
  Error CreateMountpoint(const std::string& device, const std::string& name);
  Result<MountPoint> GetMountpoint(const std::string& path);
  Result<ListStreamResult> ModeListStream();

  // --- auto-setup ---------------------------------------------------------------------------
  Result<AutoSetupData> GetAutoSetupData(const std::string& code);

  // --- websocket tokens: the websocket service verifies, the token server registers and checks;
  // only over https. Verify gives back the record it was given, also with its error.
  std::pair<WebsocketToken, Error> Verify(const std::string& token, const std::string& username,
                                          const std::string& nonce);
  Error RegisterToken(const std::string& token, const std::string& username, const std::string& nonce);
  Error CheckToken(const std::string& token, const std::string& username, const std::string& nonce);

  // --- file operations over gRPC ------------------------------------------------------------
  Result<PathItem> Move(const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict);
  Result<PathItem> Copy(const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict);
  Result<PathItem> CreateFolder(const remotepath::RPath& p, const std::string& conflict);
  // Waits for the deletion's background job, if the service gives one.
  Error Delete(const concurrent::Context& ctx, const remotepath::RPath& p);
  // The background job's identifier, empty when the service moved the folder at once.
  Result<std::string> RenameRemoteBackup(const concurrent::Context& ctx, const remotepath::RPath& from,
                                         const remotepath::RPath& to);
  Result<std::string> DeleteMountpoint(const remotepath::RPath& p);
  Result<bool> FileExists(const remotepath::RPath& p);
  Result<net::qorsa::openapi::file::v2::ListRevisionsResponse> ListRevisions(const remotepath::RPath& p);
  Result<std::vector<net::qorsa::openapi::file::v2::PathItem>> RecentFiles();
  // Every page of the folder over gRPC (page size 100 when 0).
  Result<PathItem> GrpcGetPath(const remotepath::RPath& p, uint32_t pageSize = 0);
  Result<PathItem> SimpleFolderListing(const remotepath::RPath& p);
  struct Page {
    net::qorsa::openapi::file::v2::PathItem Item;
    std::string Cursor;
  };
  Result<Page> GetPathPaged(const concurrent::Context& ctx, const remotepath::RPath& p, const std::string& cursor,
                            uint32_t limit, net::qorsa::openapi::file::v2::GetPathRequest::Sort sort);
  Result<net::qorsa::openapi::job::v1::GetBackgroundJobResponse> QueryBackgroundJobStatus(const std::string& id);
  // The pause between two job status queries (5 s).
  void SetJobPollInterval(std::chrono::milliseconds d) { jobPoll_ = d; }

  // --- uploads ------------------------------------------------------------------------------
  Result<AllocateFileResponse> Allocate(const AllocateFileRequest& req);
  Result<net::qorsa::openapi::sharing::v2::LookupShareResponse> LookupShare(const std::string& shareID,
                                                                            const std::string& password);

  // --- streamed listings --------------------------------------------------------------------
  using FolderFunc = std::function<Error(const remotepath::RPath&)>;
  using FileFunc = std::function<Error(const net::qorsa::openapi::file::v2::SimpleFile&)>;
  struct StreamCounts {
    int64_t Files = 0, Folders = 0, Bytes = 0;
  };
  // The counts are filled even when an error is returned.
  Error ListStream(const concurrent::Context& ctx, const net::qorsa::openapi::file::v2::ListFolderStreamRequest& req,
                   const FolderFunc& folder, const FileFunc& file, StreamCounts* counts);
  // The partial result comes with the error.
  std::pair<ListStreamResult, Error> SimpleListTreeStream(const concurrent::Context& ctx, const remotepath::RPath& p);
  std::pair<ListStreamResult, Error> SimpleListTreeStreamSyncRoot(const concurrent::Context& ctx);
  using SelectiveFunc = std::function<Error(const std::string& name, bool folder, int64_t bytes)>;
  std::pair<int64_t, Error> GetRemoteSyncSelectiveMetadata(bool withBytes, const SelectiveFunc& fn);
  Result<PathItem> SimpleListFolderStream(remotepath::Module m, const std::string& path);

  // --- content references -------------------------------------------------------------------
  Result<std::string> ToEncodedContentRef(const remotepath::RPath& p);
  Result<std::string> Locate(const net::qorsa::openapi::ContentRef& ref) override;
  Result<std::string> LocateEncodedContentRef(const std::string& encoded) override;

  // --- sharing ------------------------------------------------------------------------------
  Result<std::string> ShareEnable(const remotepath::RPath& p, bool isFolder, const std::string& password);
  Error ShareDisable(const remotepath::RPath& p);
  Result<ShareInfo> GetShareInfo(const remotepath::RPath& p);
  Result<std::vector<CollaborativeFolder>> ListCollaborativeFolders();
  Result<InviteInfo> ShareFolderWith(const remotepath::RPath& p, const std::string& email);
  Error ShareAcceptInvite(const std::string& key);
  Error ListShares();
  Error LeaveShare(const remotepath::RPath& p);

  // --- chores -------------------------------------------------------------------------------
  Result<std::set<std::string>> GetMissing();
  Error StoreReuploadStats(int64_t found, int64_t lookedFor, const std::vector<std::string>& errs,
                           std::chrono::nanoseconds duration, const std::string& deviceID);
  Result<BackupDeviceCheckTask> GetBackupDeviceCheckTask(const std::string& deviceID);
  Error ReportBackupDeviceCheckResult(const std::string& id,
                                      const net::qorsa::openapi::chore::v1::ReportBackupDeviceCheckTaskResultRequest::Report& report);

  // --- account side (account.cpp) ---

  // DeviceService calls. Create and Delete fail with decoded service errors; the others pass
  // the framework's error through.
  Result<std::string> CreateDevice(const std::string& installationID, const std::string& displayName,
                                   const std::string& type);
  Error ModifyDevice(const std::string& id, const std::string& installationID, const std::string& displayName,
                     const std::string& type);
  // Every device with a readable path, with sizes, and modification times from the backup
  // area's root listing when that listing works.
  Result<std::vector<Device>> ListDevices();
  Result<std::vector<Device>> MatchDevice(const std::string& installationID, const std::string& name);
  Result<Device> GetDevice(const std::string& id);
  Error DeleteDevice(const std::string& id);

  // SubscriptionService.GetPaymentInfo in the language of the code (English when unknown); the
  // language is kept for the customer-change stream.
  Result<net::qorsa::openapi::subscription::v2::GetPaymentInfoResponse> GetPaymentInfo(const std::string& languageCode);
  // Whether the service lists the toggle, compared exactly; asks the service every time.
  Result<bool> CheckFeatureToggle(const std::string& id);

  using CustomerChange = std::function<void(const net::qorsa::openapi::customer::v2::Customer&,
                                            const net::qorsa::openapi::subscription::v2::GetPaymentInfoResponse&)>;
  // Holds the customer-change subscription open until the service ends it (no error), it fails
  // (its error) or ctx is done (ctx's error). fn runs on this task after each change.
  Error StreamCustomerChanges(const concurrent::Context& ctx, const CustomerChange& fn);

  // Announces a diagnostics file (CREATE_NEW_FILE, times now) and gives its upload address.
  Result<std::string> AllocateDebug(const concurrent::Context& ctx, const remotepath::RPath& path,
                                    const std::string& md5, int64_t size);
  // The REST listing of the backup area's root used for device modification times; a test seam.
  using RootLister = std::function<Result<std::vector<std::pair<remotepath::RPath, int64_t>>>()>;
  void SetBackupRootLister(RootLister l) { rootLister_ = std::move(l); }

  // --- the photo library (photos.cpp, photos_grpc.cpp) ---------------------------------------
  // The caches' clock; the real one unless set before the first photo call.
  void SetPhotoClock(concurrent::Clock& clock);
  // The shared gRPC client as the local photo-browsing service.
  Result<PhotosService*> PhotosServer();
  Result<PathItem> photosListing(const remotepath::RPath& p);
  Result<PhotoPathGRPC> newPhotoPathGRPC(const remotepath::RPath& p);
  // Also looks up the album's identifier.
  Result<PhotoPathGRPC> NewPhotoPath(const remotepath::RPath& p);
  Result<bool> photoPathIsFile(const remotepath::RPath& p);
  using AlbumFunc = std::function<Error(const PhotosAlbum&)>;
  Error ListAlbumsByTypeGRPC(int32_t type, const AlbumFunc& fn);
  Result<std::string> lookupAlbumID(int32_t type, const std::string& name);
  Error ListAlbumPhotosGRPC(const remotepath::RPath& p, const std::function<Error(const photos::Photo&)>& fn,
                            const std::string& photoName);
  Result<std::string> photoAlbumShareEnable(const PhotosAlbum& album);
  Error photoAlbumShareDisable(const PhotosAlbum& album);
  Result<TimelineIndex> GetTimelineIndex();
  Result<std::vector<RestPhoto>> performSingleTimelineRequest(const TimelineRequest& req);
  Result<PathItem> ListTimelineFromTo(const TimelineRequest& req);
  Error ListDownloadablePhotosForPath(const remotepath::RPath& p, const ProgressFunc& progress, const BatchFunc& batch);
  Result<std::string> GetThumbnailForPhotos(const std::string& md5, const std::string& suffix);
  Result<std::string> GetAlbumThumbnail(const remotepath::RPath& p);
  // The same from the cover photo that the collection listing over gRPC names; not for the
  // timeline.
  Result<std::string> GetAlbumThumbnailGRPC(const remotepath::RPath& p);
  Result<std::string> GetData(httputil::Request& req);
  PhotoAlbumCache& albumCache() { return albums_; }

 private:
  QorsaApi(std::shared_ptr<Auth> auth, endpoints::Endpoints e, concurrent::Clock& clock);

  std::shared_ptr<Auth> auth_;
  endpoints::Endpoints endpoints_;
  std::shared_ptr<FeatureToggleChecker> checker_;
  std::shared_ptr<Transport> transport_;
  bool trace_ = false;
  std::chrono::milliseconds jobPoll_{5000};
  std::mutex grpcMu_;
  std::unique_ptr<GrpcClient> grpc_;
  RootLister rootLister_;
  // The photo library's state.
  std::mutex photosMu_;
  concurrent::Clock* clock_;
  concurrent::Clock* photoClock_;
  std::unique_ptr<PhotosService> photos_;
  PhotoAlbumCache albums_;
  std::unique_ptr<TimelineIndexCache> timelineIndex_;
  Error listDownloadablePhotosTimeline(const remotepath::RPath& p, const ProgressFunc& progress, const BatchFunc& batch);
  Error listDownloadableAlbum(const remotepath::RPath& target, measure::Count& count, const ProgressFunc& progress,
                              const BatchFunc& batch);
  Result<PathItem> photoRootListing();
  Result<PathItem> handleTimelineRequest(PhotosService& svc, const remotepath::RPath& p,
                                         const std::vector<std::string>& parts);
  TimelineIndexCache& timelineIndexCache();
  std::string getAlbumThumbnailURLFor(const PhotosAlbum& album, Error* err);
  Result<std::string> getTimelineThumbnailURL(const remotepath::RPath& p);
  Result<std::string> downloadWhole(const std::string& url);
};

// More answer bodies, exposed for the fuzz targets: the device name of sessionID in the session
// list, the sync cursor and the invitation of a share member.
Result<std::string> DecodeSessionName(std::string_view body, const std::string& sessionID);
Result<QorsaApi::CursorAnswer> DecodeCursorAnswer(std::string_view body);
Result<InviteInfo> DecodeInviteInfo(std::string_view body);

}  // namespace qorsa::qftp

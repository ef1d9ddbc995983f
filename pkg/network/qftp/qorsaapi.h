// QorsaApi: the cloud service's calls in one place, a front over the per-area clients (files,
// downloads, uploads, account, devices, sharing, push, photos) that share one connection. Users
// take the area client they call; the front forwards each call to the one that owns it.
#pragma once

#include <memory>
#include <string>

#include "pkg/network/qftp/clients.h"

namespace qorsa::qftp {

// Gives callers one object whose methods pass straight through to the client for their area. A
// call runs from a front method to one pointer in k_, and that client's value or error comes back
// unaltered: the front adds no lock, retry, cache or argument check. Settings travel through the
// same pointers, so a change made here also reaches code that holds the area client directly.
// DownloadFile, Locate and LocateEncodedContentRef override RemoteIO, so code that knows just that
// interface can use them. Objects come from New, since the constructor is private.
class QorsaApi final : public RemoteIO {
 public:
  // The endpoints' extra CA (ca_file) must already be loaded into httputil's trusted roots.
  // clock times the clients' own waits and limits; identity names the client to the service.
  static std::shared_ptr<QorsaApi> New(std::shared_ptr<Auth> auth, endpoints::Endpoints e, concurrent::Clock& clock,
                                       std::shared_ptr<const Identity> identity);

  // --- the shared connection and the area clients -------------------------------------------
  const Clients& clients() const { return k_; }
  // The accessors from here to photos() return references to the pointers inside k_, valid while
  // this object lives. Copy the shared_ptr to keep a client beyond that. Their const covers the
  // pointer alone: a const QorsaApi still hands out clients that can be changed.
  const std::shared_ptr<Connection>& connection() const { return k_.connection; }
  const std::shared_ptr<FilesClient>& files() const { return k_.files; }
  const std::shared_ptr<DownloadsClient>& downloads() const { return k_.downloads; }
  const std::shared_ptr<UploadsClient>& uploads() const { return k_.uploads; }
  const std::shared_ptr<AccountClient>& account() const { return k_.account; }
  const std::shared_ptr<DevicesClient>& devices() const { return k_.devices; }
  const std::shared_ptr<SharingClient>& sharing() const { return k_.sharing; }
  const std::shared_ptr<PushClient>& push() const { return k_.push; }
  const std::shared_ptr<PhotosClient>& photos() const { return k_.photos; }

  // Reads through the connection at each call instead of keeping a second pointer here, so the
  // front and the connection cannot disagree about the transport.
  const std::shared_ptr<Transport>& transport() const { return k_.connection->transport(); }
  const endpoints::Endpoints& Endpoints() const { return k_.connection->Endpoints(); }
  // Hands out a mutable reference, which is why it is not const; what a caller changes through it
  // is changed in the connection's own checker.
  FeatureToggleChecker& familyChecker() { return k_.connection->familyChecker(); }
  // Tracing is switched on the shared connection, so it cannot be turned on for one area client
  // alone from here.
  void SetTrace(bool on) { k_.connection->SetTrace(on); }
  std::string Username() { return k_.connection->Username(); }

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
  // The chrono type carries the unit: std::chrono::seconds(2) converts to 2000 ms, while a bare 2
  // does not compile.
  void SetJobPollInterval(std::chrono::milliseconds d) { k_.files->SetJobPollInterval(d); }
  // The lister is taken by value and then moved on, so a caller that passes a named object keeps
  // its own copy.
  void SetBackupRootLister(RootLister l) { k_.devices->SetBackupRootLister(std::move(l)); }
  // A reference and not a copy: entries changed through it are changed in the cache that the
  // photos client itself returns.
  PhotoAlbumCache& albumCache() { return k_.photos->albumCache(); }

  // --- files ---
  Error TestProxy(const settings::ProxySettings& s) { return k_.files->TestProxy(s); }
  Result<GetPathResponse> GetPath(const remotepath::RPath& p, const std::string& sort, int64_t limit,
                                  bool includeChildren, bool includeDeleted, const std::string& cursor,
                                  bool includeThumb) {
    // The limit comes before the cursor here, and includeThumb stands last, apart from the other
    // two flags. The two neighbouring bools can be swapped without a compile error, so check their
    // order at each call.
    return k_.files->GetPath(p, sort, limit, includeChildren, includeDeleted, cursor, includeThumb);
  }
  Result<PathItem> FolderListingCustomizable(const remotepath::RPath& p, bool includeChildren, bool includeDeleted,
                                             bool includeThumb) {
    // Three bools in a row: children, deleted, thumbnails. A call with (p, true, false, true) asks
    // for children and thumbnails but no deleted items.
    return k_.files->FolderListingCustomizable(p, includeChildren, includeDeleted, includeThumb);
  }
  Result<PathItem> FolderListing(const remotepath::RPath& p) { return k_.files->FolderListing(p); }
  // Here the cursor precedes the limit, the reverse of GetPath. The caller carries the cursor from
  // page to page, as the front remembers none.
  Result<GetPathResponse> PagedFolderListing(const remotepath::RPath& p, const std::string& cursor, int64_t limit) {
    return k_.files->PagedFolderListing(p, cursor, limit);
  }
  // A false value is an answer, not a failure. Test the Result for an error first, or a failed
  // lookup may be taken for a folder.
  Result<bool> PathIsFile(const remotepath::RPath& p) { return k_.files->PathIsFile(p); }
  Error Restore(const remotepath::RPath& p) { return k_.files->Restore(p); }
  Error DeletePermanently(const remotepath::RPath& p) { return k_.files->DeletePermanently(p); }
  Result<ListStreamResult> ModeListStream() { return k_.files->ModeListStream(); }
  // Source first, target second. Both are RPath, so a swapped pair compiles and asks for the
  // opposite move; the same holds for Copy and RenameRemoteBackup.
  Result<PathItem> Move(const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict) {
    return k_.files->Move(from, to, conflict);
  }
  Result<PathItem> Copy(const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict) {
    return k_.files->Copy(from, to, conflict);
  }
  Result<PathItem> CreateFolder(const remotepath::RPath& p, const std::string& conflict) {
    return k_.files->CreateFolder(p, conflict);
  }
  // The caller's context is handed on to the client. Restore and DeletePermanently have no such
  // parameter, so a caller cannot pass them one.
  Error Delete(const concurrent::Context& ctx, const remotepath::RPath& p) { return k_.files->Delete(ctx, p); }
  Result<std::string> RenameRemoteBackup(const concurrent::Context& ctx, const remotepath::RPath& from,
                                         const remotepath::RPath& to) {
    return k_.files->RenameRemoteBackup(ctx, from, to);
  }
  Result<bool> FileExists(const remotepath::RPath& p) { return k_.files->FileExists(p); }
  Result<net::qorsa::openapi::file::v2::ListRevisionsResponse> ListRevisions(const remotepath::RPath& p) {
    return k_.files->ListRevisions(p);
  }
  Result<std::vector<net::qorsa::openapi::file::v2::PathItem>> RecentFiles() { return k_.files->RecentFiles(); }
  // The default is filled in here, so GrpcGetPath(p) reaches the files client as GrpcGetPath(p, 0)
  // and a default declared there would not come into play.
  Result<PathItem> GrpcGetPath(const remotepath::RPath& p, uint32_t pageSize = 0) {
    return k_.files->GrpcGetPath(p, pageSize);
  }
  Result<PathItem> SimpleFolderListing(const remotepath::RPath& p) { return k_.files->SimpleFolderListing(p); }
  // The limit is an unsigned 32-bit number, unlike the int64_t of PagedFolderListing. A -1 passed
  // here would arrive as 4294967295, and larger 64-bit values lose their upper bits.
  Result<Page> GetPathPaged(const concurrent::Context& ctx, const remotepath::RPath& p, const std::string& cursor,
                            uint32_t limit, net::qorsa::openapi::file::v2::GetPathRequest::Sort sort) {
    return k_.files->GetPathPaged(ctx, p, cursor, limit, sort);
  }
  Result<net::qorsa::openapi::job::v1::GetBackgroundJobResponse> QueryBackgroundJobStatus(const std::string& id) {
    return k_.files->QueryBackgroundJobStatus(id);
  }
  Result<std::string> DeleteMountpoint(const remotepath::RPath& p) { return k_.files->DeleteMountpoint(p); }
  Result<std::string> ToEncodedContentRef(const remotepath::RPath& p) { return k_.files->ToEncodedContentRef(p); }
  Error ListStream(const concurrent::Context& ctx, const net::qorsa::openapi::file::v2::ListFolderStreamRequest& req,
                   const FolderFunc& folder, const FileFunc& file, StreamCounts* counts) {
    // counts is a plain pointer and goes on as it came, null included; the front neither reads nor
    // resets it.
    return k_.files->ListStream(ctx, req, folder, file, counts);
  }
  // The pair has room for a listing beside an error, so judge success by the Error and not by
  // whether the listing holds items.
  std::pair<ListStreamResult, Error> SimpleListTreeStream(const concurrent::Context& ctx, const remotepath::RPath& p) {
    return k_.files->SimpleListTreeStream(ctx, p);
  }
  std::pair<ListStreamResult, Error> SimpleListTreeStreamSyncRoot(const concurrent::Context& ctx) {
    return k_.files->SimpleListTreeStreamSyncRoot(ctx);
  }
  // As with the tree listings, the number and the Error come back side by side; check the Error
  // before relying on the number.
  std::pair<int64_t, Error> GetRemoteSyncSelectiveMetadata(bool withBytes, const SelectiveFunc& fn) {
    return k_.files->GetRemoteSyncSelectiveMetadata(withBytes, fn);
  }
  // Module and path arrive separately here, whereas the neighbouring calls take them joined in an
  // RPath.
  Result<PathItem> SimpleListFolderStream(remotepath::Module m, const std::string& path) {
    return k_.files->SimpleListFolderStream(m, path);
  }

  // --- downloads ---
  Error ListDownloadableForPathFunc(const remotepath::RPath& p, const ProgressFunc& progress, const BatchFunc& batch,
                                    SelectionFilter& filter) {
    // filter is a non-const reference: the client works on the caller's own object, so do not
    // assume it is unchanged afterwards or share it between concurrent calls without a lock.
    return k_.downloads->ListDownloadableForPathFunc(p, progress, batch, filter);
  }
  // Returns the list as one value and takes neither batch callback nor filter; use
  // ListDownloadableForPathFunc to receive batches or to select.
  Result<DownloadList> ListDownloadableForPath(const remotepath::RPath& p, const ProgressFunc& progress) {
    return k_.downloads->ListDownloadableForPath(p, progress);
  }
  // The override keyword ties this signature to RemoteIO: if either side changes alone, the build
  // fails instead of leaving two unrelated methods.
  Result<DownloadBody> DownloadFile(const DownloadRequest& req) override { return k_.downloads->DownloadFile(req); }
  Result<std::string> Locate(const net::qorsa::openapi::ContentRef& ref) override { return k_.downloads->Locate(ref); }
  // Takes the reference as an encoded string, while Locate takes the ContentRef message itself;
  // the front does not convert between the two.
  Result<std::string> LocateEncodedContentRef(const std::string& encoded) override {
    return k_.downloads->LocateEncodedContentRef(encoded);
  }

  // --- uploads ---
  Result<AllocateFileResponse> Allocate(const AllocateFileRequest& req) { return k_.uploads->Allocate(req); }
  Result<std::string> AllocateDebug(const concurrent::Context& ctx, const remotepath::RPath& path,
                                    const std::string& md5, int64_t size) {
    return k_.uploads->AllocateDebug(ctx, path, md5, size);
  }
  // Being a std::set, the result holds each string once and in sorted order, so its size counts
  // distinct entries.
  Result<std::set<std::string>> GetMissing() { return k_.uploads->GetMissing(); }
  Error StoreReuploadStats(int64_t found, int64_t lookedFor, const std::vector<std::string>& errs,
                           std::chrono::nanoseconds duration, const std::string& deviceID) {
    // found goes before lookedFor, and both are int64_t, so the compiler will not notice a swap.
    // For 3 found of 10 sought, pass 3, 10. A duration in coarser units converts by itself: 2 ms
    // becomes 2000000 ns.
    return k_.uploads->StoreReuploadStats(found, lookedFor, errs, duration, deviceID);
  }

  // --- account ---
  Result<net::qorsa::openapi::customer::v2::Customer> GetCustomer() { return k_.account->GetCustomer(); }
  Result<net::qorsa::openapi::subscription::v2::GetPaymentInfoResponse> GetPaymentInfo(
      const std::string& languageCode) {
    return k_.account->GetPaymentInfo(languageCode);
  }
  // Keep an error apart from false, or a failed check looks the same as a toggle that is off.
  Result<bool> CheckFeatureToggle(const std::string& id) { return k_.account->CheckFeatureToggle(id); }
  Error StreamCustomerChanges(const concurrent::Context& ctx, const CustomerChange& fn) {
    return k_.account->StreamCustomerChanges(ctx, fn);
  }

  // --- devices ---
  Result<std::string> CreateDevice(const std::string& installationID, const std::string& displayName,
                                   const std::string& type) {
    return k_.devices->CreateDevice(installationID, displayName, type);
  }
  Error ModifyDevice(const std::string& id, const std::string& installationID, const std::string& displayName,
                     const std::string& type) {
    // The same three strings as CreateDevice, with the device's id put in front. All four have one
    // type, so an omitted or shifted argument shows up only as a wrong count, not as a wrong
    // meaning.
    return k_.devices->ModifyDevice(id, installationID, displayName, type);
  }
  Result<std::vector<Device>> ListDevices() { return k_.devices->ListDevices(); }
  // The answer is a list, so a caller must be ready for no match and for several, and must not
  // take the first element unchecked.
  Result<std::vector<Device>> MatchDevice(const std::string& installationID, const std::string& name) {
    return k_.devices->MatchDevice(installationID, name);
  }
  Result<Device> GetDevice(const std::string& id) { return k_.devices->GetDevice(id); }
  Error DeleteDevice(const std::string& id) { return k_.devices->DeleteDevice(id); }
  Result<AutoSetupData> GetAutoSetupData(const std::string& code) { return k_.devices->GetAutoSetupData(code); }
  Error CreateMountpoint(const std::string& device, const std::string& name) {
    return k_.devices->CreateMountpoint(device, name);
  }
  Result<MountPoint> GetMountpoint(const std::string& path) { return k_.devices->GetMountpoint(path); }
  // The name comes before the ID here, while CreateDevice and MatchDevice put the installation ID
  // before the name.
  Error PushVersionUpdate(const std::string& deviceName, const std::string& deviceID, const std::string& version) {
    return k_.devices->PushVersionUpdate(deviceName, deviceID, version);
  }
  Error RenameSession(const std::string& deviceName) { return k_.devices->RenameSession(deviceName); }
  Result<std::string> GetSessionName(const std::string& sessionID) { return k_.devices->GetSessionName(sessionID); }
  Result<BackupDeviceCheckTask> GetBackupDeviceCheckTask(const std::string& deviceID) {
    return k_.devices->GetBackupDeviceCheckTask(deviceID);
  }
  Error ReportBackupDeviceCheckResult(
      const std::string& id,
      const net::qorsa::openapi::chore::v1::ReportBackupDeviceCheckTaskResultRequest::Report& report) {
    return k_.devices->ReportBackupDeviceCheckResult(id, report);
  }

  // --- sharing ---
  Result<std::string> ShareEnable(const remotepath::RPath& p, bool isFolder, const std::string& password) {
    // isFolder is the caller's statement about the path; the front does not look it up. PathIsFile
    // can supply it, with the sense reversed: true there means false here.
    return k_.sharing->ShareEnable(p, isFolder, password);
  }
  Error ShareDisable(const remotepath::RPath& p) { return k_.sharing->ShareDisable(p); }
  Result<ShareInfo> GetShareInfo(const remotepath::RPath& p) { return k_.sharing->GetShareInfo(p); }
  Result<std::vector<CollaborativeFolder>> ListCollaborativeFolders() { return k_.sharing->ListCollaborativeFolders(); }
  Result<InviteInfo> ShareFolderWith(const remotepath::RPath& p, const std::string& email) {
    return k_.sharing->ShareFolderWith(p, email);
  }
  Error ShareAcceptInvite(const std::string& key) { return k_.sharing->ShareAcceptInvite(key); }
  // Only an Error comes back, so no share entries reach the caller; ListCollaborativeFolders is
  // the call here that returns a list.
  Error ListShares() { return k_.sharing->ListShares(); }
  Error LeaveShare(const remotepath::RPath& p) { return k_.sharing->LeaveShare(p); }
  Result<net::qorsa::openapi::sharing::v2::LookupShareResponse> LookupShare(const std::string& shareID,
                                                                            const std::string& password) {
    return k_.sharing->LookupShare(shareID, password);
  }

  // --- push ---
  Error Ping() { return k_.push->Ping(); }
  // The front keeps no cursor. Hold on to the Cursor field of the answer and give it as prev next
  // time; Changed is a separate flag, so the two strings need not be compared.
  Result<CursorAnswer> Cursor(const std::string& prev) { return k_.push->Cursor(prev); }
  std::pair<WebsocketToken, Error> Verify(const std::string& token, const std::string& username,
                                          const std::string& nonce) {
    // The returned record is filled even when the call fails, so a token in it proves nothing; the
    // Error alone tells whether verification succeeded.
    return k_.push->Verify(token, username, nonce);
  }
  Error RegisterToken(const std::string& token, const std::string& username, const std::string& nonce) {
    return k_.push->RegisterToken(token, username, nonce);
  }
  // Takes token, username and nonce in the same order as Verify and RegisterToken. Keep the three
  // values together, since the front stores none of them between calls.
  Error CheckToken(const std::string& token, const std::string& username, const std::string& nonce) {
    return k_.push->CheckToken(token, username, nonce);
  }

  // --- photos ---
  void SetPhotoClock(concurrent::Clock& clock) { return k_.photos->SetPhotoClock(clock); }
  // The Result holds a raw pointer, which does not keep the service alive by itself; test for an
  // error before using it.
  Result<PhotosService*> PhotosServer() { return k_.photos->PhotosServer(); }
  Result<PathItem> photosListing(const remotepath::RPath& p) { return k_.photos->photosListing(p); }
  Result<PhotoPathGRPC> newPhotoPathGRPC(const remotepath::RPath& p) { return k_.photos->newPhotoPathGRPC(p); }
  Result<PhotoPathGRPC> NewPhotoPath(const remotepath::RPath& p) { return k_.photos->NewPhotoPath(p); }
  Result<bool> photoPathIsFile(const remotepath::RPath& p) { return k_.photos->photoPathIsFile(p); }
  Error ListAlbumsByTypeGRPC(int32_t type, const AlbumFunc& fn) { return k_.photos->ListAlbumsByTypeGRPC(type, fn); }
  Result<std::string> lookupAlbumID(int32_t type, const std::string& name) {
    return k_.photos->lookupAlbumID(type, name);
  }
  // The callback receives a reference, so copy any photo that must outlast the callback, and
  // returns an Error through which it can report its own failure.
  Error ListAlbumPhotosGRPC(const remotepath::RPath& p, const std::function<Error(const photos::Photo&)>& fn,
                            const std::string& photoName) {
    return k_.photos->ListAlbumPhotosGRPC(p, fn, photoName);
  }
  Result<std::string> photoAlbumShareEnable(const PhotosAlbum& album) {
    return k_.photos->photoAlbumShareEnable(album);
  }
  Error photoAlbumShareDisable(const PhotosAlbum& album) { return k_.photos->photoAlbumShareDisable(album); }
  Result<TimelineIndex> GetTimelineIndex() { return k_.photos->GetTimelineIndex(); }
  // Gives the photos as a flat vector, while ListTimelineFromTo takes the same request type and
  // answers with a PathItem.
  Result<std::vector<RestPhoto>> performSingleTimelineRequest(const TimelineRequest& req) {
    return k_.photos->performSingleTimelineRequest(req);
  }
  Result<PathItem> ListTimelineFromTo(const TimelineRequest& req) { return k_.photos->ListTimelineFromTo(req); }
  Error ListDownloadablePhotosForPath(const remotepath::RPath& p, const ProgressFunc& progress,
                                      const BatchFunc& batch) {
    // No SelectionFilter is accepted on this route, so a caller that wants only some photos must
    // choose them in its batch callback.
    return k_.photos->ListDownloadablePhotosForPath(p, progress, batch);
  }
  Result<std::string> GetThumbnailForPhotos(const std::string& md5, const std::string& suffix) {
    return k_.photos->GetThumbnailForPhotos(md5, suffix);
  }
  Result<std::string> GetAlbumThumbnail(const remotepath::RPath& p) { return k_.photos->GetAlbumThumbnail(p); }
  Result<std::string> GetAlbumThumbnailGRPC(const remotepath::RPath& p) { return k_.photos->GetAlbumThumbnailGRPC(p); }
  // The request is passed as a mutable reference; do not count on it being unchanged when it is
  // used again.
  Result<std::string> GetData(httputil::Request& req) { return k_.photos->GetData(req); }

 private:
  // Takes a ready-built set and checks nothing. The forwarders dereference its pointers directly,
  // so the connection and the eight area clients must all be set before this runs.
  explicit QorsaApi(Clients k) : k_(std::move(k)) {}

  // The only data member. It is filled once at construction and the methods here never replace a
  // pointer in it, so references from the accessors keep naming the same clients.
  Clients k_;
};

}  // namespace qorsa::qftp

// The photo area of the cloud client: paths to albums and photos over the photo service, the
// REST timeline, album shares, the download listing and thumbnails.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/measure/measure.h"
#include "pkg/network/qftp/connection.h"
#include "pkg/network/qftp/pathitem.h"
#include "pkg/network/qftp/photos.h"
#include "pkg/network/qftp/remote.h"
#include "pkg/path/remotepath/remotepath.h"


namespace qorsa::qftp {

class PhotosClient {
 public:
  explicit PhotosClient(std::shared_ptr<Connection> c);
  ~PhotosClient();

  using ProgressFunc = std::function<bool(const measure::Count&)>;
  using BatchFunc = std::function<void(const std::vector<Downloadable>&)>;

  // The caches' clock; the connection's unless set before the first photo call.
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
  std::shared_ptr<Connection> c_;
  std::mutex photosMu_;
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

}  // namespace qorsa::qftp

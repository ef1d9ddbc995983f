// The photo library: the account's photo collections presented as module 7 of the remote path
// space ("/photos/Timeline/2023/5", "/photos/Albums/Trip"), the REST timeline, and the
// local photo-browsing service that the daemon serves as photos.Photos.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/measure/measure.h"
#include "pkg/network/qftp/apihost.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/proto/photos/photos.pb.h"

namespace qorsa::qftp {

struct PhotosAlbum {
  std::string Title;
  std::string ID;  // the collection identifier; empty when not looked up
  int64_t Files = 0;
  int64_t Size = 0;
};

// The parsed form of a photo path.
struct PhotoPathGRPC {
  int32_t Type = 0;  // photos::CollectionType; 0 for the root
  std::string RootName;
  PhotosAlbum Album;
  std::string PhotoName;  // not set under "Timeline"
  bool isRoot = false;
};

// Album name (unique within its naming pass) to album. Entries are never removed.
class PhotoAlbumCache {
 public:
  std::optional<PhotosAlbum> Get(const std::string& name);
  void Add(const std::string& name, const PhotosAlbum& album);

 private:
  std::mutex mu_;
  std::map<std::string, PhotosAlbum> albums_;
};

struct TimelineRequest;

// Photos and bytes per year and month.
struct TimelineIndex {
  std::map<int, std::map<int, measure::Count>> Years;
  measure::Count YearCount(int year) const;
  std::string String() const;
  TimelineRequest FullTimelineRequest() const;
};

class TimelineIndexCache {
 public:
  // Stale until the first Set: updated lies 120 s before now.
  explicit TimelineIndexCache(concurrent::Clock& clock);
  // The index and whether less than 60 s have passed since it was set.
  std::pair<TimelineIndex, bool> Get();
  void Set(TimelineIndex index);

 private:
  std::mutex mu_;
  concurrent::Clock& clock_;
  concurrent::Time updated_;
  TimelineIndex index_;
};

// One request of the REST timeline, built from a path under "Timeline".
struct TimelineRequest {
  remotepath::RPath Path;
  int64_t MaxResults = 0;
  concurrent::Time FromNanoSecond{};
  concurrent::Time ToNanoSecond{};
  int year = 0;
  int month = 0;
  bool index = false;
  bool SingleFileDownload = false;

  Error Invalid() const;
  std::vector<QueryItem> QueryItems() const;
  bool IsIndex() const { return index; }
  // "/photos/v1/timeline/<to ns>/<from ns>"
  std::string RequestURI() const;
  std::string String() const;
};

// One photo record of a timeline page.
struct RestPhoto {
  std::string ID, URI, ThumbnailURI, Checksum, Filename;
  int64_t Size = 0;
  int64_t Captured = 0;     // ms, local wall-clock time
  int64_t TimestampNS = 0;  // ns since the epoch, UTC
  std::string EncodedPhotoRef;
  // Captured turned into ms since the epoch with the machine's current UTC offset.
  int64_t modifiedAtMS() const;
};

Result<TimelineRequest> createTimelineRequest(const remotepath::RPath& p, bool singleFile);
Result<int> parseMonth(std::string_view text);

// Answer bodies of the photo resources, exposed for the fuzz targets.
Result<std::vector<RestPhoto>> DecodeTimelinePage(std::string_view body);
Result<TimelineIndex> DecodeTimelineIndex(std::string_view body);
// "thumbnail_url" of a photo metadata answer.
Result<std::string> DecodePhotoMetadataThumbnail(std::string_view body);
// "coverPhoto"."thumbnail_url" of an album answer.
Result<std::string> DecodeAlbumCoverThumbnail(std::string_view body);
// "shareInfo"."uri" of an album share answer.
Result<std::string> DecodeAlbumShareURI(std::string_view body);

using TimelinePageFetcher = std::function<Result<std::vector<RestPhoto>>(const TimelineRequest&)>;
using TimelineBatchHandler = std::function<bool(const std::vector<RestPhoto>&)>;
// Pages through the window. The service's start is inclusive: photos already handed over are
// dropped from later pages, and a full page that brings nothing new asks again with a larger
// page, so photos that share a timestamp across a page boundary are each handed over once.
// A full page that neither brings a new photo nor moves the start ends the run with an error.
Error performTimelineRequestBatched(const TimelineBatchHandler& handler, const TimelinePageFetcher& fetch,
                                    TimelineRequest req);

// A naming pass: the unique name of title, given the titles met so far (extended).
std::string handleDuplicates(std::vector<std::string>& titles, const std::string& title);
// Collections in naming order: title byte-wise, then collection identifier.
void SortForNaming(std::vector<photos::Collection>& collections);
Result<photos::CollectionRef> photoPathToRef(const remotepath::RPath& p, std::vector<photos::Collection> collections);
// A path beside p ("IMG_2.JPG") that is not in taken.
remotepath::RPath makeUniqueName(const remotepath::RPath& p, const std::set<remotepath::RPath>& taken);

// The six calls of the local photo-browsing service, each retried on the two transient
// failures of the service's proxies.
class PhotosService {
 public:
  virtual ~PhotosService() = default;
  virtual Result<photos::ListYearSegmentsResponse> GetYears(const concurrent::Context& ctx,
                                                           const photos::ListYearSegmentsRequest& r) = 0;
  virtual Result<photos::ListMonthSegmentsResponse> GetMonthsForYear(const concurrent::Context& ctx,
                                                                    const photos::ListMonthSegmentsRequest& r) = 0;
  virtual Result<photos::ListCollectionsResponse> ListCollections(const concurrent::Context& ctx,
                                                                 const photos::ListCollectionsRequest& r) = 0;
  virtual Result<photos::ListCollectionPhotosResponse> ListCollectionPhotos(
      const concurrent::Context& ctx, const photos::ListCollectionPhotosRequest& r) = 0;
  virtual Result<photos::GetPhotoResponse> GetPhoto(const concurrent::Context& ctx, const photos::GetPhotoRequest& r) = 0;
  virtual Result<photos::GetThumbResponse> GetThumb(const concurrent::Context& ctx, const photos::GetThumbRequest& r) = 0;

  // One attempt of GetCollections.
  virtual Result<photos::ListCollectionsResponse> listCollections(const concurrent::Context& ctx,
                                                                  const photos::ListCollectionsRequest& r) = 0;
  // ListCollectionPhotos whose cursor is inclusive: the photos at the cursor come again.
  virtual Result<photos::ListCollectionPhotosResponse> ListCollectionPhotosFrom(
      const concurrent::Context& ctx, const photos::ListCollectionPhotosRequest& r) = 0;
};

// True when another attempt is due after err, with retries made so far.
bool shouldRetryGrpcError(const Error& err, int retries);

}  // namespace qorsa::qftp

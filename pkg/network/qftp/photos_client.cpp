// The photo library's calls on the client: paths to albums and photos over the photo service,
// the REST timeline, album shares, the download listing and thumbnails.
#include <ctime>

#include <fmt/chrono.h>

#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/network/qftp/photos.h"
#include "pkg/network/qftp/photos_parts.h"
#include "pkg/network/qftp/downloads.h"
#include "pkg/network/qftp/photos_client.h"

namespace qorsa::qftp {

using remotepath::RPath;
using namespace std::chrono;
using namespace photoparts;

namespace {

// A photo of an album as the download loop takes it, to be written at path.
Downloadable DownloadableOf(const photos::Photo& ph, const RPath& path) {
  Downloadable d;
  d.EncodedContentRef = ph.encoded_content_ref();
  d.Checksum = ph.md5();
  d.Path = path;
  d.Size = int64_t(ph.file_size());
  // Nanoseconds cut down to milliseconds: 1700000000123456789 becomes 1700000000123. The single
  // timestamp serves as both times.
  d.Modified = d.Created = ph.timestamp_nanos() / 1000000;
  return d;
}

}  // namespace

// --- the client's operations -------------------------------------------------------------------

PhotosClient::PhotosClient(std::shared_ptr<Connection> c) : c_(std::move(c)), photoClock_(&c_->clock()) {}

PhotosClient::~PhotosClient() = default;

// The cache holds a reference to its clock, so it is dropped and rebuilt on the new one at the
// next use. The clock must outlive its use here, and no timeline index call may be running,
// because such a call still holds a reference to the old cache.
void PhotosClient::SetPhotoClock(concurrent::Clock& clock) {
  std::lock_guard lock(photosMu_);
  photoClock_ = &clock;
  timelineIndex_.reset();
}

TimelineIndexCache& PhotosClient::timelineIndexCache() {
  std::lock_guard lock(photosMu_);
  // Created on first use, so a clock set beforehand is the one it gets. The mutex guards only the
  // pointer; the cache locks its own contents.
  if (!timelineIndex_) timelineIndex_ = std::make_unique<TimelineIndexCache>(*photoClock_);
  return *timelineIndex_;
}

// Splits the path without calling the service, so Album.ID stays empty. For
// "/photos/Albums/Trip/a.jpg" the root name is "Albums", the title "Trip" and the photo name
// "a.jpg". The title is the unique name of the naming pass, such as "Trip (1)", and need not be
// the title the service knows.
Result<PhotoPathGRPC> PhotosClient::newPhotoPathGRPC(const RPath& p) {
  auto parts = Components(p);
  if (!parts) return errors::Fail(parts.error());
  PhotoPathGRPC out;
  // The library root returns with defaults: Type 0 and isRoot false. isRoot marks a path of one
  // component, such as "/photos/Albums".
  if (parts->empty()) return out;
  out.isRoot = parts->size() == 1;
  out.RootName = (*parts)[0];
  if (auto t = TypeOf(out.RootName)) {
    out.Type = *t;
    if (parts->size() >= 2) out.Album.Title = (*parts)[1];
    if (parts->size() >= 3) out.PhotoName = (*parts)[2];
    if (parts->size() >= 4) return errors::Fail(errors::Errorf("photo cannot have sub-photos {}", p.String()));
    return out;
  }
  if (out.RootName == "Timeline") {
    // The year, month and file name are left to createTimelineRequest, so Album and PhotoName stay
    // empty here.
    out.Type = photos::TIMELINE_PHOTOS;
    return out;
  }
  return errors::Fail(errors::Errorf("invalid photos root {}", out.RootName));
}

// Adds the album's identifier to the split path. An album path can therefore cost a service call
// and fails when no such album exists; root, type folder and timeline paths are answered locally.
Result<PhotoPathGRPC> PhotosClient::NewPhotoPath(const RPath& p) {
  auto pp = newPhotoPathGRPC(p);
  if (!pp) return pp;
  if (pp->Type != photos::TIMELINE_PHOTOS && !pp->Album.Title.empty()) {
    auto id = lookupAlbumID(pp->Type, pp->Album.Title);
    if (!id) return errors::Fail(id.error());
    pp->Album.ID = *id;
  }
  return pp;
}

Result<bool> PhotosClient::photoPathIsFile(const RPath& p) {
  auto pp = NewPhotoPath(p);
  if (!pp) return errors::Fail(pp.error());
  if (pp->Type == photos::TIMELINE_PHOTOS) {
    // With singleFile false a path of four components would be refused, and that is the very case
    // to detect.
    auto r = createTimelineRequest(p, true);
    if (!r) return errors::Fail(r.error());
    return r->SingleFileDownload;
  }
  auto parts = Components(p);
  if (!parts) return errors::Fail(parts.error());
  // Below an album, depth alone decides. The album was looked up by NewPhotoPath, but whether the
  // photo exists is not checked.
  return parts->size() > 2;
}

Error PhotosClient::ListAlbumsByTypeGRPC(int32_t type, const AlbumFunc& fn) {
  auto svc = PhotosServer();
  if (!svc) return svc.error();
  photos::ListCollectionsRequest req;
  req.set_type(photos::CollectionType(type));
  auto res = (*svc)->ListCollections(concurrent::Background(), req);
  if (!res) return res.error();
  std::vector<photos::Collection> cs(res->collections().begin(), res->collections().end());
  // Sorted before fn sees anything, so a caller that runs handleDuplicates over the titles arrives
  // at the same names as photoPathToRef.
  SortForNaming(cs);
  for (const auto& c : cs) {
    // Passes the raw title with both counts at zero. The first error from fn ends the walk and
    // becomes the result.
    if (Error e = fn(PhotosAlbum{c.title(), c.collection_ref().collection_id(), 0, 0})) return e;
  }
  return {};
}

// On a miss, lists the albums of the type and caches each under its unique name, so later lookups
// of its neighbours need no call. A name that is still missing afterwards is an error.
Result<std::string> PhotosClient::lookupAlbumID(int32_t type, const std::string& name) {
  if (auto a = albums_.Get(name)) return a->ID;
  std::vector<std::string> titles;
  Error err = ListAlbumsByTypeGRPC(type, [&](const PhotosAlbum& a) -> Error {
    // Has to run for each album, cached or not, because skipping one would change the suffixes of
    // those that follow.
    std::string unique = handleDuplicates(titles, a.Title);
    if (!albums_.Get(unique)) albums_.Add(unique, a);
    return {};
  });
  if (err) return errors::Fail(err);
  if (auto a = albums_.Get(name)) return a->ID;
  return errors::Fail(errors::Errorf("can't find album {}", name));
}

Error PhotosClient::ListAlbumPhotosGRPC(const RPath& p, const std::function<Error(const photos::Photo&)>& fn,
                                        const std::string& photoName) {
  auto svc = PhotosServer();
  if (!svc) return svc.error();
  auto pp = newPhotoPathGRPC(p);
  if (!pp) return pp.error();
  photos::ListCollectionsRequest creq;
  creq.set_type(photos::CollectionType(pp->Type));
  auto cs = (*svc)->listCollections(concurrent::Background(), creq);
  if (!cs) return errors::Wrap(cs.error(), "photosListing.RootListing");
  // p may name the album or a photo in it; both lead to the album's collection.
  auto ref = photoPathToRef(p, {cs->collections().begin(), cs->collections().end()});
  if (!ref) return ref.error();
  photos::ListCollectionPhotosRequest preq;
  *preq.mutable_collectionref() = *ref;
  auto res = (*svc)->ListCollectionPhotos(concurrent::Background(), preq);
  if (!res) return res.error();
  for (const auto& ph : res->photos()) {
    // An empty photoName selects all photos. A name that matches nothing still ends in success,
    // with fn not called.
    if (photoName.empty() || ph.file_name() == photoName) (void)fn(ph);
  }
  return {};
}

// Lists one level of the library, chosen by the depth of the path: the root, a type folder, an
// album, or the timeline, which has its own handler. Album names are not looked up through the
// cache but resolved against a new collection list.
Result<PathItem> PhotosClient::photosListing(const RPath& p) {
  auto svc = PhotosServer();
  if (!svc) return errors::Fail(svc.error());
  auto pp = newPhotoPathGRPC(p);
  if (!pp) return errors::Fail(errors::Wrap(pp.error(), "photosListing.NewPhotoPath"));
  auto parts = Components(p);
  if (!parts) return errors::Fail(parts.error());
  if (parts->empty()) return photoRootListing();
  if (pp->Type == photos::TIMELINE_PHOTOS) return handleTimelineRequest(**svc, p, *parts);
  // A path below an album is a photo, which has no children, so the answer is an empty item and
  // not an error.
  if (parts->size() > 2) return PathItem{};
  photos::ListCollectionsRequest creq;
  creq.set_type(photos::CollectionType(pp->Type));
  if (parts->size() == 1) {
    auto cs = (*svc)->listCollections(concurrent::Background(), creq);
    if (!cs) return errors::Fail(errors::Wrap(cs.error(), "photosListing.RootListing"));
    std::vector<photos::Collection> list(cs->collections().begin(), cs->collections().end());
    SortForNaming(list);
    PathItem out;
    out.Name = parts->back();
    out.Path = p;
    std::vector<std::string> titles;
    for (const auto& c : list) {
      std::string name = handleDuplicates(titles, c.title());
      // The child's path carries the unique name, not the raw title, so that listing the child
      // leads photoPathToRef back to this same collection.
      out.Children.push_back(Folder(name, p.Join(name)));
    }
    return out;
  }
  auto cs = (*svc)->ListCollections(concurrent::Background(), creq);
  if (!cs) return errors::Fail(errors::Wrap(cs.error(), "photosListing.RootListing"));
  auto ref = photoPathToRef(p, {cs->collections().begin(), cs->collections().end()});
  if (!ref) return errors::Fail(errors::Wrap(ref.error(), "photosListing.NewPhotoPath"));
  photos::ListCollectionPhotosRequest preq;
  *preq.mutable_collectionref() = *ref;
  auto res = (*svc)->ListCollectionPhotos(concurrent::Background(), preq);
  if (!res) return errors::Fail(errors::Wrap(res.error(), "photosListing.createTimelineRequest"));
  PathItem out;
  out.Name = (*parts)[1];
  out.Path = p;
  for (const auto& ph : res->photos()) out.Children.push_back(PhotoItem(ph, p));
  return out;
}

Result<PathItem> PhotosClient::photoRootListing() {
  RPath root(remotepath::Photos, "");
  PathItem out;
  out.Name = "Photos";
  out.Path = root;
  out.Kind = "MODULE";
  out.Type = "FOLDER";
  for (const auto& t : kTypeFolders) {
    // These two types get no folder in the root, though a path that names them is still parsed
    // like the others.
    if (t.type == photos::SUBSCRIBED_ALBUM || t.type == photos::SHARED_PHOTOS) continue;
    // Albums are only counted, to leave out folders that would be empty. This costs one collection
    // call for each remaining type, and a failure of any of them fails the root.
    int n = 0;
    if (Error e = ListAlbumsByTypeGRPC(t.type, [&](const PhotosAlbum&) -> Error {
          ++n;
          return {};
        })) {
      return errors::Fail(e);
    }
    if (n > 0) out.Children.push_back(Folder(t.name, root.Join(t.name)));
  }
  // Added without asking the service, so it is there even when the account has no photos.
  out.Children.push_back(Folder("Timeline", root.Join("Timeline")));
  return out;
}

// Lists "Timeline" as years, a year as months and a month as photos. The year segments are
// requested at each of these depths, so a failure there fails a month listing too.
Result<PathItem> PhotosClient::handleTimelineRequest(PhotosService& svc, const RPath& p,
                                                     const std::vector<std::string>& parts) {
  // Four or more components name a photo, which has nothing to list.
  if (parts.size() > 3) return PathItem{};
  const auto bg = concurrent::Background();
  photos::ListYearSegmentsRequest yreq;
  *yreq.mutable_collection_ref() = TimelineRef();
  auto years = svc.GetYears(bg, yreq);
  if (!years) return errors::Fail(errors::Wrap(years.error(), "photosListing.createTimelineRequest"));
  if (parts.size() == 1) {
    PathItem out;
    out.Name = parts[0];
    out.Path = p;
    for (const auto& y : years->years()) out.Children.push_back(Folder(std::to_string(y.year()), p.Join(std::to_string(y.year()))));
    return out;
  }
  // A year the service does not list is an empty folder.
  PathItem monthItem;
  monthItem.Name = parts[1];
  monthItem.Path = p;
  for (const auto& y : years->years()) {
    // Compared as text, so "02023" does not match the year 2023 and gives an empty folder.
    if (std::to_string(y.year()) != parts[1]) continue;
    photos::ListMonthSegmentsRequest mreq;
    *mreq.mutable_collection_ref() = TimelineRef();
    mreq.set_year(y.year());
    auto months = svc.GetMonthsForYear(bg, mreq);
    if (!months) return errors::Fail(errors::Wrap(months.error(), "photosListing.createTimelineRequest"));
    for (const auto& m : months->months()) {
      std::string name = std::to_string(int(m.month()));
      monthItem.Children.push_back(Folder(name, p.Join(name)));
    }
  }
  if (parts.size() == 2) return monthItem;

  int year = AtoiOrZero(parts[1]), month = AtoiOrZero(parts[2]);
  // Checked before MonthStart, since the times are handled as 64-bit nanoseconds, which reach only
  // from 1677 to 2262.
  if (year < 1678 || year > 2262) {
    return errors::Fail(errors::Errorf("Cannot query for photos older than 1678 or after 2262 [{}].", year));
  }
  // For 2023/5 these are the first instants of May and of June; the second one no longer belongs
  // to the listing.
  concurrent::Time from = MonthStart(year, month), to = MonthStart(year, month + 1);
  log::Printf("listing for {:%Y-%m-%dT%H:%M:%SZ} => {:%Y-%m-%dT%H:%M:%SZ}", floor<seconds>(from), floor<seconds>(to));
  int64_t end = Nanos(to);
  PathItem out;
  out.Name = parts[2];
  out.Path = p;
  Error err = PageFrom<photos::Photo>(
      Nanos(from), 5,
      [&](int64_t start, int64_t limit) -> Result<std::vector<photos::Photo>> {
        photos::ListCollectionPhotosRequest req;
        *req.mutable_collectionref() = TimelineRef();
        // The cursor is a timestamp and its own photos come again on the next page; PhotoKey lets
        // the pager recognise and drop them.
        req.set_cursor(start);
        req.set_limit(uint32_t(limit));
        auto res = svc.ListCollectionPhotosFrom(bg, req);
        if (!res) return errors::Fail(res.error());
        return std::vector<photos::Photo>(res->photos().begin(), res->photos().end());
      },
      PhotoKey, [](const photos::Photo& ph) { return ph.timestamp_nanos(); },
      [&](std::vector<photos::Photo>&& fresh) -> Result<bool> {
        for (const auto& ph : fresh) {
          // The request carries no end, so the month is cut off here. This relies on photos
          // arriving in ascending time: the first one at or after the end stops the paging, and
          // those before it in the same page have already been added.
          if (ph.timestamp_nanos() >= end) return false;
          out.Children.push_back(PhotoItem(ph, p));
        }
        return true;
      });
  if (err) return errors::Fail(err);
  return out;
}

// --- the REST timeline --------------------------------------------------------------------------

Result<TimelineIndex> PhotosClient::GetTimelineIndex() {
  auto& cache = timelineIndexCache();
  // An index set less than 60 s ago is returned without a request. Simultaneous callers that find
  // it stale each fetch their own, and the last Set stands.
  if (auto [idx, fresh] = cache.Get(); fresh) return idx;
  httputil::Request req = ApiHost(c_->Endpoints().LegacyRest).GetRequest("/photos/v1/timeline_meta");
  auto res = c_->transport()->Do(req);
  if (!res) return errors::Fail(res.error());
  // Must come before decoding: an error object has no calendar tree, so it would decode to an
  // empty index and be cached as if the account had no photos.
  if (Error e = CheckForJSONError(*res)) return errors::Fail(e);
  auto idx = DecodeTimelineIndex(res->Body);
  if (!idx) return errors::Fail(idx.error());
  // Set only after a successful decode, so a failed fetch does not make the old index look fresh.
  cache.Set(*idx);
  return idx;
}

Result<std::vector<RestPhoto>> PhotosClient::performSingleTimelineRequest(const TimelineRequest& r) {
  httputil::Request req = ApiHost(c_->Endpoints().LegacyRest).GetRequest(r.RequestURI(), r.QueryItems());
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("Accept", "application/json");
  auto res = c_->transport()->Do(req);
  if (!res) return errors::Fail(res.error());
  // An error answer is not an empty page.
  if (Error e = CheckForJSONError(*res)) return errors::Fail(e);
  return DecodeTimelinePage(res->Body);
}

Result<PathItem> PhotosClient::ListTimelineFromTo(const TimelineRequest& r) {
  // An index request is answered from counts alone. Year or month folders come with file and byte
  // totals, and no photo page is fetched.
  if (r.IsIndex()) {
    auto idx = GetTimelineIndex();
    if (!idx) return errors::Fail(idx.error());
    PathItem out;
    out.Name = r.Path.Base();
    out.Path = r.Path;
    auto add = [&](int n, const measure::Count& c) {
      PathItem i = Folder(std::to_string(n), r.Path.Join(std::to_string(n)));
      i.Files = c.Files;
      i.Size = c.Bytes;
      out.Children.push_back(std::move(i));
    };
    if (r.year != 0) {
      // Uses find, so a year that is not in the index gives an empty folder.
      if (auto it = idx->Years.find(r.year); it != idx->Years.end()) {
        for (const auto& [m, c] : it->second) add(m, c);
      }
    } else {
      for (const auto& [y, _] : idx->Years) add(y, idx->YearCount(y));
    }
    return out;
  }
  PathItem out;
  out.Name = r.Path.Base();
  out.Path = r.Path;
  Error err = performTimelineRequestBatched(
      [&](const std::vector<RestPhoto>& page) {
        for (const auto& ph : page) {
          PathItem c;
          c.Name = ph.Filename;
          c.Path = r.Path.Join(ph.Filename);
          c.DownloadLink = ph.URI;
          c.Size = ph.Size;
          c.Checksum = ph.Checksum;
          c.ModifiedAt = c.CreatedAt = ph.modifiedAtMS();
          out.Children.push_back(std::move(c));
        }
        // Never stops early, so an error from here comes from the paging or a request, not from an
        // abort.
        return true;
      },
      [this](const TimelineRequest& q) { return performSingleTimelineRequest(q); }, r);
  if (err) return errors::Fail(err);
  return out;
}

// --- album shares -----------------------------------------------------------------------------

Result<std::string> PhotosClient::photoAlbumShareEnable(const PhotosAlbum& album) {
  // The identifier becomes part of the address, so album must come from a lookup that filled ID,
  // such as NewPhotoPath.
  httputil::Request req = ApiHost(c_->Endpoints().LegacyRest).PostRequest("/photos/v1/shares/" + album.ID, {}, "");
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto res = c_->transport()->Do(req);
  if (!res) return errors::Fail(res.error());
  if (Error e = CheckForJSONError(*res)) return errors::Fail(e);
  auto uri = DecodeAlbumShareURI(res->Body);
  if (!uri) return errors::Fail(uri.error());
  // The service returns only the last part of the address; the web share prefix of the configured
  // endpoints goes in front.
  return c_->Endpoints().WebShare + *uri;
}

Error PhotosClient::photoAlbumShareDisable(const PhotosAlbum& album) {
  // Needs a filled ID, like the enabling call. An empty Error means the share was removed.
  httputil::Request req = ApiHost(c_->Endpoints().LegacyRest).DeleteRequest("/photos/v1/shares/" + album.ID);
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto res = c_->transport()->Do(req);
  if (!res) return res.error();
  return CheckForJSONError(*res);
}

// --- the download listing -----------------------------------------------------------------------

Error PhotosClient::ListDownloadablePhotosForPath(const RPath& p, const ProgressFunc& progress,
                                                  const BatchFunc& batch) {
  // Works out what the path stands for and sends its photos to batch in portions: the timeline,
  // one photo, one album, or all albums of a type. All of these go through the renaming wrapper
  // below, so no two downloads of one call share a path.
  auto pp = NewPhotoPath(p);
  if (!pp) return pp.error();
  // One set for the whole call, because duplicates can lie in different batches or albums. It is
  // shared by pointer since a BatchFunc may be copied, and the copies must see the same names.
  auto taken = std::make_shared<std::set<RPath>>();
  BatchFunc guarded = [taken, &batch](const std::vector<Downloadable>& list) {
    std::vector<Downloadable> out = list;
    for (auto& d : out) {
      if (taken->contains(d.Path)) {
        // Each new name is recorded as well, so three photos called IMG.JPG in one folder become
        // IMG.JPG, IMG_2.JPG and IMG_3.JPG.
        RPath fresh = makeUniqueName(d.Path, *taken);
        log::Printf("Duplicate name for {} => {} ", d.Path.String(), fresh.String());
        d.Path = fresh;
      }
      taken->insert(d.Path);
    }
    batch(out);
  };
  if (pp->Type == photos::TIMELINE_PHOTOS) return listDownloadablePhotosTimeline(p, progress, guarded);
  auto start = steady_clock::now();
  if (!pp->PhotoName.empty()) {
    return ListAlbumPhotosGRPC(
        p,
        [&](const photos::Photo& ph) -> Error {
          (void)progress(measure::Count{1, int64_t(ph.file_size()), 0});
          // Written at p itself, not beneath it. If several photos in the album have this name,
          // the wrapper renames the later ones.
          guarded({DownloadableOf(ph, p)});
          return {};
        },
        pp->PhotoName);
  }
  measure::Count count;
  // The identifier is set only when the path names an album, so this test has to come before the
  // one on the type, which is true for both.
  if (!pp->Album.ID.empty()) {
    if (Error e = listDownloadableAlbum(p, count, progress, guarded)) return e;
  } else if (pp->Type != 0) {
    RPath typeFolder = RPath(remotepath::Photos, "").Join(pp->RootName);
    std::vector<std::string> titles;
    Error err = ListAlbumsByTypeGRPC(pp->Type, [&](const PhotosAlbum& a) -> Error {
      ++count.Folders;
      // ListAlbumPhotosGRPC finds the album again by its name, so the path has to carry the unique
      // name; with the raw title, a second "Trip" would resolve to the first.
      std::string name = handleDuplicates(titles, a.Title);
      if (Error e = listDownloadableAlbum(typeFolder.Join(name), count, progress, guarded)) {
        log::Printf("error occurred in album {}: {}", a.Title, e.Message());
        // A failing album ends the listing; batches already delivered stay delivered.
        return e;
      }
      return {};
    });
    if (err) return err;
  } else {
    log::Print("WARNING: should not reach here");
    return {};
  }
  log::Printf("Found {} photos ({}) in {}", count.Files, measure::SizeCalc(count.Bytes),
              datetime::DurationString(steady_clock::now() - start));
  return {};
}

// Delivers one album in batches of ten and adds to the caller's running count, which covers the
// albums before it too.
Error PhotosClient::listDownloadableAlbum(const RPath& target, measure::Count& count, const ProgressFunc& progress,
                                          const BatchFunc& batch) {
  std::vector<Downloadable> current;
  Error err = ListAlbumPhotosGRPC(
      target,
      [&](const photos::Photo& ph) -> Error {
        count.AddFile(int64_t(ph.file_size()));
        current.push_back(DownloadableOf(ph, target.Join(ph.file_name())));
        // 23 photos go out as 10, 10 and 3. The vector is cleared only after batch has returned,
        // so batch must copy whatever it keeps.
        if (current.size() == 10) {
          batch(current);
          current.clear();
          if (!progress(count)) return errors::New("Aborted");
        }
        return {};
      },
      "");
  if (err) return err;
  // Sends the remainder, which is empty when the number of photos is a multiple of ten; batch has
  // to accept an empty list.
  batch(current);
  if (!progress(count)) return errors::New("Aborted");
  return {};
}

Error PhotosClient::listDownloadablePhotosTimeline(const RPath& p, const ProgressFunc& progress,
                                                   const BatchFunc& batch) {
  auto r = createTimelineRequest(p, true);
  if (!r) return r.error();
  TimelineRequest req = *r;
  // True only for the whole timeline, because singleFile is set and a year path then keeps its
  // window.
  if (req.IsIndex()) {
    auto idx = GetTimelineIndex();
    if (!idx) return idx.error();
    req = idx->FullTimelineRequest();
    // No year in range: nothing to download.
    if (req.FromNanoSecond == concurrent::Time{} && req.ToNanoSecond == concurrent::Time{}) return {};
  }
  std::string user = c_->Username();
  // The photo's name when p points at one photo, and unused otherwise.
  std::string wanted = p.Base();
  measure::Count count;
  return performTimelineRequestBatched(
      [&](const std::vector<RestPhoto>& page) {
        std::vector<Downloadable> out;
        for (const auto& ph : page) {
          // There is no request for one photo by name, so the whole month is paged through and the
          // others are skipped before they are counted.
          if (req.SingleFileDownload && ph.Filename != wanted) continue;
          count.AddFile(ph.Size);
          Downloadable d;
          auto* pr = d.ContentRef.mutable_photo();
          // A timeline photo is referred to by user name and checksum, while album photos use the
          // encoded reference of their record.
          pr->set_username(user);
          pr->set_checksum(ph.Checksum);
          d.Checksum = ph.Checksum;
          d.Size = ph.Size;
          d.Modified = d.Created = ph.modifiedAtMS();
          // The folder follows the UTC timestamp, not the local capture time, so a photo taken
          // around midnight at a month's end can land in the neighbouring month.
          auto [y, m] = YearMonthUTC(ph.TimestampNS);
          // Tested first, because a single photo's request has its year and month set too and
          // would otherwise get its file name joined to p twice.
          if (req.SingleFileDownload) {
            d.Path = p;
          } else if (req.year != 0 && req.month != 0) {
            d.Path = p.Join(ph.Filename);
          } else if (req.year != 0) {
            // Goes up to the timeline folder first, as y supplies the year again: "Timeline/2023"
            // gives "Timeline/2023/5/IMG.JPG", not "Timeline/2023/2023/5/IMG.JPG".
            d.Path = p.DirOrRoot().Join(std::to_string(y), std::to_string(m), ph.Filename);
          } else {
            d.Path = p.Join(std::to_string(y), std::to_string(m), ph.Filename);
          }
          out.push_back(std::move(d));
        }
        // Called for each page with new photos, even when the name filter left nothing. A false
        // from progress then ends the run with "Aborted".
        batch(out);
        return progress(count);
      },
      [this](const TimelineRequest& q) { return performSingleTimelineRequest(q); }, req);
}

// --- thumbnails ---------------------------------------------------------------------------------

Result<std::string> PhotosClient::GetData(httputil::Request& req) {
  // Only a transport failure is an error here; the status is not looked at, so the caller has to
  // judge the body.
  auto res = c_->transport()->Do(req);
  if (!res) return errors::Fail(res.error());
  return std::move(res->Body);
}

Result<std::string> PhotosClient::GetThumbnailForPhotos(const std::string& md5, const std::string& suffix) {
  // Two steps: the checksum leads to a metadata record, and the thumbnail address in it, with
  // suffix appended, is then fetched.
  httputil::Request meta = ApiHost(c_->Endpoints().LegacyRest).GetRequest("/photos/v1/photos_from_md5/" + md5);
  auto res = c_->transport()->Do(meta);
  if (!res) return errors::Fail(res.error());
  // An error answer has no address to fetch.
  if (Error e = CheckForJSONError(*res)) return errors::Fail(e);
  auto thumb = DecodePhotoMetadataThumbnail(res->Body);
  if (!thumb) return errors::Fail(thumb.error());
  httputil::Request req{.Method = "GET", .Url = *thumb + suffix};
  auto t = c_->transport()->Do(req);
  if (!t) return errors::Fail(t.error());
  // Only 200 counts; any other status, 204 and 206 included, becomes an error.
  if (t->StatusCode == 200) return std::move(t->Body);
  return errors::Fail(errors::Errorf("non 200 StatusCode for Thumbnail request {} ({})", t->StatusCode,
                                     t->Header.Get("x-id")));
}

Result<std::string> PhotosClient::getTimelineThumbnailURL(const RPath& p) {
  auto r = createTimelineRequest(p, true);
  if (!r) return errors::Fail(r.error());
  TimelineRequest req = *r;
  if (req.IsIndex()) {
    // The whole timeline stands for itself by its earliest photo.
    auto idx = GetTimelineIndex();
    if (!idx) return errors::Fail(idx.error());
    req = idx->FullTimelineRequest();
  }
  // Results are requested in ascending order, so a limit of one gives the earliest photo of the
  // window: for "Timeline/2023/5" the first one of May 2023.
  req.MaxResults = 1;
  auto page = performSingleTimelineRequest(req);
  if (!page) return errors::Fail(page.error());
  // Needed before front(), which is undefined on an empty vector.
  if (page->empty()) return errors::Fail(errors::Errorf("cannot find timeline thumbnail for {}", p.String()));
  return page->front().ThumbnailURI + ".s";
}

// Reports failure through err, which is not touched on success, so the caller has to pass one that
// is empty.
std::string PhotosClient::getAlbumThumbnailURLFor(const PhotosAlbum& album, Error* err) {
  httputil::Request req = ApiHost(c_->Endpoints().LegacyRest).GetRequest("/photos/v1/albums/" + album.ID);
  auto body = GetData(req);
  if (!body) {
    *err = body.error();
    return {};
  }
  auto thumb = DecodeAlbumCoverThumbnail(*body);
  if (!thumb) {
    *err = thumb.error();
    return {};
  }
  return *thumb + ".s";
}

Result<std::string> PhotosClient::GetAlbumThumbnail(const RPath& p) {
  auto pp = NewPhotoPath(p);
  if (!pp) return errors::Fail(pp.error());
  std::string url;
  // The timeline has no album record with a cover, so a photo from the requested window stands in
  // for it.
  if (pp->Type == photos::TIMELINE_PHOTOS) {
    auto u = getTimelineThumbnailURL(p);
    if (!u) return errors::Fail(u.error());
    url = *u;
  } else {
    Error err;
    url = getAlbumThumbnailURLFor(pp->Album, &err);
    if (err) return errors::Fail(err);
  }
  return downloadWhole(url);
}

// Reads the download into memory in pieces of up to 32 KiB. The body is closed on the error path
// as well as at the end.
Result<std::string> PhotosClient::downloadWhole(const std::string& url) {
  DownloadRequest dr;
  dr.ContentURI = url;
  auto body = DownloadUrl(*c_->transport(), dr);
  if (!body) return errors::Fail(body.error());
  std::string out;
  std::string buf(32 * 1024, '\0');
  for (;;) {
    auto n = body->Body->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      (void)body->Body->Close();
      return errors::Fail(n.error());
    }
    // A read of zero bytes marks the end of the body.
    if (*n == 0) break;
    // Only the first *n bytes are new; the rest of the buffer may still hold data from an earlier
    // read.
    out.append(buf.data(), *n);
  }
  (void)body->Body->Close();
  return out;
}

Result<std::string> PhotosClient::GetAlbumThumbnailGRPC(const RPath& p) {
  auto pp = NewPhotoPath(p);
  if (!pp) return errors::Fail(pp.error());
  // Refused up front, since the code below looks for the cover among the titled collections of one
  // type.
  if (pp->Type == photos::TIMELINE_PHOTOS) {
    return errors::Fail(errors::Errorf("no album thumbnail over gRPC for the timeline: {}", p.String()));
  }
  auto svc = PhotosServer();
  if (!svc) return errors::Fail(svc.error());
  photos::ListCollectionsRequest creq;
  creq.set_type(photos::CollectionType(pp->Type));
  auto cs = (*svc)->listCollections(concurrent::Background(), creq);
  if (!cs) return errors::Fail(cs.error());
  const std::string name = p.Base();
  std::string url;
  for (const auto& c : cs->collections()) {
    // The collection record already carries the address, so the REST album resource is not asked.
    // A collection without a cover leaves url empty for the check below.
    if (c.title() == name) url = c.has_cover_photo() ? c.cover_photo().expiring_small_thumb_url() : "";
  }
  // Asking for an empty address would fetch whatever the download path makes of it.
  if (url.empty()) return errors::Fail(errors::Errorf("no cover photo for {}", p.String()));
  return downloadWhole(url);
}

}  // namespace qorsa::qftp

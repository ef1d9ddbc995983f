// The photo library over the photo calls and the legacy REST photo resources: paths, listings,
// album names, the timeline, album shares, the download listing and thumbnails.
#include "pkg/network/qftp/photos.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/network/qftp/qorsaapi.h"

namespace qorsa::qftp {

using json = nlohmann::json;
using remotepath::RPath;
using namespace std::chrono;

namespace {

struct TypeFolder {
  const char* name;
  int32_t type;
};
constexpr TypeFolder kTypeFolders[] = {
    {"Albums", photos::NORMAL_ALBUM},        {"Hidden Photos", photos::HIDDEN_PHOTOS},
    {"Location Albums", photos::LOCATION_ALBUM}, {"Shared", photos::SHARED_PHOTOS},
    {"Subscribed Albums", photos::SUBSCRIBED_ALBUM},
};

std::optional<int32_t> TypeOf(std::string_view name) {
  for (const auto& t : kTypeFolders) {
    if (name == t.name) return t.type;
  }
  return std::nullopt;
}

Result<std::vector<std::string>> Components(const RPath& p) {
  auto rel = p.RelativeToModule(remotepath::Photos);
  if (!rel) return errors::Fail(rel.error());
  std::vector<std::string> out;
  for (auto& c : rel->Split()) {
    if (!c.empty()) out.push_back(std::move(c));
  }
  return out;
}

concurrent::Time FromNanos(int64_t ns) { return concurrent::Time(duration_cast<system_clock::duration>(nanoseconds(ns))); }
int64_t Nanos(concurrent::Time t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

// The first day of a month at 00:00 UTC; months past 12 or below 1 roll over the year.
concurrent::Time MonthStart(int year, int month) {
  int64_t m = int64_t(year) * 12 + (month - 1);
  int64_t y = m >= 0 ? m / 12 : -((-m + 11) / 12);
  int mm = int(m - y * 12) + 1;
  return concurrent::Time(sys_days(std::chrono::year(int(y)) / std::chrono::month(unsigned(mm)) / 1));
}

std::pair<int, int> YearMonthUTC(int64_t ns) {
  auto days = floor<std::chrono::days>(FromNanos(ns));
  year_month_day ymd{days};
  return {int(ymd.year()), int(unsigned(ymd.month()))};
}

Result<int> Atoi(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return errors::Fail(errors::Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", s));
  }
  return v;
}

int AtoiOrZero(std::string_view s) { return Atoi(s).value_or(0); }

PathItem Folder(const std::string& name, const RPath& path) {
  PathItem i;
  i.Name = name;
  i.Path = path;
  i.Kind = "REGULAR_FOLDER";
  i.Type = "FOLDER";
  return i;
}

PathItem PhotoItem(const photos::Photo& ph, const RPath& parent) {
  PathItem i;
  i.Name = ph.file_name();
  i.Path = parent.Join(ph.file_name());
  i.Kind = "IMAGE";
  i.Type = "FILE";
  i.Size = int64_t(ph.file_size());
  i.Checksum = ph.md5();
  i.ModifiedAt = ph.timestamp_nanos() / 1000000;
  return i;
}

photos::CollectionRef TimelineRef() {
  photos::CollectionRef r;
  r.set_well_known_collection(photos::TIMELINE);
  return r;
}

// What makes two photos of one listing the same photo.
std::string PhotoKey(const photos::Photo& p) {
  if (!p.ref().md5().empty()) return "m:" + p.ref().md5();
  if (p.ref().has_in_collection()) {
    return fmt::format("c:{}:{}:{}", p.ref().in_collection().collection_id_or_share_id(),
                       p.ref().in_collection().owner(), p.ref().in_collection().index());
  }
  return fmt::format("p:{}:{}:{}", p.md5(), p.timestamp_nanos(), p.file_name());
}

std::string RestPhotoKey(const RestPhoto& p) {
  if (!p.ID.empty()) return "i:" + p.ID;
  return fmt::format("p:{}:{}:{}", p.Checksum, p.TimestampNS, p.Filename);
}

// Pages from an inclusive start. fetch gives one page for (start, limit); take hands over the
// photos not seen before and says whether to go on. A full page that neither brings a new
// photo nor moves the start is asked for again with twice the page size once; when that too
// brings nothing, the service is not moving and the run ends with an error.
template <class P>
Error PageFrom(int64_t start, int64_t limit, const std::function<Result<std::vector<P>>(int64_t, int64_t)>& fetch,
               const std::function<std::string(const P&)>& key, const std::function<int64_t(const P&)>& ts,
               const std::function<Result<bool>(std::vector<P>&&)>& take) {
  std::set<std::string> seen;
  bool grown = false;
  for (;;) {
    auto page = fetch(start, limit);
    if (!page) return page.error();
    std::vector<P> fresh;
    int64_t latest = start;
    for (auto& p : *page) {
      latest = std::max(latest, ts(p));
      if (seen.insert(key(p)).second) fresh.push_back(std::move(p));
    }
    bool brought = !fresh.empty();
    size_t n = page->size();
    auto goOn = take(std::move(fresh));
    if (!goOn) return goOn.error();
    if (!*goOn || n == 0 || int64_t(n) != limit) return {};
    if (latest > start) {
      start = latest;
      grown = false;
      continue;
    }
    if (brought) {
      limit *= 2;
      continue;
    }
    if (grown) {
      return errors::Errorf("timeline page does not advance: {} photos from {} bring nothing new", n, start);
    }
    grown = true;
    limit *= 2;
  }
}

const json* Field(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

Error ReadText(const json& j, const char* key, std::string* out) {
  const json* v = Field(j, key);
  if (!v) return {};
  if (!v->is_string()) return errors::Errorf("json: {} is not a string", key);
  *out = v->get<std::string>();
  return {};
}

Error ReadInt(const json& j, const char* key, int64_t* out, bool quoted) {
  const json* v = Field(j, key);
  if (!v) return {};
  if (quoted) {
    if (!v->is_string()) return errors::Errorf("json: {} is not a quoted number", key);
    const std::string s = v->get<std::string>();
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return errors::Errorf("json: {} is not a number", key);
    return {};
  }
  if (!v->is_number_integer()) return errors::Errorf("json: {} is not an integer", key);
  *out = v->get<int64_t>();
  return {};
}

Result<RestPhoto> ReadRestPhoto(const json& j) {
  if (!j.is_object()) return errors::Fail(errors::New("json: a photo record is not an object"));
  RestPhoto p;
  for (auto [k, f] : {std::pair{"id", &p.ID}, {"file_url", &p.URI}, {"thumbnail_url", &p.ThumbnailURI},
                      {"md5", &p.Checksum}, {"filename", &p.Filename}, {"encoded_content_ref", &p.EncodedPhotoRef}}) {
    if (Error e = ReadText(j, k, f)) return errors::Fail(e);
  }
  if (Error e = ReadInt(j, "filesize", &p.Size, false)) return errors::Fail(e);
  if (Error e = ReadInt(j, "capturedDate", &p.Captured, false)) return errors::Fail(e);
  if (Error e = ReadInt(j, "timestamp", &p.TimestampNS, true)) return errors::Fail(e);
  return p;
}

Result<json> ParseObject(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return errors::Fail(errors::New("invalid character in JSON answer"));
  if (!j.is_object()) return errors::Fail(errors::New("json: the answer is not an object"));
  return j;
}

}  // namespace

// --- caches ---------------------------------------------------------------------------------

std::optional<PhotosAlbum> PhotoAlbumCache::Get(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = albums_.find(name);
  if (it == albums_.end()) return std::nullopt;
  return it->second;
}

void PhotoAlbumCache::Add(const std::string& name, const PhotosAlbum& album) {
  std::lock_guard lock(mu_);
  albums_[name] = album;
}

TimelineIndexCache::TimelineIndexCache(concurrent::Clock& clock) : clock_(clock), updated_(clock.Now() - 120s) {}

std::pair<TimelineIndex, bool> TimelineIndexCache::Get() {
  std::lock_guard lock(mu_);
  return {index_, clock_.Now() - updated_ < 60s};
}

void TimelineIndexCache::Set(TimelineIndex index) {
  std::lock_guard lock(mu_);
  index_ = std::move(index);
  updated_ = clock_.Now();
}

// --- naming ---------------------------------------------------------------------------------

std::string handleDuplicates(std::vector<std::string>& titles, const std::string& title) {
  auto n = std::count(titles.begin(), titles.end(), title);
  titles.push_back(title);
  if (n == 0) return title;
  return fmt::format("{} ({})", title, n);
}

void SortForNaming(std::vector<photos::Collection>& cs) {
  std::stable_sort(cs.begin(), cs.end(), [](const photos::Collection& a, const photos::Collection& b) {
    if (a.title() != b.title()) return a.title() < b.title();
    return a.collection_ref().collection_id() < b.collection_ref().collection_id();
  });
}

Result<photos::CollectionRef> photoPathToRef(const RPath& p, std::vector<photos::Collection> cs) {
  auto parts = Components(p);
  if (!parts) return errors::Fail(parts.error());
  if (parts->size() < 2) return errors::Fail(errors::New("Path too short for Ref conversion"));
  SortForNaming(cs);
  std::vector<std::string> titles;
  for (const auto& c : cs) {
    if (handleDuplicates(titles, c.title()) == (*parts)[1]) return c.collection_ref();
  }
  return errors::Fail(errors::New("No match found for provided collection"));
}

RPath makeUniqueName(const RPath& p, const std::set<RPath>& taken) {
  std::string base = p.Base();
  size_t dot = base.rfind('.');
  std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  RPath dir = p.DirOrRoot();
  for (int n = 2;; ++n) {
    RPath c = dir.Join(fmt::format("{}_{}{}", stem, n, ext));
    if (!taken.contains(c)) return c;
  }
}

// --- timeline requests ----------------------------------------------------------------------

Result<int> parseMonth(std::string_view text) {
  auto m = Atoi(text);
  if (!m || *m < 1 || *m > 12) return errors::Fail(errors::Errorf("Not a month: {}", text));
  return *m;
}

Error TimelineRequest::Invalid() const {
  if (index || (year >= 1678 && year <= 2262)) return {};
  return errors::Errorf(
      "Cannot query for photos older than 1678 or after 2262 [{}]. Times are sent as nanoseconds since 1970 "
      "(see https://docs.qorsa.example/photos/timeline-range)",
      year);
}

std::vector<QueryItem> TimelineRequest::QueryItems() const {
  return {{"order", "ASC"}, {"limit", std::to_string(MaxResults)}};
}

std::string TimelineRequest::RequestURI() const {
  return fmt::format("/photos/v1/timeline/{}/{}", Nanos(ToNanoSecond), Nanos(FromNanoSecond));
}

std::string TimelineRequest::String() const {
  auto f = [](concurrent::Time t) { return fmt::format("{:%Y/%m/%d %H:%M:%S}", floor<seconds>(t)); };
  return fmt::format("FROM: {} TO: {} ({})", f(FromNanoSecond), f(ToNanoSecond),
                     datetime::DurationString(ToNanoSecond - FromNanoSecond));
}

int64_t RestPhoto::modifiedAtMS() const {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return Captured - int64_t(local.tm_gmtoff) * 1000;
}

Result<TimelineRequest> createTimelineRequest(const RPath& p, bool singleFile) {
  auto parts = Components(p);
  if (!parts) return errors::Fail(parts.error());
  TimelineRequest r;
  r.Path = p;
  size_t n = parts->size();
  if (n == 1) {
    r.index = true;
    return r;
  }
  if (n < 1 || n > 4) return errors::Fail(errors::New("Invalid format"));
  if (n == 4 && !singleFile) {
    return errors::Fail(errors::New("Cannot ls or download a single day. What if you had a photo named 1 or 2..."));
  }
  auto y = Atoi((*parts)[1]);
  if (!y) return errors::Fail(y.error());
  r.year = *y;
  // Years outside the range would overflow the nanosecond times.
  if (Error e = r.Invalid()) return errors::Fail(e);
  r.MaxResults = 100;
  if (n == 2) {
    r.FromNanoSecond = MonthStart(r.year, 1);
    r.ToNanoSecond = MonthStart(r.year + 1, 1);
    r.index = !singleFile;
    return r;
  }
  auto m = parseMonth((*parts)[2]);
  if (!m) return errors::Fail(m.error());
  r.month = *m;
  r.FromNanoSecond = MonthStart(r.year, r.month);
  r.ToNanoSecond = MonthStart(r.year, r.month + 1);
  r.SingleFileDownload = n == 4;
  return r;
}

measure::Count TimelineIndex::YearCount(int y) const {
  measure::Count c;
  auto it = Years.find(y);
  if (it == Years.end()) return c;
  for (const auto& [m, mc] : it->second) {
    c.Files += mc.Files;
    c.Bytes += mc.Bytes;
  }
  return c;
}

std::string TimelineIndex::String() const {
  json years = json::object();
  for (const auto& [y, months] : Years) {
    json ms = json::object();
    for (const auto& [m, c] : months) ms[std::to_string(m)] = {{"Files", c.Files}, {"Bytes", c.Bytes}, {"Folders", 0}};
    years[std::to_string(y)] = ms;
  }
  return json{{"Years", years}}.dump(1);
}

TimelineRequest TimelineIndex::FullTimelineRequest() const {
  TimelineRequest r;
  r.Path = RPath(remotepath::Photos, "/Timeline");
  r.MaxResults = 100;
  r.index = true;
  std::vector<int> ys;
  for (const auto& [y, _] : Years) {
    if (y >= 1678 && y <= 2262) ys.push_back(y);
  }
  if (ys.empty()) return r;
  r.FromNanoSecond = MonthStart(ys.front(), 1);
  r.ToNanoSecond = MonthStart(ys.back() + 1, 1) - nanoseconds(1);
  return r;
}

Result<std::vector<RestPhoto>> DecodeTimelinePage(std::string_view body) {
  auto j = ParseObject(body);
  if (!j) return errors::Fail(j.error());
  std::vector<RestPhoto> out;
  const json* res = Field(*j, "result");
  if (!res) return out;
  if (!res->is_array()) return errors::Fail(errors::New("json: result is not a list"));
  for (const auto& e : *res) {
    auto p = ReadRestPhoto(e);
    if (!p) return errors::Fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

Result<TimelineIndex> DecodeTimelineIndex(std::string_view body) {
  auto j = ParseObject(body);
  if (!j) return errors::Fail(j.error());
  TimelineIndex idx;
  const json* tree = Field(*j, "calendarTreeVisible");
  const json* years = tree ? Field(*tree, "years") : nullptr;
  if (!years) return idx;
  if (!years->is_object()) return errors::Fail(errors::New("json: years is not an object"));
  for (const auto& [yk, yv] : years->items()) {
    auto y = Atoi(yk);
    if (!y) return errors::Fail(errors::Wrap(y.error(), "year.atoi"));
    auto& months = idx.Years[*y];
    const json* ms = Field(yv, "months");
    if (!ms) continue;
    if (!ms->is_object()) return errors::Fail(errors::New("json: months is not an object"));
    for (const auto& [mk, mv] : ms->items()) {
      auto m = Atoi(mk);
      if (!m) return errors::Fail(errors::Wrap(m.error(), "month.atoi"));
      measure::Count c;
      if (Error e = ReadInt(mv, "photoCount", &c.Files, false)) return errors::Fail(e);
      if (Error e = ReadInt(mv, "photoBytes", &c.Bytes, false)) return errors::Fail(e);
      months[*m] = c;
    }
  }
  return idx;
}

Result<std::string> DecodePhotoMetadataThumbnail(std::string_view body) {
  auto j = ParseObject(body);
  if (!j) return errors::Fail(j.error());
  std::string fileUrl, thumb;
  if (Error e = ReadText(*j, "file_url", &fileUrl)) return errors::Fail(e);
  if (Error e = ReadText(*j, "thumbnail_url", &thumb)) return errors::Fail(e);
  return thumb;
}

Result<std::string> DecodeAlbumCoverThumbnail(std::string_view body) {
  auto j = ParseObject(body);
  if (!j) return errors::Fail(j.error());
  const json* cover = Field(*j, "coverPhoto");
  if (!cover) return std::string();
  auto p = ReadRestPhoto(*cover);
  if (!p) return errors::Fail(p.error());
  return p->ThumbnailURI;
}

Result<std::string> DecodeAlbumShareURI(std::string_view body) {
  auto j = ParseObject(body);
  if (!j) return errors::Fail(j.error());
  const json* info = Field(*j, "shareInfo");
  std::string uri;
  if (info) {
    if (Error e = ReadText(*info, "uri", &uri)) return errors::Fail(e);
  }
  return uri;
}

Error performTimelineRequestBatched(const TimelineBatchHandler& handler, const TimelinePageFetcher& fetch,
                                    TimelineRequest req) {
  bool aborted = false;
  Error err = PageFrom<RestPhoto>(
      Nanos(req.FromNanoSecond), req.MaxResults,
      [&](int64_t start, int64_t limit) {
        req.FromNanoSecond = FromNanos(start);
        req.MaxResults = limit;
        return fetch(req);
      },
      RestPhotoKey, [](const RestPhoto& p) { return p.TimestampNS; },
      [&](std::vector<RestPhoto>&& fresh) -> Result<bool> {
        if (!handler(fresh)) {
          aborted = true;
          return false;
        }
        return true;
      });
  if (err) return err;
  if (aborted) return errors::New("Aborted");
  return {};
}

// --- the client's operations -------------------------------------------------------------------

void QorsaApi::SetPhotoClock(concurrent::Clock& clock) {
  std::lock_guard lock(photosMu_);
  photoClock_ = &clock;
  timelineIndex_.reset();
}

TimelineIndexCache& QorsaApi::timelineIndexCache() {
  std::lock_guard lock(photosMu_);
  if (!timelineIndex_) timelineIndex_ = std::make_unique<TimelineIndexCache>(*photoClock_);
  return *timelineIndex_;
}

Result<PhotoPathGRPC> QorsaApi::newPhotoPathGRPC(const RPath& p) {
  auto parts = Components(p);
  if (!parts) return errors::Fail(parts.error());
  PhotoPathGRPC out;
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
    out.Type = photos::TIMELINE_PHOTOS;
    return out;
  }
  return errors::Fail(errors::Errorf("invalid photos root {}", out.RootName));
}

Result<PhotoPathGRPC> QorsaApi::NewPhotoPath(const RPath& p) {
  auto pp = newPhotoPathGRPC(p);
  if (!pp) return pp;
  if (pp->Type != photos::TIMELINE_PHOTOS && !pp->Album.Title.empty()) {
    auto id = lookupAlbumID(pp->Type, pp->Album.Title);
    if (!id) return errors::Fail(id.error());
    pp->Album.ID = *id;
  }
  return pp;
}

Result<bool> QorsaApi::photoPathIsFile(const RPath& p) {
  auto pp = NewPhotoPath(p);
  if (!pp) return errors::Fail(pp.error());
  if (pp->Type == photos::TIMELINE_PHOTOS) {
    auto r = createTimelineRequest(p, true);
    if (!r) return errors::Fail(r.error());
    return r->SingleFileDownload;
  }
  auto parts = Components(p);
  if (!parts) return errors::Fail(parts.error());
  return parts->size() > 2;
}

Error QorsaApi::ListAlbumsByTypeGRPC(int32_t type, const AlbumFunc& fn) {
  auto svc = PhotosServer();
  if (!svc) return svc.error();
  photos::ListCollectionsRequest req;
  req.set_type(photos::CollectionType(type));
  auto res = (*svc)->ListCollections(concurrent::Background(), req);
  if (!res) return res.error();
  std::vector<photos::Collection> cs(res->collections().begin(), res->collections().end());
  SortForNaming(cs);
  for (const auto& c : cs) {
    if (Error e = fn(PhotosAlbum{c.title(), c.collection_ref().collection_id(), 0, 0})) return e;
  }
  return {};
}

Result<std::string> QorsaApi::lookupAlbumID(int32_t type, const std::string& name) {
  if (auto a = albums_.Get(name)) return a->ID;
  std::vector<std::string> titles;
  Error err = ListAlbumsByTypeGRPC(type, [&](const PhotosAlbum& a) -> Error {
    std::string unique = handleDuplicates(titles, a.Title);
    if (!albums_.Get(unique)) albums_.Add(unique, a);
    return {};
  });
  if (err) return errors::Fail(err);
  if (auto a = albums_.Get(name)) return a->ID;
  return errors::Fail(errors::Errorf("can't find album {}", name));
}

Error QorsaApi::ListAlbumPhotosGRPC(const RPath& p, const std::function<Error(const photos::Photo&)>& fn,
                                    const std::string& photoName) {
  auto svc = PhotosServer();
  if (!svc) return svc.error();
  auto pp = newPhotoPathGRPC(p);
  if (!pp) return pp.error();
  photos::ListCollectionsRequest creq;
  creq.set_type(photos::CollectionType(pp->Type));
  auto cs = (*svc)->listCollections(concurrent::Background(), creq);
  if (!cs) return errors::Wrap(cs.error(), "photosListing.RootListing");
  auto ref = photoPathToRef(p, {cs->collections().begin(), cs->collections().end()});
  if (!ref) return ref.error();
  photos::ListCollectionPhotosRequest preq;
  *preq.mutable_collectionref() = *ref;
  auto res = (*svc)->ListCollectionPhotos(concurrent::Background(), preq);
  if (!res) return res.error();
  for (const auto& ph : res->photos()) {
    if (photoName.empty() || ph.file_name() == photoName) (void)fn(ph);
  }
  return {};
}

Result<PathItem> QorsaApi::photosListing(const RPath& p) {
  auto svc = PhotosServer();
  if (!svc) return errors::Fail(svc.error());
  auto pp = newPhotoPathGRPC(p);
  if (!pp) return errors::Fail(errors::Wrap(pp.error(), "photosListing.NewPhotoPath"));
  auto parts = Components(p);
  if (!parts) return errors::Fail(parts.error());
  if (parts->empty()) return photoRootListing();
  if (pp->Type == photos::TIMELINE_PHOTOS) return handleTimelineRequest(**svc, p, *parts);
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

Result<PathItem> QorsaApi::photoRootListing() {
  RPath root(remotepath::Photos, "");
  PathItem out;
  out.Name = "Photos";
  out.Path = root;
  out.Kind = "MODULE";
  out.Type = "FOLDER";
  for (const auto& t : kTypeFolders) {
    if (t.type == photos::SUBSCRIBED_ALBUM || t.type == photos::SHARED_PHOTOS) continue;
    int n = 0;
    if (Error e = ListAlbumsByTypeGRPC(t.type, [&](const PhotosAlbum&) -> Error {
          ++n;
          return {};
        })) {
      return errors::Fail(e);
    }
    if (n > 0) out.Children.push_back(Folder(t.name, root.Join(t.name)));
  }
  out.Children.push_back(Folder("Timeline", root.Join("Timeline")));
  return out;
}

Result<PathItem> QorsaApi::handleTimelineRequest(PhotosService& svc, const RPath& p,
                                                 const std::vector<std::string>& parts) {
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
  if (year < 1678 || year > 2262) {
    return errors::Fail(errors::Errorf("Cannot query for photos older than 1678 or after 2262 [{}].", year));
  }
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
        req.set_cursor(start);
        req.set_limit(uint32_t(limit));
        auto res = svc.ListCollectionPhotosFrom(bg, req);
        if (!res) return errors::Fail(res.error());
        return std::vector<photos::Photo>(res->photos().begin(), res->photos().end());
      },
      PhotoKey, [](const photos::Photo& ph) { return ph.timestamp_nanos(); },
      [&](std::vector<photos::Photo>&& fresh) -> Result<bool> {
        for (const auto& ph : fresh) {
          if (ph.timestamp_nanos() >= end) return false;
          out.Children.push_back(PhotoItem(ph, p));
        }
        return true;
      });
  if (err) return errors::Fail(err);
  return out;
}

// --- the REST timeline --------------------------------------------------------------------------

Result<TimelineIndex> QorsaApi::GetTimelineIndex() {
  auto& cache = timelineIndexCache();
  if (auto [idx, fresh] = cache.Get(); fresh) return idx;
  httputil::Request req = ApiHost(endpoints_.LegacyRest).GetRequest("/photos/v1/timeline_meta");
  auto res = transport_->Do(req);
  if (!res) return errors::Fail(res.error());
  if (Error e = CheckForJSONError(*res)) return errors::Fail(e);
  auto idx = DecodeTimelineIndex(res->Body);
  if (!idx) return errors::Fail(idx.error());
  cache.Set(*idx);
  return idx;
}

Result<std::vector<RestPhoto>> QorsaApi::performSingleTimelineRequest(const TimelineRequest& r) {
  httputil::Request req = ApiHost(endpoints_.LegacyRest).GetRequest(r.RequestURI(), r.QueryItems());
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("Accept", "application/json");
  auto res = transport_->Do(req);
  if (!res) return errors::Fail(res.error());
  // An error answer is not an empty page.
  if (Error e = CheckForJSONError(*res)) return errors::Fail(e);
  return DecodeTimelinePage(res->Body);
}

Result<PathItem> QorsaApi::ListTimelineFromTo(const TimelineRequest& r) {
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
        return true;
      },
      [this](const TimelineRequest& q) { return performSingleTimelineRequest(q); }, r);
  if (err) return errors::Fail(err);
  return out;
}

// --- album shares -----------------------------------------------------------------------------

Result<std::string> QorsaApi::photoAlbumShareEnable(const PhotosAlbum& album) {
  httputil::Request req = ApiHost(endpoints_.LegacyRest).PostRequest("/photos/v1/shares/" + album.ID, {}, "");
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto res = transport_->Do(req);
  if (!res) return errors::Fail(res.error());
  if (Error e = CheckForJSONError(*res)) return errors::Fail(e);
  auto uri = DecodeAlbumShareURI(res->Body);
  if (!uri) return errors::Fail(uri.error());
  return endpoints_.WebShare + *uri;
}

Error QorsaApi::photoAlbumShareDisable(const PhotosAlbum& album) {
  httputil::Request req = ApiHost(endpoints_.LegacyRest).DeleteRequest("/photos/v1/shares/" + album.ID);
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  auto res = transport_->Do(req);
  if (!res) return res.error();
  return CheckForJSONError(*res);
}

// --- the download listing -----------------------------------------------------------------------

Error QorsaApi::ListDownloadablePhotosForPath(const RPath& p, const ProgressFunc& progress, const BatchFunc& batch) {
  auto pp = NewPhotoPath(p);
  if (!pp) return pp.error();
  auto taken = std::make_shared<std::set<RPath>>();
  BatchFunc guarded = [taken, &batch](const std::vector<Downloadable>& list) {
    std::vector<Downloadable> out = list;
    for (auto& d : out) {
      if (taken->contains(d.Path)) {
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
          Downloadable d;
          d.EncodedContentRef = ph.encoded_content_ref();
          d.Checksum = ph.md5();
          d.Path = p;
          d.Size = int64_t(ph.file_size());
          d.Modified = d.Created = ph.timestamp_nanos() / 1000000;
          guarded({d});
          return {};
        },
        pp->PhotoName);
  }
  measure::Count count;
  if (!pp->Album.ID.empty()) {
    if (Error e = listDownloadableAlbum(p, count, progress, guarded)) return e;
  } else if (pp->Type != 0) {
    RPath typeFolder = RPath(remotepath::Photos, "").Join(pp->RootName);
    std::vector<std::string> titles;
    Error err = ListAlbumsByTypeGRPC(pp->Type, [&](const PhotosAlbum& a) -> Error {
      ++count.Folders;
      std::string name = handleDuplicates(titles, a.Title);
      if (Error e = listDownloadableAlbum(typeFolder.Join(name), count, progress, guarded)) {
        log::Printf("error occurred in album {}: {}", a.Title, e.Message());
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

Error QorsaApi::listDownloadableAlbum(const RPath& target, measure::Count& count, const ProgressFunc& progress,
                                      const BatchFunc& batch) {
  std::vector<Downloadable> current;
  Error err = ListAlbumPhotosGRPC(
      target,
      [&](const photos::Photo& ph) -> Error {
        count.AddFile(int64_t(ph.file_size()));
        Downloadable d;
        d.EncodedContentRef = ph.encoded_content_ref();
        d.Checksum = ph.md5();
        d.Path = target.Join(ph.file_name());
        d.Size = int64_t(ph.file_size());
        d.Modified = d.Created = ph.timestamp_nanos() / 1000000;
        current.push_back(std::move(d));
        if (current.size() == 10) {
          batch(current);
          current.clear();
          if (!progress(count)) return errors::New("Aborted");
        }
        return {};
      },
      "");
  if (err) return err;
  batch(current);
  if (!progress(count)) return errors::New("Aborted");
  return {};
}

Error QorsaApi::listDownloadablePhotosTimeline(const RPath& p, const ProgressFunc& progress, const BatchFunc& batch) {
  auto r = createTimelineRequest(p, true);
  if (!r) return r.error();
  TimelineRequest req = *r;
  if (req.IsIndex()) {
    auto idx = GetTimelineIndex();
    if (!idx) return idx.error();
    req = idx->FullTimelineRequest();
    // No year in range: nothing to download.
    if (req.FromNanoSecond == concurrent::Time{} && req.ToNanoSecond == concurrent::Time{}) return {};
  }
  std::string user = Username();
  std::string wanted = p.Base();
  measure::Count count;
  return performTimelineRequestBatched(
      [&](const std::vector<RestPhoto>& page) {
        std::vector<Downloadable> out;
        for (const auto& ph : page) {
          if (req.SingleFileDownload && ph.Filename != wanted) continue;
          count.AddFile(ph.Size);
          Downloadable d;
          auto* pr = d.ContentRef.mutable_photo();
          pr->set_username(user);
          pr->set_checksum(ph.Checksum);
          d.Checksum = ph.Checksum;
          d.Size = ph.Size;
          d.Modified = d.Created = ph.modifiedAtMS();
          auto [y, m] = YearMonthUTC(ph.TimestampNS);
          if (req.SingleFileDownload) {
            d.Path = p;
          } else if (req.year != 0 && req.month != 0) {
            d.Path = p.Join(ph.Filename);
          } else if (req.year != 0) {
            d.Path = p.DirOrRoot().Join(std::to_string(y), std::to_string(m), ph.Filename);
          } else {
            d.Path = p.Join(std::to_string(y), std::to_string(m), ph.Filename);
          }
          out.push_back(std::move(d));
        }
        batch(out);
        return progress(count);
      },
      [this](const TimelineRequest& q) { return performSingleTimelineRequest(q); }, req);
}

// --- thumbnails ---------------------------------------------------------------------------------

Result<std::string> QorsaApi::GetData(httputil::Request& req) {
  auto res = transport_->Do(req);
  if (!res) return errors::Fail(res.error());
  return std::move(res->Body);
}

Result<std::string> QorsaApi::GetThumbnailForPhotos(const std::string& md5, const std::string& suffix) {
  httputil::Request meta = ApiHost(endpoints_.LegacyRest).GetRequest("/photos/v1/photos_from_md5/" + md5);
  auto res = transport_->Do(meta);
  if (!res) return errors::Fail(res.error());
  // An error answer has no address to fetch.
  if (Error e = CheckForJSONError(*res)) return errors::Fail(e);
  auto thumb = DecodePhotoMetadataThumbnail(res->Body);
  if (!thumb) return errors::Fail(thumb.error());
  httputil::Request req{.Method = "GET", .Url = *thumb + suffix};
  auto t = transport_->Do(req);
  if (!t) return errors::Fail(t.error());
  if (t->StatusCode == 200) return std::move(t->Body);
  return errors::Fail(errors::Errorf("non 200 StatusCode for Thumbnail request {} ({})", t->StatusCode,
                                     t->Header.Get("x-id")));
}

Result<std::string> QorsaApi::getTimelineThumbnailURL(const RPath& p) {
  auto r = createTimelineRequest(p, true);
  if (!r) return errors::Fail(r.error());
  TimelineRequest req = *r;
  if (req.IsIndex()) {
    // The whole timeline stands for itself by its earliest photo.
    auto idx = GetTimelineIndex();
    if (!idx) return errors::Fail(idx.error());
    req = idx->FullTimelineRequest();
  }
  req.MaxResults = 1;
  auto page = performSingleTimelineRequest(req);
  if (!page) return errors::Fail(page.error());
  if (page->empty()) return errors::Fail(errors::Errorf("cannot find timeline thumbnail for {}", p.String()));
  return page->front().ThumbnailURI + ".s";
}

std::string QorsaApi::getAlbumThumbnailURLFor(const PhotosAlbum& album, Error* err) {
  httputil::Request req = ApiHost(endpoints_.LegacyRest).GetRequest("/photos/v1/albums/" + album.ID);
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

Result<std::string> QorsaApi::GetAlbumThumbnail(const RPath& p) {
  auto pp = NewPhotoPath(p);
  if (!pp) return errors::Fail(pp.error());
  std::string url;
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

Result<std::string> QorsaApi::downloadWhole(const std::string& url) {
  DownloadRequest dr;
  dr.ContentURI = url;
  auto body = DownloadFile(dr);
  if (!body) return errors::Fail(body.error());
  std::string out;
  std::string buf(32 * 1024, '\0');
  for (;;) {
    auto n = body->Body->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      (void)body->Body->Close();
      return errors::Fail(n.error());
    }
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  (void)body->Body->Close();
  return out;
}

Result<std::string> QorsaApi::GetAlbumThumbnailGRPC(const RPath& p) {
  auto pp = NewPhotoPath(p);
  if (!pp) return errors::Fail(pp.error());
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
    if (c.title() == name) url = c.has_cover_photo() ? c.cover_photo().expiring_small_thumb_url() : "";
  }
  // Asking for an empty address would fetch whatever the download path makes of it.
  if (url.empty()) return errors::Fail(errors::Errorf("no cover photo for {}", p.String()));
  return downloadWhole(url);
}

}  // namespace qorsa::qftp

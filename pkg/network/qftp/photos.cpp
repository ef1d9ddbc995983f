// The photo library's paths, album names, timeline requests and the answers of the legacy REST
// photo resources; the calls that use them are in photos_client.cpp.
#include "pkg/network/qftp/photos.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"
#include "pkg/network/qftp/errors.h"
#include "pkg/network/qftp/photos_parts.h"

namespace qorsa::qftp {

using json = nlohmann::json;
using remotepath::RPath;
using namespace std::chrono;

using namespace photoparts;

namespace {

// Treats a null value like a missing key, so the readers below need a single test. The key must
// match exactly, unlike in JsonField, and the pointer is valid only as long as j.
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

// Quoted selects the one accepted form: with it "5" passes and 5 fails, without it the reverse. A
// missing key leaves *out at the caller's default.
Error ReadInt(const json& j, const char* key, int64_t* out, bool quoted) {
  const json* v = Field(j, key);
  if (!v) return {};
  if (quoted) {
    if (!v->is_string()) return errors::Errorf("json: {} is not a quoted number", key);
    const std::string s = v->get<std::string>();
    // Writes straight into *out, so after an error the target may already hold the leading digits
    // ("12x" leaves 12). Callers have to discard it, as those here do.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return errors::Errorf("json: {} is not a number", key);
    return {};
  }
  // 3.0 is a floating-point value to the parser and is refused.
  if (!v->is_number_integer()) return errors::Errorf("json: {} is not an integer", key);
  *out = v->get<int64_t>();
  return {};
}

// Missing fields keep their defaults, so an empty object gives an empty photo; only a wrong type
// fails. The timestamp comes quoted, while the size and capture time are bare numbers.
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

// The parser runs without exceptions and marks bad input as discarded. Requiring an object here
// lets the decoders look up keys directly.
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
  // A copy, so the caller can use it after the lock is released.
  return it->second;
}

void PhotoAlbumCache::Add(const std::string& name, const PhotosAlbum& album) {
  std::lock_guard lock(mu_);
  albums_[name] = album;
}

TimelineIndexCache::TimelineIndexCache(concurrent::Clock& clock) : clock_(clock), updated_(clock.Now() - 120s) {}

std::pair<TimelineIndex, bool> TimelineIndexCache::Get() {
  std::lock_guard lock(mu_);
  // The index comes back even when stale, so callers must look at the flag first. An age of
  // exactly 60 s counts as stale.
  return {index_, clock_.Now() - updated_ < 60s};
}

void TimelineIndexCache::Set(TimelineIndex index) {
  std::lock_guard lock(mu_);
  index_ = std::move(index);
  updated_ = clock_.Now();
}

// --- naming ---------------------------------------------------------------------------------

std::string handleDuplicates(std::vector<std::string>& titles, const std::string& title) {
  // Counts raw titles, not the names handed out, so three albums called "Trip" become "Trip",
  // "Trip (1)" and "Trip (2)". The caller must pass the same vector for the whole pass.
  auto n = std::count(titles.begin(), titles.end(), title);
  titles.push_back(title);
  if (n == 0) return title;
  return fmt::format("{} ({})", title, n);
}

// The number a duplicate title gets depends on its position, so listing, lookup and download have
// to walk collections in this one order. The identifier breaks ties between equal titles;
// otherwise "Trip (1)" could mean another album in the next answer.
void SortForNaming(std::vector<photos::Collection>& cs) {
  std::stable_sort(cs.begin(), cs.end(), [](const photos::Collection& a, const photos::Collection& b) {
    if (a.title() != b.title()) return a.title() < b.title();
    return a.collection_ref().collection_id() < b.collection_ref().collection_id();
  });
}

Result<photos::CollectionRef> photoPathToRef(const RPath& p, std::vector<photos::Collection> cs) {
  auto parts = Components(p);
  if (!parts) return errors::Fail(parts.error());
  // The album name is the second component; anything deeper is ignored, so a photo's path resolves
  // to the album that holds it.
  if (parts->size() < 2) return errors::Fail(errors::New("Path too short for Ref conversion"));
  SortForNaming(cs);
  std::vector<std::string> titles;
  for (const auto& c : cs) {
    // The naming pass is repeated from the start, because a suffix is known only once the earlier
    // equal titles have been counted. Skipping a collection would shift the numbers.
    if (handleDuplicates(titles, c.title()) == (*parts)[1]) return c.collection_ref();
  }
  return errors::Fail(errors::New("No match found for provided collection"));
}

// Splits at the last dot: "a.tar.gz" gives "a.tar_2.gz" and "README" gives "README_2". The caller
// has to add the result to taken, or the next call returns it again.
RPath makeUniqueName(const RPath& p, const std::set<RPath>& taken) {
  std::string base = p.Base();
  size_t dot = base.rfind('.');
  std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  RPath dir = p.DirOrRoot();
  for (int n = 2;; ++n) {
    // Built from the original stem on each turn, so the names run IMG_2, IMG_3 and not IMG_2_3.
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
  // An index request passes whatever its year.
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
  // Local time is ahead of UTC by the offset, so the offset is taken off: with 7200 s, 7,200,000
  // ms are subtracted and 12:00 becomes 10:00 UTC.
  return Captured - int64_t(local.tm_gmtoff) * 1000;
}

// The depth of the path decides the request. "Timeline" is the index, "Timeline/2023" a year,
// "Timeline/2023/5" a month, and a fourth component names one photo within that month. The photo's
// name is not kept in the request; whoever runs it has to filter by the last component.
Result<TimelineRequest> createTimelineRequest(const RPath& p, bool singleFile) {
  auto parts = Components(p);
  if (!parts) return errors::Fail(parts.error());
  TimelineRequest r;
  r.Path = p;
  size_t n = parts->size();
  if (n == 1) {
    // Returns with both times and MaxResults at zero, so this request cannot be sent as it is;
    // FullTimelineRequest supplies a window.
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
    // The window ends at the start of the following year: 2023 runs from 1 January 2023 to 1
    // January 2024.
    r.ToNanoSecond = MonthStart(r.year + 1, 1);
    // Listing a year shows its month folders, which the index answers. With singleFile set the
    // same path stands for the photos themselves and keeps its window.
    r.index = !singleFile;
    return r;
  }
  auto m = parseMonth((*parts)[2]);
  if (!m) return errors::Fail(m.error());
  r.month = *m;
  r.FromNanoSecond = MonthStart(r.year, r.month);
  // For December this passes month 13 and relies on MonthStart to carry it into January.
  r.ToNanoSecond = MonthStart(r.year, r.month + 1);
  r.SingleFileDownload = n == 4;
  return r;
}

// Sums the months of one year; an unknown year gives a zero count.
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
    // The default json type sorts keys as text, so month "10" is printed before "2".
    for (const auto& [m, c] : months) ms[std::to_string(m)] = {{"Files", c.Files}, {"Bytes", c.Bytes}, {"Folders", 0}};
    years[std::to_string(y)] = ms;
  }
  return json{{"Years", years}}.dump(1);
}

// One window from the first listed year to the last nanosecond of the last one; 2019 and 2023
// alone also cover the years between. The year and month fields stay 0, which tells the download
// listing to take both from each photo.
TimelineRequest TimelineIndex::FullTimelineRequest() const {
  TimelineRequest r;
  r.Path = RPath(remotepath::Photos, "/Timeline");
  r.MaxResults = 100;
  r.index = true;
  std::vector<int> ys;
  for (const auto& [y, _] : Years) {
    if (y >= 1678 && y <= 2262) ys.push_back(y);
  }
  // Both times stay at zero here, which the download listing tests for to detect an empty
  // timeline.
  if (ys.empty()) return r;
  // Years is an ordered map, so front and back are the smallest and largest year.
  r.FromNanoSecond = MonthStart(ys.front(), 1);
  r.ToNanoSecond = MonthStart(ys.back() + 1, 1) - nanoseconds(1);
  return r;
}

Result<std::vector<RestPhoto>> DecodeTimelinePage(std::string_view body) {
  auto j = ParseObject(body);
  if (!j) return errors::Fail(j.error());
  std::vector<RestPhoto> out;
  const json* res = Field(*j, "result");
  // No "result" means an empty page, not a failure. One bad record below, however, fails the page
  // as a whole.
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
  // An answer without the tree or its years gives an empty index.
  if (!years) return idx;
  if (!years->is_object()) return errors::Fail(errors::New("json: years is not an object"));
  for (const auto& [yk, yv] : years->items()) {
    auto y = Atoi(yk);
    if (!y) return errors::Fail(errors::Wrap(y.error(), "year.atoi"));
    // Creates the entry before the months are looked at, so a year without months is still listed,
    // with a zero count.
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
  // The value is not returned, but a "file_url" that is not text still fails the answer.
  if (Error e = ReadText(*j, "file_url", &fileUrl)) return errors::Fail(e);
  if (Error e = ReadText(*j, "thumbnail_url", &thumb)) return errors::Fail(e);
  return thumb;
}

Result<std::string> DecodeAlbumCoverThumbnail(std::string_view body) {
  auto j = ParseObject(body);
  if (!j) return errors::Fail(j.error());
  const json* cover = Field(*j, "coverPhoto");
  // An album without a cover gives an empty string and no error, so callers have to tell the two
  // apart.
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
  // Tells a stop asked for by the handler from a normal end, since both leave PageFrom without an
  // error.
  bool aborted = false;
  Error err = PageFrom<RestPhoto>(
      Nanos(req.FromNanoSecond), req.MaxResults,
      [&](int64_t start, int64_t limit) {
        // Only the start and the page size change from page to page. The end of the window stays
        // fixed in this function's own copy of the request.
        req.FromNanoSecond = FromNanos(start);
        req.MaxResults = limit;
        return fetch(req);
      },
      RestPhotoKey, [](const RestPhoto& p) { return p.TimestampNS; },
      [&](std::vector<RestPhoto>&& fresh) -> Result<bool> {
        // False from the handler stops the paging, and the caller gets "Aborted" instead of
        // success.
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

}  // namespace qorsa::qftp

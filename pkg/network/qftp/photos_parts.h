// The photo library's helpers shared by its two halves: the path and answer handling
// (photos.cpp) and the client's operations (photos_client.cpp). Not for other users.
#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "pkg/errors/errors.h"
#include "pkg/network/qftp/pathitem.h"
#include "pkg/network/qftp/photos.h"

namespace qorsa::qftp::photoparts {

using remotepath::RPath;
using namespace std::chrono;

struct TypeFolder {
  const char* name;
  int32_t type;
};
constexpr TypeFolder kTypeFolders[] = {
    {"Albums", photos::NORMAL_ALBUM},        {"Hidden Photos", photos::HIDDEN_PHOTOS},
    {"Location Albums", photos::LOCATION_ALBUM}, {"Shared", photos::SHARED_PHOTOS},
    {"Subscribed Albums", photos::SUBSCRIBED_ALBUM},
};

inline std::optional<int32_t> TypeOf(std::string_view name) {
  for (const auto& t : kTypeFolders) {
    if (name == t.name) return t.type;
  }
  return std::nullopt;
}

inline Result<std::vector<std::string>> Components(const RPath& p) {
  auto rel = p.RelativeToModule(remotepath::Photos);
  if (!rel) return errors::Fail(rel.error());
  std::vector<std::string> out;
  for (auto& c : rel->Split()) {
    if (!c.empty()) out.push_back(std::move(c));
  }
  return out;
}

inline concurrent::Time FromNanos(int64_t ns) { return concurrent::Time(duration_cast<system_clock::duration>(nanoseconds(ns))); }
inline int64_t Nanos(concurrent::Time t) { return duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

// The first day of a month at 00:00 UTC; months past 12 or below 1 roll over the year.
inline concurrent::Time MonthStart(int year, int month) {
  int64_t m = int64_t(year) * 12 + (month - 1);
  int64_t y = m >= 0 ? m / 12 : -((-m + 11) / 12);
  int mm = int(m - y * 12) + 1;
  return concurrent::Time(sys_days(std::chrono::year(int(y)) / std::chrono::month(unsigned(mm)) / 1));
}

inline std::pair<int, int> YearMonthUTC(int64_t ns) {
  auto days = floor<std::chrono::days>(FromNanos(ns));
  year_month_day ymd{days};
  return {int(ymd.year()), int(unsigned(ymd.month()))};
}

inline Result<int> Atoi(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return errors::Fail(errors::Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", s));
  }
  return v;
}

inline int AtoiOrZero(std::string_view s) { return Atoi(s).value_or(0); }

inline PathItem Folder(const std::string& name, const RPath& path) {
  PathItem i;
  i.Name = name;
  i.Path = path;
  i.Kind = "REGULAR_FOLDER";
  i.Type = "FOLDER";
  return i;
}

inline PathItem PhotoItem(const photos::Photo& ph, const RPath& parent) {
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

inline photos::CollectionRef TimelineRef() {
  photos::CollectionRef r;
  r.set_well_known_collection(photos::TIMELINE);
  return r;
}

// What makes two photos of one listing the same photo.
inline std::string PhotoKey(const photos::Photo& p) {
  if (!p.ref().md5().empty()) return "m:" + p.ref().md5();
  if (p.ref().has_in_collection()) {
    return fmt::format("c:{}:{}:{}", p.ref().in_collection().collection_id_or_share_id(),
                       p.ref().in_collection().owner(), p.ref().in_collection().index());
  }
  return fmt::format("p:{}:{}:{}", p.md5(), p.timestamp_nanos(), p.file_name());
}

inline std::string RestPhotoKey(const RestPhoto& p) {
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

}  // namespace qorsa::qftp::photoparts

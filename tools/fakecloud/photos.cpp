// The fake's photo library: its state and the legacy REST photo resources.
#include "tools/fakecloud/photos.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "net/qorsa/openapi/ref.pb.h"
#include "tools/fakecloud/fakecloud.h"
#include "tools/fakecloud/photos_state.h"

namespace qorsa::fakecloud {

using json = nlohmann::json;

namespace {

void JsonErr(RestResponse& w, int status, const std::string& message, const RestRequest& r) {
  w.Status = status;
  w.Body = RestErrorBody(message, r.Header("x-id"));
}

// Works as a bit queue: a byte adds eight bits to acc, and groups of six leave from the top, while
// the mask cuts off bits already emitted. The single byte 0xFF emits index 63 and leaves the bits
// 11, which the last step widens to 110000 = 48, giving "_w".
std::string UrlBase64(std::string_view bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(k[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(k[(acc << (6 - bits)) & 63]);
  return out;
}

// True only if the whole text is one number that fits int64_t. "12x" stores 12 yet returns false,
// so *out means nothing after a failure. A minus sign is accepted; a plus sign or a leading space
// is not.
bool ParseInt(std::string_view s, int64_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace

std::string EncodedPhotoRef(const std::string& user, const std::string& md5) {
  net::qorsa::openapi::ContentRef ref;
  ref.mutable_photo()->set_username(user);
  ref.mutable_photo()->set_checksum(md5);
  return UrlBase64(ref.SerializeAsString());
}

// The time goes out twice: 1700000000123456789 ns gives capturedDate 1700000000123, in
// milliseconds, and timestamp as text, which keeps digits a double would lose. thumbnail_url
// carries no size ending; the /thumbs/ route needs .s or .l appended.
json RestPhotoJson(const FakePhoto& p, const std::string& user, const std::string& base) {
  return json{{"id", p.Id},
              {"file_url", base + "/photofiles/" + p.Md5},
              {"thumbnail_url", base + "/thumbs/" + p.Md5},
              {"md5", p.Md5},
              {"filename", p.FileName},
              {"filesize", p.Size},
              {"capturedDate", p.TimestampNanos / 1000000},
              {"timestamp", std::to_string(p.TimestampNanos)},
              {"encoded_content_ref", EncodedPhotoRef(user, p.Md5)}};
}

Photos::Photos(FakeCloud* cloud) : cloud_(cloud), s_(std::make_unique<State>()) {}
// Defined here because the unique_ptr needs the complete State to delete it, and photos.h only
// declares that type.
Photos::~Photos() = default;

void Photos::AddPhoto(const std::string& user, FakePhoto p) {
  std::lock_guard lock(s_->mu);
  if (p.Id.empty()) p.Id = "photo-" + std::to_string(s_->nextId++);
  auto& tl = s_->users[user].timeline;
  // Finds the first later photo, so an equal timestamp goes behind those already there: adding 20
  // to 10, 20, 30 inserts at index 2. The timeline pages and the year and month segments depend on
  // this order.
  auto at = std::upper_bound(tl.begin(), tl.end(), p.TimestampNanos,
                             [](int64_t ts, const FakePhoto& q) { return ts < q.TimestampNanos; });
  tl.insert(at, std::move(p));
}

void Photos::AddCollection(const std::string& user, FakeCollection c) {
  std::lock_guard lock(s_->mu);
  s_->users[user].collections.push_back(std::move(c));
}

// Returns a copy, since a pointer into the vector would be unguarded once the lock is released.
std::optional<FakeCollection> Photos::Collection(const std::string& user, const std::string& id) const {
  std::lock_guard lock(s_->mu);
  if (const FakeCollection* c = s_->CollectionById(user, id)) return *c;
  return std::nullopt;
}

void Photos::SetThumbNotSupported(const std::string& md5) {
  std::lock_guard lock(s_->mu);
  s_->notSupported.insert(md5);
}

void Photos::SetStuckTimeline(bool on) {
  std::lock_guard lock(s_->mu);
  s_->stuck = on;
}

std::vector<std::string> Photos::ThumbRequests() const {
  std::lock_guard lock(s_->mu);
  return s_->thumbRequests;
}

// The handlers copy the raw cloud and state pointers and the base address. This object must
// therefore outlive the serving of requests, and RestBase() must already give its final value when
// this is called.
void Photos::RegisterRoutes() {
  FakeCloud* c = cloud_;
  State* s = s_.get();
  auto caller = [c](const RestRequest& r) { return c->state().ForToken(r.BearerToken()); };
  std::string base = c->RestBase();

  c->Route("GET", "/photos/v1/timeline_meta", [=](const RestRequest& r, RestResponse& w) {
    auto who = caller(r);
    if (!who) return JsonErr(w, 401, "invalid or missing token", r);
    std::lock_guard lock(s->mu);
    json years = json::object();
    for (const auto& p : s->users[who->Username].timeline) {
      if (p.Hidden) continue;
      auto [y, m] = YearMonth(p.TimestampNanos);
      json& month = years[std::to_string(y)]["months"][std::to_string(m)];
      // First access creates the month as null, so the counters are zeroed before they are read
      // back. Photos of 100 and 250 bytes in March 2024 end as photoCount 2 and photoBytes 350
      // under 2024, months, 3.
      if (!month.is_object()) month = {{"photoCount", 0}, {"photoBytes", 0}};
      month["photoCount"] = month["photoCount"].get<int64_t>() + 1;
      month["photoBytes"] = month["photoBytes"].get<int64_t>() + p.Size;
    }
    w.Body = json{{"calendarTreeVisible", {{"years", years}}}}.dump();
  });

  // /photos/v1/timeline/<to ns>/<from ns>?order=ASC&limit=N
  c->Route("GET", "/photos/v1/timeline/*", [=](const RestRequest& r, RestResponse& w) {
    auto who = caller(r);
    if (!who) return JsonErr(w, 401, "invalid or missing token", r);
    std::string rest = r.Path.substr(std::string("/photos/v1/timeline/").size());
    size_t slash = rest.find('/');
    int64_t to = 0, from = 0;
    // The upper bound comes first: 200/100 asks for 100 <= timestamp < 200. A further slash stays
    // in the second part and fails the parse.
    if (slash == std::string::npos || !ParseInt(rest.substr(0, slash), &to) || !ParseInt(rest.substr(slash + 1), &from)) {
      return JsonErr(w, 400, "bad timeline range", r);
    }
    int64_t limit = 0;
    // Walks the key=value pairs and passes over keys other than limit, order included. If limit is
    // repeated, the last one counts.
    for (size_t at = 0; at < r.Query.size();) {
      size_t amp = r.Query.find('&', at);
      std::string kv = r.Query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
      if (kv.starts_with("limit=") && !ParseInt(kv.substr(6), &limit)) return JsonErr(w, 400, "bad limit", r);
      if (amp == std::string::npos) break;
      at = amp + 1;
    }
    // A missing limit is still 0 here and is refused too; the loops below need a positive count to
    // stop at.
    if (limit <= 0) return JsonErr(w, 400, "limit must be positive", r);
    std::lock_guard lock(s->mu);
    json result = json::array();
    for (const auto& p : s->users[who->Username].timeline) {
      if (p.Hidden || p.TimestampNanos < from || p.TimestampNanos >= to) continue;
      // A window without visible photos does not reach this point, so it gets an empty page even
      // when the timeline is stuck.
      if (s->stuck) {
        while (int64_t(result.size()) < limit) result.push_back(RestPhotoJson(p, who->Username, base));
        break;
      }
      result.push_back(RestPhotoJson(p, who->Username, base));
      if (int64_t(result.size()) == limit) break;
    }
    w.Body = json{{"lastModified", 0}, {"result", result}}.dump();
  });

  c->Route("GET", "/photos/v1/photos_from_md5/*", [=](const RestRequest& r, RestResponse& w) {
    auto who = caller(r);
    if (!who) return JsonErr(w, 401, "invalid or missing token", r);
    std::string md5 = r.Path.substr(std::string("/photos/v1/photos_from_md5/").size());
    std::lock_guard lock(s->mu);
    const FakePhoto* p = s->ByMd5(who->Username, md5);
    if (!p) return JsonErr(w, 404, "photo not found", r);
    w.Body = json{{"file_url", base + "/photofiles/" + md5}, {"thumbnail_url", base + "/thumbs/" + md5}}.dump();
  });

  // The thumbnail files, by the addresses the records hand out.
  c->Route("GET", "/thumbs/*", [=](const RestRequest& r, RestResponse& w) {
    std::string name = r.Path.substr(std::string("/thumbs/").size());
    std::lock_guard lock(s->mu);
    // Logged before the checks, so requests answered with 404 are listed too.
    s->thumbRequests.push_back(name);
    // "abc.s" splits into md5 "abc" and size ".s"; the size keeps its dot in the body as well. A
    // name without a dot ends in the 404 below.
    size_t dot = name.rfind('.');
    std::string md5 = dot == std::string::npos ? name : name.substr(0, dot);
    std::string size = dot == std::string::npos ? "" : name.substr(dot);
    bool known = false;
    for (const auto& [_, lib] : s->users) {
      for (const auto& p : lib.timeline) known = known || p.Md5 == md5;
    }
    if (!known || (size != ".s" && size != ".l")) {
      w.Status = 404;
      w.Headers["x-id"] = r.Header("x-id").empty() ? "thumb-missing" : r.Header("x-id");
      w.ContentType = "text/plain";
      w.Body = "no such thumbnail";
      return;
    }
    w.ContentType = "image/jpeg";
    w.Body = "thumb:" + md5 + ":" + size;
  });

  c->Route("GET", "/photos/v1/albums/*", [=](const RestRequest& r, RestResponse& w) {
    auto who = caller(r);
    if (!who) return JsonErr(w, 401, "invalid or missing token", r);
    std::string id = r.Path.substr(std::string("/photos/v1/albums/").size());
    std::lock_guard lock(s->mu);
    const FakeCollection* a = s->CollectionById(who->Username, id);
    if (!a) return JsonErr(w, 404, "album not found", r);
    // total counts the listed MD5s, while PhotosOf skips those absent from the timeline. The cover
    // is the oldest photo found.
    json j = {{"id", a->Id}, {"title", a->Title}, {"total", a->Md5s.size()}};
    auto ps = s->PhotosOf(who->Username, *a);
    if (!ps.empty()) j["coverPhoto"] = RestPhotoJson(ps.front(), who->Username, base);
    w.Body = j.dump();
  });

  auto share = [=](bool on) {
    return [=](const RestRequest& r, RestResponse& w) {
      auto who = caller(r);
      if (!who) return JsonErr(w, 401, "invalid or missing token", r);
      std::string id = r.Path.substr(std::string("/photos/v1/shares/").size());
      std::lock_guard lock(s->mu);
      // The lookup returns a pointer to const, but the collection lives in the non-const users
      // map, so writing through the cast is valid. The write must happen while s->mu is held.
      FakeCollection* a = const_cast<FakeCollection*>(s->CollectionById(who->Username, id));
      if (!a) return JsonErr(w, 404, "album not found", r);
      if (on) {
        // An address already set is kept, so repeated POSTs give the same answer; otherwise album
        // "7" gets "album-7".
        if (a->ShareUri.empty()) a->ShareUri = "album-" + a->Id;
        w.Body = json{{"shareInfo", {{"uri", a->ShareUri}}}}.dump();
      } else {
        a->ShareUri.clear();
        w.Body = "{}";
      }
    };
  };
  c->Route("POST", "/photos/v1/shares/*", share(true));
  c->Route("DELETE", "/photos/v1/shares/*", share(false));
}

}  // namespace qorsa::fakecloud

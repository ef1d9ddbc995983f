/*
 * Turns JSON notifications into Event values and back, and gives the texts and classes by which
 * other code judges them. DecodeFrame and Event::Load both parse without exceptions and hand the
 * object to LoadEvent, which reads the outer keys and leaves the nested "D" object to LoadData. A
 * present key of the wrong JSON kind stops the load with an error, while unknown type or family
 * names load as 0. Event::Save writes the keys the loaders read, so changes to key names or value
 * forms have to be made on both sides.
 */
#include "pkg/events/qnote/event.h"

#include <array>
#include <charconv>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/encode/jsondump/jsondump.h"

namespace qorsa::qnote {

namespace {

using json = nlohmann::json;

// The position is the numeric event type, so entries can't be reordered or inserted in the middle:
// "DELETE" is 2 and "UNSHARE_FOLDER" is 33, and the Is...Type tests below compare against such
// numbers. Slot 0 is kept for unknown types.
constexpr std::array<std::string_view, 54> kTypes = {
    "",
    "NEW_UPLOAD", "DELETE", "DELETE_DIR", "DELETE_MP", "CREATE_DEVICE", "DELETE_DEVICE", "CREATE_MP", "CREATE_DIR",
    "RESTORE", "RESTORE_MP", "RESTORE_DIR", "HARD_DELETE_DIR", "HARD_DELETE_FILE", "HARD_DELETE_MP", "MOVE_FILE",
    "MOVE_DIR", "COPY_DIR", "COPY", "PhotoAdded", "PhotoFailed", "AlbumPhotoAdded", "AlbumAdded", "AlbumDeleted",
    "UnsharedAlbum", "DesktopNotification", "AlbumSubscribedUser", "PhotoHidden", "SharedPhotos", "PhotoDeleted",
    "AlbumPhotoRemoved", "SharedAlbum", "AlbumModified", "UNSHARE_FOLDER", "UNSHARE_FILE", "SHARE_FOLDER",
    "SHARE_FILE", "ACCEPT_SHARE_FOLDER_INVITE", "FOLDER_SHARE_INVITE_SENT", "INIT_SHARE_FOLDER", "LEAVE_SHARE_FOLDER",
    "OWNER_REMOVED_MEMBER", "UNSHARE_SHARED_FOLDER", "SUBSCRIPTION_RENEWAL", "ACCOUNT_UNLOCKED",
    "ACCOUNT_WRITE_LOCKED", "ACCOUNT_READ_LOCKED", "ACCOUNT_BREACH_LOCKED", "ACCOUNT_QUOTA_LOCKED", "CHANGE_PASSWORD",
    "ACCOUNT_SOON_TERMINATE", "MISSING_CHECKSUMS", "VERIFY_MISSING_CHECKSUMS", "SUBSCRIPTION_CHANGE",
};

// The wrong JSON kind fails the event; a missing key or null leaves the value empty.
Error String(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return errors::Errorf("json: {} is not a string", key);
  out = it->get<std::string>();
  return {};
}

// "2006-01-02-T15:04:05Z", read as UTC.
Result<datetime::Time> ParseModified(std::string_view s) {
  auto bad = [&] { return errors::Fail(errors::Errorf("cannot parse \"{}\" as \"2006-01-02-T15:04:05Z\"", s)); };
  // The length and every separator are checked first, so the fixed offsets used below stay within
  // the text.
  if (s.size() != 21 || s[4] != '-' || s[7] != '-' || s.substr(10, 2) != "-T" || s[14] != ':' || s[17] != ':' ||
      s[20] != 'Z')
    return bad();
  // Reads n characters at pos; the end pointer has to reach the end of the field, so "1x" fails
  // although its first digit parses.
  auto num = [&](size_t pos, size_t n, int& v) {
    auto r = std::from_chars(s.data() + pos, s.data() + pos + n, v);
    return r.ec == std::errc() && r.ptr == s.data() + pos + n;
  };
  int y, mo, d, h, mi, se;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(12, 2, h) || !num(15, 2, mi) || !num(18, 2, se))
    return bad();
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)), std::chrono::day(unsigned(d))};
  // ok() refuses dates that don't exist, such as 02-30; a leap second written as 60 is refused
  // too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  // Whole days plus the time of day, counted from the epoch: 1970-01-02-T00:00:01Z gives 86400 + 1
  // = 86401.
  std::chrono::sys_seconds t =
      std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(se);
  return datetime::Time::FromUnix(t.time_since_epoch().count(), 0);  // year 1 is outside nanosecond range
}

// Zero padding matters here: ParseModified looks for separators at fixed positions, so March has
// to be written "03".
std::string FormatModified(const datetime::Time& t) {
  auto f = t.Fields();
  return fmt::format("{:04}-{:02}-{:02}-T{:02}:{:02}:{:02}Z", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// A null "D" counts as no data and leaves out as it was. On an error out may already be partly
// filled, so callers have to discard it.
Error LoadData(const json& d, EventData& out) {
  if (d.is_null()) return {};
  if (!d.is_object()) return errors::New("eventdata.unmarshal: not an object");
  std::string from, to, size, modified;
  // Size and modified arrive as JSON strings; they land in locals first and are converted below
  // only when not empty.
  for (auto [key, dst] : {std::pair{"FROM", &from}, {"TO", &to}, {"md5", &out.Md5}, {"x-id", &out.XID},
                          {"actorDevice", &out.ActorDevice}, {"size", &size}, {"modified", &modified}}) {
    if (Error e = String(d, key, *dst)) return errors::Wrap(e, "eventdata.unmarshal");
  }
  out.From = QnotePath(from);
  out.To = QnotePath(to);
  if (auto it = d.find("checksums"); it != d.end() && !it->is_null()) {
    if (!it->is_array()) return errors::New("eventdata.unmarshal: checksums is not a list");
    for (const auto& c : *it) {
      if (!c.is_string()) return errors::New("eventdata.unmarshal: checksum is not a string");
      out.Checksums.push_back(c.get<std::string>());
    }
  }
  if (!modified.empty()) {
    auto m = ParseModified(modified);
    if (!m) return errors::Wrap(m.error(), "eventdata.unmarshal.modified");
    out.Modified = *m;
  }
  if (!size.empty()) {
    int64_t v = 0;
    auto r = std::from_chars(size.data(), size.data() + size.size(), v);
    // Both checks are needed: ec catches overflow and text without a leading number, while the
    // pointer catches trailing characters, as in "12x".
    if (r.ec != std::errc() || r.ptr != size.data() + size.size())
      return errors::Errorf("eventdata.unmarshal.size: strconv.ParseInt: parsing \"{}\": invalid syntax", size);
    out.Size = v;
  }
  return {};
}

// Fills e step by step and returns at the first error, so e may be half loaded; the callers pass a
// fresh Event and drop it on failure.
Error LoadEvent(const json& o, Event& e) {
  if (!o.is_object()) return errors::New("json: event is not an object");
  std::string family, type, date;
  for (auto [key, dst] : {std::pair{"U", &e.Username}, {"A", &e.Actor}, {"T", &family}, {"ST", &type},
                          {"Date", &date}, {"uuid", &e.UUID}}) {
    if (Error err = String(o, key, *dst)) return err;
  }
  if (auto it = o.find("TS"); it != o.end() && !it->is_null()) {
    // A number with a fraction part, even 1.0, is a float to the JSON library and fails here.
    if (!it->is_number_integer()) return errors::New("json: TS is not an integer");
    e.Timestampms = it->get<int64_t>();
  }
  if (auto it = o.find("D"); it != o.end()) {
    if (Error err = LoadData(*it, e.D)) return err;
  }
  if (!date.empty()) {
    // Either form of RFC 3339 ("Z" or an offset, any fraction) is read by one parser.
    auto d = datetime::ParseRFC3339(date);
    if (!d) return errors::Wrap(d.error(), "parse.event.Date");
    e.Date = *d;
  } else {
    // Without a "Date" the time comes from TS, which therefore has to be read earlier. The
    // division drops the milliseconds: 1500 becomes second 1.
    e.Date = datetime::Time::FromUnix(e.Timestampms / 1000, 0).Local();
  }
  e.Type_ = TypeFromString(type);
  e.Family = FamilyFromString(family);
  return {};
}

}  // namespace

std::string_view FamilyString(EventFamily f) {
  switch (f) {
    case FamilyPath: return "PATH";
    case FamilyMeta: return "META";
    case FamilyPhotos: return "PHOTOS";
    default: return "INVALID_EVENT_FAMILY";
  }
}

std::string_view TypeString(EventType t) {
  // Also guards the table lookup: 54 and above would read past its end.
  if (t == 0 || t >= kTypes.size()) return "INVALID_EVENT_TYPE";
  return kTypes[t];
}

// Matching is exact, case included; "path" gives 0 without an error.
EventFamily FamilyFromString(std::string_view s) {
  if (s == "PATH") return FamilyPath;
  if (s == "META") return FamilyMeta;
  if (s == "PHOTOS") return FamilyPhotos;
  return 0;
}

// A linear search from 1; a name not in the table gives 0, which TypeString writes as
// "INVALID_EVENT_TYPE", and that text reads back as 0.
EventType TypeFromString(std::string_view s) {
  for (size_t i = 1; i < kTypes.size(); ++i) {
    if (kTypes[i] == s) return EventType(i);
  }
  return 0;
}

// Covers DELETE, DELETE_DIR, HARD_DELETE_DIR and HARD_DELETE_FILE; the two _MP deletes, 4 and 14,
// are not included.
bool IsDeleteType(EventType t) { return t == 2 || t == 3 || t == 12 || t == 13; }
bool IsDirType(EventType t) { return t == 3 || t == 8 || t == 11 || t == 12 || t == 16 || t == 17; }
// Relies on the sharing names being contiguous in kTypes, from UNSHARE_FOLDER (33) to
// UNSHARE_SHARED_FOLDER (42).
bool IsShareType(EventType t) { return t >= 33 && t <= 42; }

std::string EventData::String() const {
  if (From.empty()) return "";
  if (!To.empty()) return fmt::format("{} => {}", From.String(), To.String());
  // With a source only, the modification time is shown twice: as Unix seconds and as local time.
  return fmt::format("path:({}) mod:({} => {})", From.String(), Modified.Unix(),
                     datetime::LocalTimeString(std::chrono::system_clock::time_point(
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             Modified.ToSysTime().time_since_epoch()))));
}

Error Event::Load(std::string_view bytes) {
  auto j = json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return errors::New("json: not valid JSON");
  // Loads into a temporary, so a failed load leaves this event unchanged.
  Event e;
  if (Error err = LoadEvent(j, e)) return err;
  *this = std::move(e);
  return {};
}

// The source comes first; the destination is added only when there is one.
std::vector<QnotePath> Event::Paths() const {
  if (!D.To.empty()) return {D.From, D.To};
  return {D.From};
}

std::string Event::Save() const {
  // Keys in a fixed order; every key is written even when empty.
  auto q = [](const json& v) { return jsondump::Text(v); };
  // Joined by hand because the JSON library's default object sorts its keys. Size is written as a
  // string, as LoadData requires, but TS as a bare number; an empty checksum list becomes null,
  // which LoadData reads as none.
  std::string out = "{\"T\":" + q(FamilyString(Family)) + ",\"ST\":" + q(TypeString(Type_)) + ",\"U\":" + q(Username) +
                    ",\"A\":" + q(Actor) + ",\"Date\":" + q(datetime::FormatRFC3339Nano(Date)) + ",\"uuid\":" + q(UUID) +
                    ",\"TS\":" + std::to_string(Timestampms) + ",\"D\":{\"modified\":" + q(FormatModified(D.Modified)) +
                    ",\"size\":" + q(std::to_string(D.Size)) + ",\"FROM\":" + q(D.From.String()) + ",\"TO\":" +
                    q(D.To.String()) + ",\"md5\":" + q(D.Md5) + ",\"x-id\":" + q(D.XID) + ",\"actorDevice\":" +
                    q(D.ActorDevice) + ",\"checksums\":" + (D.Checksums.empty() ? std::string("null") : q(D.Checksums)) +
                    "}}";
  return out;
}

std::string Event::String() const {
  if (Type_ == TypeNewUpload) return "NEW_UPLOAD " + D.String();
  return fmt::format("{} {} - {}", FamilyString(Family), TypeString(Type_), D.String());
}

// The family is tested first, so a path event is reported as Path whatever its type.
events::EventType Event::Type() const {
  if (Family == FamilyPath) return events::EventType::Path;
  if (Type_ == TypeMissed) return events::EventType::EventsMissing;
  return events::EventType::Other;
}

Result<Event> DecodeFrame(std::string_view frame) {
  auto j = json::parse(frame, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errors::Fail(errors::New("json: not a JSON object"));
  Event e;
  // A frame without "EVENT" yields a default Event and no error, but an "EVENT" of null fails,
  // since LoadEvent accepts only an object.
  if (auto it = j.find("EVENT"); it != j.end()) {
    if (Error err = LoadEvent(*it, e)) return errors::Fail(err);
  }
  return e;
}

}  // namespace qorsa::qnote

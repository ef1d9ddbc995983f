#include "pkg/network/transfer/records.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/crypto/md5/md5.h"
#include "pkg/encode/jsondump/jsondump.h"
#include "pkg/log/log.h"
#include "pkg/proto/qorsad/qorsad.pb.h"

namespace qorsa::transfer {

// Local wins when both sides are set; with neither set, the result is whatever the empty Remote
// prints.
std::string EitherPath::String() const {
  if (!Local.IsEmpty()) return Local.String();
  return Remote.String();
}

// Milliseconds since 1970, computed by way of nanoseconds: 2 s and 500000000 ns become 2500000000
// ns, then 2500. The sum is done in uint64_t because unsigned overflow wraps by definition, while
// signed overflow would be undefined behaviour.
int64_t UnixMilli(const datetime::Time& t) {
  // Go's UnixNano wraps; the stored and shown values follow it.
  uint64_t ns = uint64_t(t.Unix()) * 1000000000ULL + uint64_t(int64_t(t.Nanosecond()));
  // The cast back to signed comes before the division so that times before 1970 stay negative; the
  // division then truncates toward zero, so -1500000 ns gives -1.
  return int64_t(ns) / 1000000;
}

// The cast fixes the unit to nanoseconds, whatever tick the clock's own duration uses.
datetime::Time FromClock(concurrent::Time t) {
  return datetime::Time(datetime::SysTime(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())))
      .Local();
}

namespace {

// Fields at zero or empty are left out, which loses nothing because CriticalFromJSON leaves a
// missing key at the message's default. An error with only a message becomes an object with that
// single key.
nlohmann::ordered_json CriticalToJSON(const qerror::TransferError& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (e.code() != 0) j["code"] = int(e.code());
  if (!e.remotepath().empty()) j["remotePath"] = e.remotepath();
  if (!e.localpath().empty()) j["localPath"] = e.localpath();
  if (!e.message().empty()) j["message"] = e.message();
  if (e.attempts() != 0) j["attempts"] = e.attempts();
  if (e.size() != 0) j["size"] = e.size();
  if (e.info_size() > 0) {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& s : e.info()) arr.push_back(s);
    j["info"] = arr;
  }
  return j;
}

// Reads what CriticalToJSON writes. A missing key is fine, but a text field of the wrong type
// makes the JSON library throw, and the catch turns that into a failed Result. Since j is const,
// each lookup must be preceded by contains: operator[] on a const object may not be used with an
// absent key.
Result<qerror::TransferError> CriticalFromJSON(const nlohmann::json& j) {
  qerror::TransferError e;
  if (!j.is_object()) return errors::Fail(errors::New("CriticalError: not an object"));
  try {
    if (j.contains("code")) e.set_code(qerror::TransferError::Code(transferqueue::JSONInteger<int>(j["code"])));
    if (j.contains("remotePath")) e.set_remotepath(j["remotePath"].get<std::string>());
    if (j.contains("localPath")) e.set_localpath(j["localPath"].get<std::string>());
    if (j.contains("message")) e.set_message(j["message"].get<std::string>());
    if (j.contains("attempts")) e.set_attempts(transferqueue::JSONInteger<int64_t>(j["attempts"]));
    if (j.contains("size")) e.set_size(transferqueue::JSONInteger<int64_t>(j["size"]));
    if (j.contains("info") && j["info"].is_array()) {
      for (const auto& s : j["info"]) e.add_info(s.get<std::string>());
    }
  } catch (const nlohmann::json::exception& ex) {
    return errors::Fail(errors::Errorf("CriticalError: {}", ex.what()));
  }
  return e;
}

}  // namespace

// Unlike the critical error's own fields, the top-level keys are always written, in the order of
// the assignments below, since ordered_json keeps insertion order. A key renamed here must be
// renamed in DecodeState too, or the value silently falls back to its default on reading.
std::string EncodeState(const TransferState& s) {
  nlohmann::ordered_json j;
  j["TransferID"] = s.TransferID;
  j["Local"] = s.Local.String();
  j["Remote"] = s.Remote.String();
  j["Total"] = s.Total.ToJSON();
  j["Remaining"] = s.Remaining.ToJSON();
  j["Position"] = s.Position;
  j["CompletedTime"] = datetime::FormatRFC3339Nano(s.CompletedTime);
  j["StartedTime"] = datetime::FormatRFC3339Nano(s.StartedTime);
  // No errors is written as null rather than an empty array; DecodeState accepts either and ends
  // with an empty list.
  if (s.Errors.empty()) {
    j["Errors"] = nullptr;
  } else {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& it : s.Errors) arr.push_back(transferqueue::ItemToJSON(it));
    j["Errors"] = arr;
  }
  j["CriticalError"] = s.CriticalError ? CriticalToJSON(*s.CriticalError) : nlohmann::ordered_json(nullptr);
  j["Selection"] = int(s.Selection);
  j["SelectionCount"] = s.SelectionCount.ToJSON();
  return jsondump::Text(j, 1);
}

// Missing keys keep the defaults of TransferState and unknown keys are ignored, so records with
// fewer or more fields still load. A value that is present but malformed fails the whole record; a
// partly filled state is never returned.
Result<TransferState> DecodeState(std::string_view bytes) {
  // The false turns parse exceptions off: bad text yields a discarded value, tested on the next
  // line, because this call sits outside the try block.
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errors::Fail(errors::New("invalid JSON"));
  TransferState s;
  try {
    if (j.contains("TransferID")) s.TransferID = j["TransferID"].get<std::string>();
    if (j.contains("Local") && !j["Local"].is_null()) {
      auto l = LPath::FromJSON(j["Local"]);
      if (!l) return errors::Fail(l.error());
      s.Local = *l;
    }
    if (j.contains("Remote") && !j["Remote"].is_null()) {
      auto text = j["Remote"].get<std::string>();
      // An empty string leaves Remote at its default instead of being parsed as a path.
      if (!text.empty()) {
        auto r = remotepath::NewFromRemoteString(text);
        if (!r) return errors::Fail(r.error());
        s.Remote = *r;
      }
    }
    if (j.contains("Position")) s.Position = transferqueue::JSONInteger<int64_t>(j["Position"]);
    if (j.contains("Selection")) s.Selection = Selection(transferqueue::JSONInteger<int>(j["Selection"]));
    // Each pair holds a key and a pointer to the field it fills, so both times share one parse. A
    // null here is an error, as get<std::string> throws on it.
    for (auto [key, t] : {std::pair{"CompletedTime", &s.CompletedTime}, std::pair{"StartedTime", &s.StartedTime}}) {
      if (j.contains(key)) {
        auto parsed = datetime::ParseRFC3339(j[key].get<std::string>());
        if (!parsed) return errors::Fail(parsed.error());
        *t = *parsed;
      }
    }
  } catch (const nlohmann::json::exception& ex) {
    return errors::Fail(errors::New(ex.what()));
  }
  for (auto [key, c] : {std::pair{"Total", &s.Total}, std::pair{"Remaining", &s.Remaining},
                        std::pair{"SelectionCount", &s.SelectionCount}}) {
    if (j.contains(key)) {
      if (Error err = c->FromJSON(j[key])) return errors::Fail(err);
    }
  }
  // Null or any other non-array value counts as no errors, but one unreadable item in an array
  // rejects the record.
  if (j.contains("Errors") && j["Errors"].is_array()) {
    for (const auto& e : j["Errors"]) {
      auto it = transferqueue::ItemFromJSON(e);
      if (!it) return errors::Fail(it.error());
      s.Errors.push_back(std::move(*it));
    }
  }
  if (j.contains("CriticalError") && !j["CriticalError"].is_null()) {
    auto c = CriticalFromJSON(j["CriticalError"]);
    if (!c) return errors::Fail(c.error());
    s.CriticalError = *c;
  }
  return s;
}

api::Transfer StateToTransfer(const TransferState& s, PublicPaths& paths) {
  api::Transfer t;
  t.set_id(s.TransferID);
  std::string remote = s.Remote.String();
  if (auto shown = paths.PublicPath(s.Remote)) {
    remote = *shown;
  } else {
    log::Printf("failed to translate remote path: {}", shown.error());
  }
  t.set_remote(remote);
  t.set_local(s.Local.String());
  t.mutable_total()->set_files(s.Total.Files);
  t.mutable_total()->set_bytes(s.Total.Bytes);
  t.mutable_remaining()->set_files(s.Remaining.Files);
  t.mutable_remaining()->set_bytes(s.Remaining.Bytes);
  t.set_completedtimems(UnixMilli(s.CompletedTime));
  t.set_startedtimems(UnixMilli(s.StartedTime));
  t.set_selection(api::Transfer::StartSelection(int(s.Selection)));
  t.mutable_selectioncount()->set_files(s.SelectionCount.Files);
  t.mutable_selectioncount()->set_folders(s.SelectionCount.Folders);
  t.set_numerrors(int64_t(s.Errors.size()));
  if (s.CriticalError) *t.mutable_criticalerror() = *s.CriticalError;
  int64_t bytes = 0;
  for (const auto& it : s.Errors) bytes += it.Size;
  t.mutable_errors()->set_files(int64_t(s.Errors.size()));
  t.mutable_errors()->set_bytes(bytes);
  return t;
}

// Hashes time, direction and source path, and keeps the first 10 of the 32 hex digits, which is 40
// bits. The steady clock is read here, so the same arguments give a different ID on a later call;
// an ID has to be stored, as it can't be worked out again.
std::string MakeID(const EitherPath& source, concurrent::Time now) {
  md5::Hash h;
  auto mono = std::chrono::steady_clock::now().time_since_epoch();
  h.Update(datetime::LocalTimeString(now) +
           fmt::format(" m=+{:.9f}", std::chrono::duration<double>(mono).count()));
  // The direction word goes into the hash too, so a download and an upload of equal path text hash
  // different input.
  if (source.HasRemote()) {
    h.Update("download");
    h.Update(source.Remote.String());
  } else {
    h.Update("upload");
    h.Update(source.Local.String());
  }
  return h.HexSum().substr(0, 10);
}

}  // namespace qorsa::transfer

/*
 * Runs two jobs over one set of dependencies. A search claims its checksums in a shared set, walks
 * the local stores, re-uploads the first file whose content still matches, then frees the claims
 * and reports statistics. A device check is taken from the service, mirrored in a state file,
 * filled in folder by folder and sent once no path is pending; a failed send keeps it for a later
 * attempt. Each job has its own mutex, so a long search does not block folder reports. The encode
 * and decode functions define the state file that carries a check across restarts.
 */
#include "exe/qorsad/daemon/missing/missing.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "pkg/encode/base64/base64.h"
#include "pkg/encode/gojson/gojson.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/log.h"

namespace qorsa::missing {

namespace {

// Serves as the threshold in Check, the head start in the constructor and the step in Reset, so
// all three must stay the same length.
constexpr auto kCheckEvery = std::chrono::hours(24);

}  // namespace

// The ordered JSON type keeps the keys in the order they are set here. Binary fields get their own
// Base64 inside the JSON, and the whole text is then encoded once more, so a report ends up
// encoded twice.
Result<std::string> EncodeState(const DeviceCheck& check) {
  nlohmann::ordered_json j;
  j["id"] = check.ID;
  j["report_data"] = check.ReportData.empty() ? nlohmann::ordered_json(nullptr)
                                              : nlohmann::ordered_json(base64::Encode(check.ReportData));
  nlohmann::ordered_json paths = nlohmann::ordered_json::array();
  for (const LPath& p : check.PendingPaths) paths.push_back(p.String());
  j["pending_paths"] = std::move(paths);
  j["check_type"] = check.Type;
  // Without a report the key is left out entirely, which DecodeState reads back as no report.
  if (check.report) {
    std::string bytes;
    if (!check.report->SerializeToString(&bytes)) {
      return errors::Fail(errors::New("marshal report protobuf: the report cannot be encoded"));
    }
    j["report_b64"] = base64::Encode(bytes);
  }
  return base64::Encode(gojson::MarshalIndent(j, "", "  "));
}

// A field that is absent or null keeps its default, while one of the wrong type fails the whole
// record, so a caller never gets a half-read check.
Result<DeviceCheck> DecodeState(std::string_view content) {
  auto text = base64::Decode(content);
  if (!text) return errors::Fail(errors::New("decode device check file: not Base64"));
  auto fail = [](std::string_view what) { return errors::Fail(errors::Errorf("unmarshal devicecheck json: {}", what)); };
  // The last argument turns exceptions off: bad JSON comes back as a discarded value, tested on
  // the next line.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return fail("not JSON");
  if (!j.is_object()) return fail("not an object");
  DeviceCheck c;
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return fail("id is not a string");
    c.ID = it->get<std::string>();
  }
  if (auto it = j.find("report_data"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return fail("report_data is not a string");
    auto data = base64::Decode(it->get<std::string>());
    if (!data) return fail("report_data is not Base64");
    c.ReportData = std::move(*data);
  }
  if (auto it = j.find("pending_paths"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail("pending_paths is not an array");
    for (const auto& p : *it) {
      if (!p.is_string()) return fail("a pending path is not a string");
      auto path = LPath::FromJSON(p);
      if (!path) return fail(path.error().Message());
      c.PendingPaths.push_back(std::move(*path));
    }
  }
  if (auto it = j.find("check_type"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return fail("check_type is not an integer");
    // Large unsigned values must be caught before the signed read below. 18446744073709551615
    // would turn into -1 there and pass the range test.
    if (it->is_number_unsigned() && it->get<uint64_t>() > INT32_MAX) return fail("check_type out of range");
    const int64_t t = it->get<int64_t>();
    if (t < INT32_MIN || t > INT32_MAX) return fail("check_type out of range");
    c.Type = static_cast<int>(t);
  }
  if (auto it = j.find("report_b64"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return fail("report_b64 is not a string");
    const std::string b64 = it->get<std::string>();
    // An empty string counts as no report, not as a report without folders.
    if (!b64.empty()) {
      auto bytes = base64::Decode(b64);
      if (!bytes) return errors::Fail(errors::New("decode report_b64: not Base64"));
      Report r;
      if (!r.ParseFromString(*bytes)) return errors::Fail(errors::New("unmarshal report protobuf: not a report"));
      c.report = std::move(r);
    }
  }
  return c;
}

// The check keeps the service's own number and is mapped only when a task is handed out, so a
// number unknown here survives the state file and yields None.
backupmodel::DeviceCheckType MapCheckType(int serviceType) {
  switch (serviceType) {
    case kCheckFull: return backupmodel::DeviceCheckType::Full;
    case kCheckOnlyUploadMissing: return backupmodel::DeviceCheckType::UploadMissing;
    case kCheckDryRun: return backupmodel::DeviceCheckType::DryRun;
    default: return backupmodel::DeviceCheckType::None;
  }
}

MissingManager::MissingManager(Deps deps) : d_(std::move(deps)) {
  // Makes the first Check pass at once: the elapsed time is then exactly 24 hours, which is not
  // less than the limit.
  lastCheck_ = d_.clock->Now() - kCheckEvery;
  load();
}

Error MissingManager::Check() {
  {
    // The lock covers only the time test. It must be released before the search, which takes the
    // same non-recursive mutex. lastCheck_ moves only when a search that claimed something ends,
    // so a failed request or an empty list leaves the next Check free to run.
    std::lock_guard lock(mu_);
    if (d_.clock->Now() - lastCheck_ < kCheckEvery) return errors::New("Too frequent");
  }
  return searchServiceList();
}

Error MissingManager::LookFor(const std::vector<std::string>& checksums) {
  if (checksums.empty()) return searchServiceList();
  // Skips the daily limit but still sets lastCheck_ when it ends, so a Check within the next 24
  // hours is refused.
  search(std::set<std::string>(checksums.begin(), checksums.end()), d_.clock->Now());
  return {};
}

void MissingManager::Reset() {
  std::lock_guard lock(mu_);
  // Moves the last check back instead of clearing it. With a check at 10:00 and a reset at 10:05,
  // the elapsed time becomes 24 hours and 5 minutes.
  lastCheck_ -= kCheckEvery;
}

Error MissingManager::searchServiceList() {
  // Taken before the request, so the reported duration includes the service's answer time.
  const concurrent::Time start = d_.clock->Now();
  auto wanted = d_.remote->GetMissing();
  if (!wanted) return wanted.error();
  search(std::move(*wanted), start);
  return {};
}

// Neither the sources nor the uploads run under mu_, so searches may overlap; the claims in
// current_ keep two of them from working on the same checksum.
void MissingManager::search(std::set<std::string> wanted, concurrent::Time start) {
  std::set<std::string> mine;  // the checksums this search took; the rest are another search's
  {
    std::lock_guard lock(mu_);
    for (const std::string& c : wanted) {
      if (current_.insert(c).second) mine.insert(c);
    }
  }
  if (mine.empty()) return;
  // From here wanted shrinks with each upload, while mine stays whole to free the claims at the
  // end.
  wanted = mine;
  const int64_t lookedFor = static_cast<int64_t>(wanted.size());
  std::vector<std::string> errs;
  std::map<std::string, std::vector<std::pair<LPath, LPath>>> candidates;  // checksum -> (file, root)

  for (const Datasource& source : d_.sources) {
    if (wanted.empty()) break;
    // The visitor only collects. Hashing and uploading wait until the source has returned, so
    // wanted does not change while the source is reading it.
    Error err = source(wanted, [&](const std::string& checksum, const LPath& path, const LPath& root) {
      candidates[checksum].emplace_back(path, root);
    });
    if (err) errs.push_back(err.Message());
    // Candidates of earlier sources stay in the map, so those still without an upload are tried
    // again after each later source, and their errors are added again.
    for (const auto& [checksum, files] : candidates) {
      if (!wanted.contains(checksum)) continue;
      for (const auto& [path, root] : files) {
        // A store may hold an outdated checksum, so the file is hashed as it is now; a mismatch or
        // a read error moves on to the next copy.
        auto sum = fsutil::ChecksumFile(*d_.env, path);
        if (!sum) {
          errs.push_back(fmt::format("local checksum error: {} for {}", sum.error().Message(), path.String()));
          continue;
        }
        if (*sum != checksum) {
          errs.push_back(fmt::format("local checksum diff: {} != {} for {}", *sum, checksum, path.String()));
          continue;
        }
        if (Error up = d_.remote->Reupload(checksum, path)) {
          errs.push_back(up.Message());
          continue;
        }
        wanted.erase(checksum);
        // Leaves only the loop over copies of this checksum; the other checksums go on.
        break;
      }
    }
  }

  int64_t found = 0;
  // Counts checksums for which a source named at least one file, whether or not an upload
  // followed.
  for (const auto& [checksum, files] : candidates) found += files.empty() ? 0 : 1;
  {
    std::lock_guard lock(mu_);
    lastCheck_ = d_.clock->Now();
    // Every checksum leaves when its search ends, so that one whose re-upload failed is tried
    // again by the next search instead of being skipped until the process restarts.
    for (const std::string& c : mine) current_.erase(c);
  }
  (void)d_.remote->StoreReuploadStats(found, lookedFor, errs, d_.clock->Now() - start);
}

// A held check goes before a new one: its remaining roots are returned, or its report is sent and
// the service is asked in the same call. An empty optional means nothing to do now; an error comes
// only from asking the service. The lock is held across the remote calls.
Result<std::optional<backupmodel::DeviceCheckTask>> MissingManager::GetBackupDeviceCheckTask(const std::string& device,
                                                                                       const std::vector<LPath>& roots) {
  if (device.empty() || roots.empty()) return std::optional<backupmodel::DeviceCheckTask>();
  std::lock_guard lock(deviceCheckMu_);
  if (deviceCheck_) {
    log::Printf("backup: Found pending(stored) device check {}", deviceCheck_->ID);
    // A root that is no longer backed up would never report and so hold the check forever.
    std::vector<LPath> kept;
    for (const LPath& p : deviceCheck_->PendingPaths) {
      if (std::find(roots.begin(), roots.end(), p) != roots.end()) {
        kept.push_back(p);
      } else {
        log::Printf("backup: device check {}: dropping {}, no longer backed up", deviceCheck_->ID, p.String());
      }
    }
    const bool dropped = kept.size() != deviceCheck_->PendingPaths.size();
    deviceCheck_->PendingPaths = std::move(kept);
    if (deviceCheck_->PendingPaths.empty()) {
      // Nothing left to scan: send what was collected (also a report whose send failed before).
      if (!finishLocked()) return std::optional<backupmodel::DeviceCheckTask>();
    } else {
      if (dropped) saveLocked();
      return std::optional<backupmodel::DeviceCheckTask>(
          backupmodel::DeviceCheckTask{deviceCheck_->PendingPaths, MapCheckType(deviceCheck_->Type)});
    }
  }
  auto task = d_.remote->GetBackupDeviceCheckTask(device);
  if (!task) return errors::Fail(task.error());
  if (task->ID.empty()) return std::optional<backupmodel::DeviceCheckTask>();
  log::Printf("backup: Found pending device check {}", task->ID);
  // Every given root starts as pending. The check is saved before it is returned, so a restart
  // during the scan finds it again.
  deviceCheck_ = DeviceCheck{.ID = task->ID, .PendingPaths = roots, .Type = task->Type};
  saveLocked();
  return std::optional<backupmodel::DeviceCheckTask>(backupmodel::DeviceCheckTask{roots, MapCheckType(task->Type)});
}

void MissingManager::ReportDeviceCheckForFolder(const LPath& root, const measure::Diff& counts,
                                                std::chrono::nanoseconds took) {
  std::lock_guard lock(deviceCheckMu_);
  if (!deviceCheck_) {
    log::Print("backup: Warning device check not initialized");
    return;
  }
  if (!deviceCheck_->report) deviceCheck_->report.emplace();
  // Keyed by the root's path, so a second report for the same root overwrites the first.
  auto& entry = (*deviceCheck_->report->mutable_folder_result())[root.String()];
  entry.set_files(counts.Added.Files);
  entry.set_bytes(counts.Added.Bytes);
  entry.set_folders(counts.Added.Folders);
  entry.set_deleted_files(counts.Deleted.Files);
  entry.set_deleted_bytes(counts.Deleted.Bytes);
  entry.set_deleted_folders(counts.Deleted.Folders);
  // The cast cuts off fractions: 2500 microseconds are stored as 2 milliseconds.
  entry.set_duration_millis(std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  std::erase(deviceCheck_->PendingPaths, root);
  if (deviceCheck_->PendingPaths.empty()) (void)finishLocked();
}

// The caller must hold deviceCheckMu_ and deviceCheck_ must be set.
bool MissingManager::finishLocked() {
  // Stands in when no folder has reported, as when every stored root was dropped. It must outlive
  // the reference below.
  Report empty;
  const Report& report = deviceCheck_->report ? *deviceCheck_->report : empty;
  if (Error err = d_.remote->ReportBackupDeviceCheckResult(deviceCheck_->ID, report)) {
    // Kept with its report, so that the next start sends it again.
    log::Printf("backup: could not report backup device check result: {}", err.Message());
    saveLocked();
    return false;
  }
  // The reference to the report dangles after this. Saving without a check removes the state file.
  deviceCheck_.reset();
  saveLocked();
  log::Print("backup: completed device check");
  return true;
}

void MissingManager::saveLocked() {
  if (!deviceCheck_) {
    (void)d_.env->Remove(d_.StateFile);
    return;
  }
  auto content = EncodeState(*deviceCheck_);
  if (!content) return;
  if (Error err = fsutil::SafeReplaceFile(d_.StateFile, *content, *d_.env)) {
    log::Printf("Error writing device check file: {}", err.Message());
  }
}

void MissingManager::load() {
  auto content = fsenv::ReadFile(*d_.env, d_.StateFile);
  if (!content) {
    if (!errors::Is(content.error(), errors::ErrNotExist())) {
      log::Printf("Error reading device check file: {}", content.error().Message());
    }
    return;
  }
  // Decoded here only to give this case its own log line; DecodeState decodes the content again.
  if (!base64::Decode(*content)) {
    log::Printf("Error decoding device check file: {} is not Base64", d_.StateFile.String());
    return;
  }
  auto check = DecodeState(*content);
  if (!check) {
    log::Printf("Error parsing device check file: {}", check.error().Message());
    return;
  }
  log::Printf("Loaded device check from {}", d_.StateFile.String());
  std::lock_guard lock(deviceCheckMu_);
  deviceCheck_ = std::move(*check);
}

std::optional<DeviceCheck> MissingManager::Held() {
  std::lock_guard lock(deviceCheckMu_);
  return deviceCheck_;
}

}  // namespace qorsa::missing

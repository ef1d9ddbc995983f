/*
 * Reads the settings record from the data directory, checks or converts it, and writes it back.
 * LoadUserConfig picks the file, ParseUserConfig tells the two formats apart by their keys, and a
 * legacy record goes through ConvertLegacy while a current one is unmarshalled and then passes
 * Validate. Save is the way back to disk, and the loader uses it itself after a conversion.
 * BackupSettingsFrom then cuts out the schedule part, which SchedulerRuntimeSettings keeps behind
 * its mutex for the schedulers.
 */
#include "exe/qorsad/daemon/config/userconfig.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/datetime/datetime.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/log.h"
#include "pkg/strings/strings.h"

namespace qorsa::config {
namespace {

// Stands in for "checksum-read-rate" when a legacy file has no such key or has null there.
constexpr int64_t kLegacyChecksumRate = 52428800;

// An absent source and a failing one both end as an empty key, so callers test for emptiness and
// need no error path. Only the failure is logged.
std::vector<uint8_t> KeyOrEmpty(const KeySource& key) {
  if (!key) return {};
  auto k = key();
  if (!k) {
    log::Printf("could not load key {}", k.error().Message());
    return {};
  }
  return *k;
}

// The generated name lookup gives an empty string for a number outside the enum, which would leave
// a hole in the log line.
const char* ModeName(settings::ScheduleMode m) {
  const std::string& n = settings::ScheduleMode_Name(m);
  return n.empty() ? "Unknown" : n.c_str();
}

bool ParsesAsDuration(const std::string& text) { return datetime::ParseDuration(text).has_value(); }

// Legacy by its keys: the older object is flat with dashed names and has none of the record's
// own top-level keys. A value that merely mentions an old name does not count.
bool IsLegacy(const nlohmann::json& doc) {
  // doc.items() below relies on an object; an array or a bare value goes on to the current
  // format's reader instead.
  if (!doc.is_object()) return false;
  static const std::array<std::string_view, 18> kLegacyKeys = {
      "log-scan-ignores", "log-transfers", "scan-interval", "webhook-post-status-interval",
      "download-rate", "upload-rate", "max-uploads", "max-downloads", "max-checksum-threads",
      "sync-enabled", "syncmode-triggered", "sync-debug-upload-metadata",
      "capture-share-screenshots", "slowmo-mode", "paused", "resume-at-unix",
      "photos-month-as-text", "checksum-read-rate"};
  bool legacy = false;
  for (auto& [key, value] : doc.items()) {
    std::string k = strings::ToLowerASCII(key);
    // One top-level key of the current record settles it at once, even when legacy keys were
    // already seen. {"User":{},"paused":true} is therefore current, {"paused":true} is legacy, and
    // {} matches nothing and counts as current.
    if (k == "user" || k == "sync" || k == "diagnosticupload") return false;
    if (std::find(kLegacyKeys.begin(), kLegacyKeys.end(), k) != kLegacyKeys.end()) legacy = true;
  }
  return legacy;
}

// Copies one key into out, which keeps the caller's preset when the key is missing or null. A
// value of another type throws, so the caller needs a try block; the checks are spelled out
// because the library's own get would turn a boolean or 1.5 into an integer without complaint.
template <class T>
void Take(const nlohmann::json& doc, const char* key, T* out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) throw std::runtime_error(fmt::format("json: cannot read {} as bool", key));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) throw std::runtime_error(fmt::format("json: cannot read {} as string", key));
  } else {
    if (!it->is_number_integer()) throw std::runtime_error(fmt::format("json: cannot read {} as integer", key));
  }
  *out = it->get<T>();
}

// Reads all keys into locals first and builds the record afterwards, so one value of the wrong
// type refuses the whole file and no half-filled record gets out.
Result<UserConfig> ConvertLegacy(const nlohmann::json& doc) {
  bool log_ignores = false, log_transfers = false, sync_enabled = false, triggered = false;
  bool capture = false, paused = false, month_text = false;
  std::string scan, webhook, debug_meta;
  int64_t down = 0, up = 0, max_up = 0, max_down = 0, max_sum = 0, slowmo = 0, resume = 0;
  int64_t checksum = kLegacyChecksumRate;
  try {
    Take(doc, "log-scan-ignores", &log_ignores);
    Take(doc, "log-transfers", &log_transfers);
    Take(doc, "scan-interval", &scan);
    Take(doc, "webhook-post-status-interval", &webhook);
    Take(doc, "download-rate", &down);
    Take(doc, "upload-rate", &up);
    Take(doc, "max-uploads", &max_up);
    Take(doc, "max-downloads", &max_down);
    Take(doc, "max-checksum-threads", &max_sum);
    Take(doc, "sync-enabled", &sync_enabled);
    // This value and "sync-debug-upload-metadata" are checked for their type but not carried into
    // the new record.
    Take(doc, "syncmode-triggered", &triggered);
    Take(doc, "sync-debug-upload-metadata", &debug_meta);
    Take(doc, "capture-share-screenshots", &capture);
    Take(doc, "slowmo-mode", &slowmo);
    Take(doc, "paused", &paused);
    Take(doc, "resume-at-unix", &resume);
    Take(doc, "photos-month-as-text", &month_text);
    Take(doc, "checksum-read-rate", &checksum);
  } catch (const std::exception& e) {
    log::Print("Failed to parse old user config?!?!?");
    return errors::Fail(errors::New(e.what()));
  }
  // Starts from an empty record, not from DefaultUserConfig, so a field without a legacy key keeps
  // its protobuf default until a later load validates the saved file.
  UserConfig cfg;
  auto* u = cfg.mutable_user();
  u->set_logignores(log_ignores);
  u->set_logtransfers(log_transfers);
  u->set_scaninterval(scan);
  // The old format had no mode key here, so the mode follows from the interval: "30m0s" gives
  // Interval, while a zero span or text that does not parse gives Events.
  auto parsed = datetime::ParseDuration(scan);
  u->set_backupschedulemode(parsed && parsed->count() != 0 ? settings::Interval : settings::Events);
  u->set_webhookpostinterval(webhook);
  u->set_downloadrate(down);
  u->set_uploadrate(up);
  u->set_maxuploads(max_up);
  u->set_maxdownloads(max_down);
  u->set_maxchecksumthreads(max_sum);
  u->set_capturescreenshots(capture);
  u->set_slowmomode(slowmo);
  u->set_paused(paused);
  u->set_resumeatunix(resume);
  u->set_photosmonthastext(month_text);
  u->set_checksumrate(checksum);
  cfg.mutable_sync()->set_enabled(sync_enabled);
  cfg.set_diagnosticupload(settings::Full);
  return cfg;
}

}  // namespace

UserConfig DefaultUserConfig() { return usersettings::Copy(usersettings::Default()); }

// usersettings::Validate does the repairs without reporting them here, so this compares the record
// before and after the call to find out what to log. The lines are written even when an error is
// returned.
Error Validate(UserConfig* cfg, const usersettings::Environment& env) {
  if (!cfg->has_user()) return usersettings::Validate(cfg, env);
  // Must be a copy: cfg is rewritten in place by the next call, and a reference would show the
  // repaired values on both sides.
  const settings::UserSettings before = cfg->user();
  Error err = usersettings::Validate(cfg, env);
  const settings::UserSettings& after = cfg->user();
  if (!ParsesAsDuration(before.scaninterval())) {
    log::Printf("Error parsing scan interval [{}] from user defined config. Reverting to default [{}]",
                before.scaninterval(), usersettings::kDefaultScanInterval);
  }
  if (!ParsesAsDuration(before.webhookpostinterval())) {
    log::Printf(
        "Error parsing webhook status post interval [{}] from user defined config. Reverting to default [{}]",
        before.webhookpostinterval(), usersettings::kDefaultWebhookPostInterval);
  }
  if (before.backupschedulemode() == settings::Unknown && after.backupschedulemode() != settings::Unknown) {
    log::Printf("Setting backup schedule mode to {}", ModeName(after.backupschedulemode()));
  }
  // Paused before and not after means that the validation ended the pause; the time logged is the
  // stored one, in Unix seconds.
  if (before.paused() && !after.paused()) {
    auto resumeAt = std::chrono::system_clock::time_point(std::chrono::seconds(before.resumeatunix()));
    log::Printf("Resuming paused client (resume time: {})", datetime::LocalTimeString(resumeAt));
  }
  // The direction of the change names the bound: 20 becoming 12 went down, so 12 is the "max", and
  // 0 becoming 1 went up, so 1 is the "min".
  auto clamp_line = [](const char* what, int64_t was, int64_t now) {
    if (was == now) return;
    log::Printf("Setting max {} to the {} value of {} from invalid {}", what, now > was ? "min" : "max", now, was);
  };
  clamp_line("downloads", before.maxdownloads(), after.maxdownloads());
  clamp_line("uploads", before.maxuploads(), after.maxuploads());
  clamp_line("checksum threads", before.maxchecksumthreads(), after.maxchecksumthreads());
  return err;
}

Result<UserConfig> ParseUserConfig(std::string_view data, const KeySource& key,
                                   const usersettings::Environment& env) {
  // The last argument turns exceptions off, so broken JSON gives a discarded value. It then falls
  // through to UnmarshalStored, whose error is the one reported.
  nlohmann::json doc = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (!doc.is_discarded() && IsLegacy(doc)) {
    log::Print("patching to proto settings");
    return ConvertLegacy(doc);
  }
  UserConfig cfg;
  // A missing key does not stop the load at this point; the unmarshaller gets an empty key and
  // decides.
  std::vector<uint8_t> k = KeyOrEmpty(key);
  if (Error err = usersettings::UnmarshalStored(data, k, &cfg)) {
    log::Printf("qorsad.userconfig.invalidformat => {}", err.Message());
    return errors::Fail(err);
  }
  if (Error err = config::Validate(&cfg, env)) return errors::Fail(err);
  return cfg;
}

// A legacy file is looked at only when "settings.dat" does not exist, so a leftover legacy file
// cannot override newer settings.
std::pair<UserConfig, Error> LoadUserConfig(fsenv::Env& env, concurrent::Clock& clock, const localpath::LPath& dir, const KeySource& key) {
  const localpath::LPath current = dir.Join(kSettingsFile);
  const localpath::LPath legacy = dir.Join(kLegacySettingsFile);
  const bool from_legacy = !fsutil::PathExists(current, env);
  if (from_legacy && !fsutil::PathExists(legacy, env)) return {DefaultUserConfig(), {}};
  const localpath::LPath& file = from_legacy ? legacy : current;

  UserConfig loaded;
  // The callback's error tells ReadData that these bytes are unusable, and it can then offer a
  // backup copy. For that reason loaded is assigned only after a full parse, never from a rejected
  // attempt.
  Error err = fsutil::ReadData(file, [&](std::string_view bytes) -> Error {
    auto parsed = ParseUserConfig(bytes, key);
    if (!parsed) return parsed.error();
    loaded = std::move(*parsed);
    return {};
  }, env);
  if (err) return {DefaultUserConfig(), err};

  if (from_legacy) {
    // The converted record must be on disk before the only other copy goes away.
    if (Error save = Save(env, clock, loaded, dir, key)) {
      log::Printf("Error when saving settings converted from userconfig.json: {}", save.Message());
      return {loaded, {}};
    }
    // A file that is already gone is the wanted outcome, so it is not logged.
    if (Error e = env.Remove(legacy); e && !files::IsNotExist(e)) {
      log::Printf("Error when deleting old settings in userconfig.json: {}", e.Message());
    }
    return {loaded, {}};
  }
  // Gives a file that has no backup yet its first one, so that a later corrupt write has something
  // to fall back on. This runs only after a successful parse, and a failure here does not spoil
  // the load.
  auto backups = fsutil::ListBackups(file, env);
  if (backups && backups->empty()) {
    if (auto b = fsutil::BackupFile(file, env, clock); !b) {
      log::Printf("unable to create initial backup of config file {}", b.error().Message());
    }
  }
  return {loaded, {}};
}

Error Save(fsenv::Env& env, concurrent::Clock& clock, const UserConfig& cfg, const localpath::LPath& dir, const KeySource& key) {
  // The password may be cleared below, and that must not reach the caller's record, which keeps it
  // for use in memory.
  UserConfig stored(cfg);
  std::vector<uint8_t> k;
  // The key source is asked only when there is a password to seal, so saving other settings works
  // without a key store.
  if (stored.has_user() && stored.user().has_manualproxysettings() &&
      !stored.user().manualproxysettings().password().empty()) {
    k = KeyOrEmpty(key);
    if (k.empty()) stored.mutable_user()->mutable_manualproxysettings()->clear_password();
  }
  auto bytes = usersettings::MarshalStored(stored, k);
  // A non-empty k implies a password, so a failure here may come from the sealing. The second try
  // has no password and needs no key; if it fails too, its error is returned and nothing is
  // written.
  if (!bytes && k.size() > 0) {
    // Never fall back to the plain password: leave it out.
    log::Printf("could not seal proxy password {}", bytes.error().Message());
    stored.mutable_user()->mutable_manualproxysettings()->clear_password();
    bytes = usersettings::MarshalStored(stored, {});
  }
  if (!bytes) return bytes.error();
  return fsutil::WriteData(dir.Join(kSettingsFile), *bytes, env, clock);
}

void CheckScanInterval(UserConfig* cfg, const std::function<Error(const UserConfig&)>& save) {
  // Tests whether the text parsed, not the span's value, so a zero interval passes and is logged.
  if (auto span = datetime::ParseDuration(cfg->user().scaninterval())) {
    log::Printf("qorsad.init.cfg.scaninterval => {}", datetime::DurationString(*span));
    return;
  }
  // Logged before the replacement, since afterwards the rejected text is gone from the record.
  log::Printf("qorsad.init.cfg.scaninterval.error => {} (reverting to defaults)", cfg->user().scaninterval());
  cfg->mutable_user()->set_scaninterval(DefaultUserConfig().user().scaninterval());
  if (Error err = save(*cfg)) log::Printf("qorsad.init.cfg.save => {}", err.Message());
}

// Text that does not parse gives zero, which callers cannot tell from a configured zero;
// CheckScanInterval is what reports the bad text.
std::chrono::nanoseconds ScanIntervalDuration(const UserConfig& cfg) {
  return datetime::ParseDuration(cfg.user().scaninterval()).value_or(std::chrono::nanoseconds(0));
}

std::chrono::nanoseconds WebhookPostIntervalDuration(const UserConfig& cfg) {
  return datetime::ParseDuration(cfg.user().webhookpostinterval()).value_or(std::chrono::nanoseconds(0));
}

BackupSettings BackupSettingsFrom(const UserConfig& cfg) {
  BackupSettings s;
  s.LogScanIgnores = cfg.user().logignores();
  s.SlowMoMode = cfg.user().slowmomode();
  s.Mode = cfg.user().backupschedulemode();
  s.Interval = ScanIntervalDuration(cfg);
  s.Scheduled.assign(cfg.user().backupscheduledscans().begin(), cfg.user().backupscheduledscans().end());
  return s;
}

SchedulerRuntimeSettings::SchedulerRuntimeSettings(BackupSettings s) : s_(std::move(s)) {}

// Logs the change, swaps in the new settings and sorts the schedule under one lock, so a getter
// sees either the old state or the finished new one.
bool SchedulerRuntimeSettings::Update(BackupSettings s) {
  std::lock_guard lock(mu_);
  log::Printf("ScheduleMode {} => {}", ModeName(s_.Mode), ModeName(s.Mode));
  if (s.Mode == settings::Interval) {
    log::Printf(" interval {}", datetime::DurationString(s.Interval));
  } else if (s.Mode == settings::Scheduled) {
    for (const auto& scan : s.Scheduled) {
      log::Printf(" scan day:{} hour:{} minute:{}", scan.weekday(), scan.hour(), scan.minute());
    }
  }
  // Has to be worked out before s is moved into s_, while both modes are still there. Interval to
  // Events gives true, Events to Scheduled gives false, and a new interval length under an
  // unchanged mode gives false.
  const bool scan_now = s.Mode != s_.Mode && s.Mode != settings::Scheduled;
  s_ = std::move(s);
  // The tuple compares weekday first, then hour, then minute. Entries with the same time are all
  // kept, in the order they came.
  std::stable_sort(s_.Scheduled.begin(), s_.Scheduled.end(), [](const auto& a, const auto& b) {
    return std::tuple(a.weekday(), a.hour(), a.minute()) < std::tuple(b.weekday(), b.hour(), b.minute());
  });
  return scan_now;
}

bool SchedulerRuntimeSettings::GetLogScanIgnores() {
  // mu_ is not recursive: a thread that holds it through Lock() must not call this, the other
  // getters or Update, or it blocks on itself.
  std::lock_guard lock(mu_);
  return s_.LogScanIgnores;
}
int64_t SchedulerRuntimeSettings::GetSlowMoMode() {
  std::lock_guard lock(mu_);
  return s_.SlowMoMode;
}
settings::ScheduleMode SchedulerRuntimeSettings::GetScheduleMode() {
  std::lock_guard lock(mu_);
  return s_.Mode;
}
std::chrono::nanoseconds SchedulerRuntimeSettings::GetScanInterval() {
  std::lock_guard lock(mu_);
  return s_.Interval;
}
// Returns a copy made under the lock, so the caller can walk it while another thread calls Update.
std::vector<settings::ScheduledScan> SchedulerRuntimeSettings::GetSchedule() {
  std::lock_guard lock(mu_);
  return s_.Scheduled;
}

}  // namespace qorsa::config

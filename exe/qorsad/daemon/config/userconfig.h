// The user settings record and its file "settings.dat" in the data directory, with the one-time
// conversion of the older "userconfig.json".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/proto/settings/settings.pb.h"
#include "pkg/proto/usersettings/usersettings.h"

namespace qorsa::config {

using UserConfig = settings::Settings;
// The settings record as it stands, readable by every service from the start; the Daemon's
// settings store writes it.
using SettingsFeed = loop::Feed<UserConfig>;

inline constexpr std::string_view kSettingsFile = "settings.dat";
inline constexpr std::string_view kLegacySettingsFile = "userconfig.json";

// Hands out the key that seals the stored proxy password; owned by the token store.
using KeySource = std::function<Result<std::vector<uint8_t>>()>;

// A fresh copy of the defaults.
UserConfig DefaultUserConfig();

// Repairs cfg in place and logs each repair; an error means cfg must not be used.
Error Validate(UserConfig* cfg, const usersettings::Environment& env);
inline Error Validate(UserConfig* cfg) { return config::Validate(cfg, usersettings::CurrentEnvironment()); }

// Either format; the current one is validated, a converted legacy record is not.
Result<UserConfig> ParseUserConfig(std::string_view data, const KeySource& key,
                                   const usersettings::Environment& env = usersettings::CurrentEnvironment());

// Always gives a record: the defaults when nothing usable is stored (then with the error).
// A legacy file is converted, saved as "settings.dat", and only then removed.
std::pair<UserConfig, Error> LoadUserConfig(fsenv::Env& env, concurrent::Clock& clock, const localpath::LPath& dir, const KeySource& key);

// Writes "settings.dat" (0600) through the safe writer; the password only ever sealed.
Error Save(fsenv::Env& env, concurrent::Clock& clock, const UserConfig& cfg, const localpath::LPath& dir, const KeySource& key);

// The start's check of the loaded record: logs its scan interval, or, when that does not parse,
// puts the default's in its place and saves the record through save (a failure is logged).
void CheckScanInterval(UserConfig* cfg, const std::function<Error(const UserConfig&)>& save);

std::chrono::nanoseconds ScanIntervalDuration(const UserConfig& cfg);
std::chrono::nanoseconds WebhookPostIntervalDuration(const UserConfig& cfg);

// The schedule part of the user settings, as the backup schedulers see it.
struct BackupSettings {
  bool LogScanIgnores = false;
  int64_t SlowMoMode = 0;
  settings::ScheduleMode Mode = settings::Unknown;
  std::chrono::nanoseconds Interval{0};
  std::vector<settings::ScheduledScan> Scheduled;
};

BackupSettings BackupSettingsFrom(const UserConfig& cfg);

// One copy shared by every scheduler, behind one lock.
class SchedulerRuntimeSettings {
 public:
  explicit SchedulerRuntimeSettings(BackupSettings s = {});
  // True when every folder should scan now: the mode changed to one that is not Scheduled.
  bool Update(BackupSettings s);
  bool GetLogScanIgnores();
  int64_t GetSlowMoMode();
  settings::ScheduleMode GetScheduleMode();
  std::chrono::nanoseconds GetScanInterval();
  // Sorted by weekday, hour, minute.
  std::vector<settings::ScheduledScan> GetSchedule();

  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
  BackupSettings s_;
};

}  // namespace qorsa::config

/*
 * Holds the daemon's current UserConfig and carries changes to the parts that run on it. Commit is
 * the full path: it validates, saves to disk, publishes the new config through current_ and then
 * compares old and new to notify only the components whose settings differ. Update builds on
 * Commit with a changed copy, and ResetToDefault with default values. Change takes a shorter path
 * that publishes a changed copy without validating it or notifying the components.
 */
#include "exe/qorsad/daemon/settingsstore.h"

#include <cmath>
#include <exception>
#include <tuple>

#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"
#include "pkg/proto/usersettings/usersettings.h"
#include "pkg/system/debug/debug.h"

namespace qorsa::daemon {

namespace {

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// Scales in steps of 1000, not 1024, and keeps four significant digits: 1234567 is divided twice
// to 1.234567 and gives "1.235MB/s". Negative rates scale by their absolute value, and 0 gives
// "0B/s". The limit of 8 keeps the index inside kUnits.
std::string RateText(int64_t rate) {
  static const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  double v = static_cast<double>(rate);
  int u = 0;
  while (std::fabs(v) >= 1000 && u < 8) {
    v /= 1000;
    ++u;
  }
  return fmt::format("{:.4g}{}/s", v, kUnits[u]);
}

namespace {

// Compares position by position, so the same scans in another order count as a change.
bool SameScans(const settings::UserSettings& a, const settings::UserSettings& b) {
  if (a.backupscheduledscans_size() != b.backupscheduledscans_size()) return false;
  for (int i = 0; i < a.backupscheduledscans_size(); ++i) {
    const auto& x = a.backupscheduledscans(i);
    const auto& y = b.backupscheduledscans(i);
    if (std::tuple(x.weekday(), x.hour(), x.minute()) != std::tuple(y.weekday(), y.hour(), y.minute())) return false;
  }
  return true;
}

// The log line for the manual proxy. A password is shown as a fixed mask, whatever its length, and
// only together with a user name; a password without one is left out altogether.
std::string ProxyLine(const settings::ProxySettings& p) {
  if (!p.username().empty() && !p.password().empty()) {
    return fmt::format("cfg.update.manual-proxy: {}:xxxxxx@{}:{}", p.username(), p.host(), p.port());
  }
  if (!p.username().empty()) return fmt::format("cfg.update.manual-proxy: {}@{}:{}", p.username(), p.host(), p.port());
  return fmt::format("cfg.update.manual-proxy: {}:{}", p.host(), p.port());
}

}  // namespace

// current_ is built from d_ and not from deps, which has been moved from by then. This needs d_ to
// be declared before current_ in the class.
SettingsStore::SettingsStore(SettingsDeps deps) : d_(std::move(deps)), current_(*d_.Loop, d_.Feed) {}

Error SettingsStore::Save() const { return config::Save(*d_.rt.env, *d_.rt.clock, *Get(), d_.Dir, d_.PasswordKey); }

// Publishes the changed copy even when saving fails; the error is only logged, and the new values
// then last until something saves them. With save false nothing is written. The components are not
// told about the change, so use Commit for settings that have to take effect in them.
void SettingsStore::Change(const std::function<void(config::UserConfig*)>& change, bool save) {
  // The change is made on a copy because others may hold the published config, which is shared as
  // const.
  config::UserConfig next = usersettings::Copy(*Get());
  change(&next);
  if (Error err = save ? config::Save(*d_.rt.env, *d_.rt.clock, next, d_.Dir, d_.PasswordKey) : Error()) {
    log::Printf("Error saving config: {}", err.Message());
  }
  current_.Set(std::move(next));
}

// A config that fails validation or cannot be saved is not published, so the current one stays in
// force.
Error SettingsStore::Commit(config::UserConfig next) {
  try {
    if (Error err = config::Validate(&next)) return err;
    if (Error err = config::Save(*d_.rt.env, *d_.rt.clock, next, d_.Dir, d_.PasswordKey)) return err;
    // Holds on to the old config, which Set would otherwise be free to release, so that the two
    // can be compared.
    std::shared_ptr<const config::UserConfig> old = Get();
    current_.Set(next);
    // Runs after the save and after Set. An exception from a component is turned into an error
    // below, but the new config stays saved and current.
    applyChanges(*old, *Get());
    return {};
  } catch (const std::exception& e) {
    std::string stack = debug::Stack();
    log::Printf("d.commitSettings {}\n{}", e.what(), stack);
    d_.Sentry->Capture(e.what(), stack);
    // Gives the report up to CrashFlush to go out before the error is returned.
    d_.Sentry->Flush(d_.CrashFlush);
    // The caller must not report success for a commit that broke off half-way.
    return errors::Errorf("settings commit failed: {}", e.what());
  }
}

// Acts only on fields that differ, so committing an unchanged config disturbs nothing. Some
// fields, such as sharecapturedscreenshots and photosmonthastext, are only logged here. Errors
// from the components are logged or dropped and do not stop the remaining fields from being
// applied.
void SettingsStore::applyChanges(const config::UserConfig& oldCfg, const config::UserConfig& newCfg) {
  const settings::UserSettings& o = oldCfg.user();
  const settings::UserSettings& n = newCfg.user();
  if (o.capturescreenshots() != n.capturescreenshots()) {
    log::Printf("cfg.update.capturescreenshots {}", Bool(n.capturescreenshots()));
    d_.Shots->Follow(n.capturescreenshots());
  }
  if (o.sharecapturedscreenshots() != n.sharecapturedscreenshots()) {
    log::Printf("cfg.update.sharecapturedscreenshots {}", Bool(n.sharecapturedscreenshots()));
  }
  // Collects the five settings that affect scanning, so that the scheduler is told once with the
  // complete new settings, however many of them changed.
  bool schedule = false;
  if (o.slowmomode() != n.slowmomode()) {
    log::Printf("cfg.update.slowmomode {} => {}", o.slowmomode(), n.slowmomode());
    schedule = true;
  }
  if (o.scaninterval() != n.scaninterval()) {
    log::Printf("cfg.update.scaninterval {} => {}", o.scaninterval(), n.scaninterval());
    schedule = true;
  }
  if (o.logignores() != n.logignores()) {
    log::Printf("cfg.update.logscanignores {} => {}", Bool(o.logignores()), Bool(n.logignores()));
    schedule = true;
  }
  if (o.backupschedulemode() != n.backupschedulemode()) {
    log::Printf("cfg.update.schedulemode {} => {}", settings::ScheduleMode_Name(o.backupschedulemode()),
                settings::ScheduleMode_Name(n.backupschedulemode()));
    schedule = true;
  }
  if (!SameScans(o, n)) {
    log::Print("cfg.update.schedule");
    schedule = true;
  }
  if (schedule) d_.Backup->SchedulerModeChanged(config::BackupSettingsFrom(newCfg));
  if (o.webhookpostinterval() != n.webhookpostinterval()) {
    // The old value is logged as stored, the new one as the duration worked out from it.
    log::Printf("cfg.update.webhookpostinterval {} => {}", o.webhookpostinterval(),
                datetime::DurationString(config::WebhookPostIntervalDuration(newCfg)));
  }
  if (o.downloadrate() != n.downloadrate()) {
    log::Printf("cfg.update.downloadrate {} => {}", RateText(o.downloadrate()), RateText(n.downloadrate()));
    d_.Downloader->SetDownloadRate(n.downloadrate());
  }
  if (o.uploadrate() != n.uploadrate()) {
    log::Printf("cfg.update.uploadrate {} => {}", RateText(o.uploadrate()), RateText(n.uploadrate()));
    d_.Uploader->SetUploadRate(n.uploadrate());
  }
  if (o.maxdownloads() != n.maxdownloads()) {
    log::Printf("cfg.update.maxdownloads {} => {}", o.maxdownloads(), n.maxdownloads());
    d_.DownloadThrottler->Resize(n.maxdownloads());
  }
  if (o.maxuploads() != n.maxuploads()) {
    log::Printf("cfg.update.maxuploads {} => {}", o.maxuploads(), n.maxuploads());
    d_.UploadThrottler->Resize(n.maxuploads());
  }
  if (o.maxchecksumthreads() != n.maxchecksumthreads()) {
    log::Printf("cfg.update.maxchecksumthreads {} => {}", o.maxchecksumthreads(), n.maxchecksumthreads());
    d_.ChecksumThrottler->Resize(n.maxchecksumthreads());
  }
  if (o.logtransfers() != n.logtransfers()) {
    log::Printf("cfg.update.logtransfers {} => {}", Bool(o.logtransfers()), Bool(n.logtransfers()));
    d_.Uploader->SetLogTransfers(n.logtransfers());
    d_.Downloader->SetLogTransfers(n.logtransfers());
  }
  if (o.photosmonthastext() != n.photosmonthastext()) {
    log::Printf("cfg.update.photos-month-as-text: {} => {}", Bool(o.photosmonthastext()), Bool(n.photosmonthastext()));
  }
  if (o.checksumrate() != n.checksumrate()) {
    log::Printf("cfg.update.checksumrate {} => {}", RateText(o.checksumrate()), RateText(n.checksumrate()));
    // Unlike the transfer logging above, the checksum rate concerns the uploader alone.
    d_.Uploader->SetChecksumRate(n.checksumrate());
  }
  if (o.language() != n.language()) {
    log::Printf("cfg.update.clientLanguage {} => {}", o.language(), n.language());
    // The account manager is told to update at once when the language changes.
    d_.AccountManager->Update(account::ForceNow);
  }
  if (o.backuppaused() != n.backuppaused()) {
    log::Printf("cfg.update.backuppaused {} => {}", Bool(o.backuppaused()), Bool(n.backuppaused()));
    if (n.backuppaused()) d_.Backup->StopAll();
    else (void)d_.Backup->Resume();
  }
  if (o.syncpaused() != n.syncpaused()) {
    log::Printf("cfg.update.syncpaused {} => {}", Bool(o.syncpaused()), Bool(n.syncpaused()));
    // Stopping depends on syncpaused alone, but starting also needs the general pause to be off.
    // If syncpaused goes from true to false while paused is true, sync stays stopped.
    if (n.syncpaused()) {
      if (Error err = d_.Sync->Stop()) log::Printf("cfg.update.sync-stop => {}", err.Message());
    } else if (!n.paused()) {
      if (Error err = d_.Sync->Start()) log::Printf("cfg.update.sync-start => {}", err.Message());
    }
  }
  if (o.disableexploreroverlayicons() != n.disableexploreroverlayicons()) {
    log::Printf("cfg.update.disable-explorer-overlay-icons {} => {}", Bool(o.disableexploreroverlayicons()),
                Bool(n.disableexploreroverlayicons()));
  }
  if (o.disableexplorercontextmenu() != n.disableexplorercontextmenu()) {
    log::Printf("cfg.update.disable-explorer-context-menu {} => {}", Bool(o.disableexplorercontextmenu()),
                Bool(n.disableexplorercontextmenu()));
  }
  commitProxySettings(oldCfg, newCfg);
  if (o.ignorehiddenfiles() != n.ignorehiddenfiles()) {
    log::Printf("cfg.update.ignore-hidden-files {}", Bool(n.ignorehiddenfiles()));
    d_.ApiGate->Used();
    if (Error err = d_.Backup->SetIgnoreHiddenFiles(n.ignorehiddenfiles())) {
      log::Printf("cfg.update.ignore-hidden-files error: {}", err.Message());
    }
  }
}

// Handles three cases: manual mode was switched on or off, it stayed on, or it stayed off. Each
// change of mode is passed on with SetManual, where null means no manual proxy.
void SettingsStore::commitProxySettings(const config::UserConfig& oldCfg, const config::UserConfig& newCfg) {
  const settings::UserSettings& o = oldCfg.user();
  const settings::UserSettings& n = newCfg.user();
  if (o.usemanualproxy() != n.usemanualproxy()) {
    if (n.usemanualproxy()) {
      if (Error err = d_.Proxy->SetManual(&n.manualproxysettings())) {
        log::Printf("cfg.update.manual-proxy.err: {}", err.Message());
      }
      // An unset message still reads as a default one in protobuf, so SetManual above gets a
      // pointer in either case; only settings that are really present are logged.
      if (n.has_manualproxysettings()) log::Print(ProxyLine(n.manualproxysettings()));
    } else {
      (void)d_.Proxy->SetManual(nullptr);
      log::Print("cfg.update.manual-proxy: disable");
    }
    return;
  }
  if (n.usemanualproxy()) {
    // While manual mode stays on, the proxy is set again only if one of the five fields differs. A
    // new password alone is enough, though the logged line looks the same because of the mask.
    if (o.has_manualproxysettings() && n.has_manualproxysettings()) {
      const auto& a = o.manualproxysettings();
      const auto& b = n.manualproxysettings();
      if (a.host() != b.host() || a.port() != b.port() || a.usesauth() != b.usesauth() ||
          a.username() != b.username() || a.password() != b.password()) {
        log::Print(ProxyLine(b));
        if (Error err = d_.Proxy->SetManual(&b)) log::Printf("cfg.update.manual-proxy.err: {}", err.Message());
      }
    }
    return;
  }
  if (o.overrideautoproxy() != n.overrideautoproxy()) {
    log::Printf("cfg.update.override-auto-proxy {}", Bool(n.overrideautoproxy()));
    // The setting is the reverse of the call: overriding the automatic proxy means not using the
    // system's.
    d_.Proxy->SetUseSystem(!n.overrideautoproxy());
  }
}

// mutate works on a copy and returns whether there is anything to commit. If it returns false, the
// copy is thrown away and the result is success, with nothing saved or published.
Error SettingsStore::Update(const std::function<bool(config::UserConfig*)>& mutate) {
  config::UserConfig copy = usersettings::Copy(*Get());
  if (!mutate(&copy)) return {};
  return Commit(std::move(copy));
}

// Goes through Commit, so the components follow the defaults like any other change. The desktop
// app gets its own values for transfers, checksum threads and checksum rate.
void SettingsStore::ResetToDefault() {
  config::UserConfig defaults = config::DefaultUserConfig();
  if (d_.IsDesktopApp) {
    auto* u = defaults.mutable_user();
    u->set_maxdownloads(6);
    u->set_maxuploads(6);
    u->set_maxchecksumthreads(2);
    u->set_checksumrate(0);
  }
  if (Error err = Commit(std::move(defaults))) log::Printf("Error resetting settings to default: {}", err.Message());
  // Writes whatever config is current. After a reset refused by validation that is still the
  // previous one, not the defaults.
  if (Error err = Save()) log::Printf("Error saving settings: {}", err.Message());
}

}  // namespace qorsa::daemon

#include "exe/qorsad/daemon/daemon.h"

#include <execinfo.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <exception>

#include "exe/qorsad/daemon/appdata.h"
#include "pkg/datetime/datetime.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/log.h"

namespace qorsa::daemon {

namespace {

using namespace std::chrono_literals;
constexpr concurrent::Duration kMinuteTick = 60s;
constexpr concurrent::Duration kUpdateSkip = 30min;

class NoCrashReporter final : public CrashReporter {
 public:
  void Breadcrumb(std::string_view, std::string_view, std::string_view) override {}
  void Capture(std::string_view, std::string_view) override {}
  bool Flush(std::chrono::nanoseconds) override { return true; }
};

}  // namespace

Error ErrNotLoggedIn() {
  static const Error e = errors::NewSentinel("Not logged in");
  return e;
}
Error ErrAccountLocked() {
  static const Error e = errors::NewSentinel("Account is locked");
  return e;
}
Error ErrCouldNotFind() {
  static const Error e = errors::NewSentinel("Could not find");
  return e;
}

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  char** names = backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : "?";
    out += "\n";
  }
  free(names);
  return out;
}

Result<std::unique_ptr<Daemon>> NewDaemon(config::RunTimeConfig rt, Services s, Options o) {
  log::Print("qorsad.init");
  log::Printf("qorsad.init.appdata => {}", rt.AppdataPath.String());
  dumpAppdataInfo(rt.AppdataPath);
  if (!s.Auth) s.Auth = auth::NewUnavailable();
  if (!s.Backup) s.Backup = backupapp::NewUnavailable();
  if (!s.Sync) s.Sync = syncapp::NewUnavailable();
  if (!s.Transfers) s.Transfers = transfer::NewUnavailable();
  if (!s.Uploader) s.Uploader = std::make_shared<qftp::UnavailableUploader>();
  if (!s.Downloader) s.Downloader = std::make_shared<qftp::UnavailableDownloader>();
  if (!s.LocalFiles) s.LocalFiles = std::make_shared<localfiles::Unavailable>();
  if (!s.Database) s.Database = std::make_shared<database::Unavailable>();
  if (!s.CloseCache) s.CloseCache = [] { return Error(); };
  if (!s.Hooks) s.Hooks = std::make_shared<hook::Manager>();
  if (!s.AccountManager) s.AccountManager = std::make_shared<account::Unavailable>();
  if (!s.Device) s.Device = std::make_shared<device::Unavailable>();
  if (!s.Work) s.Work = std::make_shared<workingtree::Unavailable>();
  if (!s.Connection) s.Connection = std::make_shared<connectionstate::Offline>();
  if (!s.Cloud) s.Cloud = std::make_shared<qftp::UnavailableDevices>();
  if (!s.Sentry) s.Sentry = std::make_shared<NoCrashReporter>();
  if (!s.ClearIOStatsTag) s.ClearIOStatsTag = [](std::string_view) {};
  if (!s.UploadScreenshot) {
    s.UploadScreenshot = [](const localpath::LPath&, const remotepath::RPath&) { return errors::ErrNotImplemented(); };
  }
  if (!s.UploadFileToArchive) {
    s.UploadFileToArchive = [](const localpath::LPath&, const remotepath::RPath&) { return errors::ErrNotImplemented(); };
  }
  if (!s.SharePath) {
    s.SharePath = [](const remotepath::RPath&, bool, const std::string&) -> Result<std::string> {
      return errors::Fail(errors::ErrNotImplemented());
    };
  }
  if (!s.CopyToClipboard) s.CopyToClipboard = [](const std::string&) { return errors::ErrNotImplemented(); };
  if (!s.PushIntercomAccountUpdate) s.PushIntercomAccountUpdate = [] {};
  if (!s.SetManualProxy) s.SetManualProxy = [](const settings::ProxySettings*) { return Error(); };
  if (!s.SetUseSystemProxy) s.SetUseSystemProxy = [](bool) {};
  if (!s.FreeSpace) {
    s.FreeSpace = [dir = rt.AppdataPath] { return fsutil::GetFreeSpaceForPath(dir).value_or(-1); };
  }

  auto [cfg, err] = config::LoadUserConfig(rt.AppdataPath, s.PasswordKey);
  if (err) log::Printf("qorsad.init.loaduserconfig => {}", err.Message());
  if (!s.DownloadThrottler) s.DownloadThrottler = throttler::NewCounter(cfg.user().maxdownloads());
  if (!s.UploadThrottler) s.UploadThrottler = throttler::NewCounter(cfg.user().maxuploads());
  if (!s.ChecksumThrottler) s.ChecksumThrottler = throttler::NewCounter(cfg.user().maxchecksumthreads());

  std::unique_ptr<Daemon> d(new Daemon(std::move(rt), std::move(s), std::move(o)));
  // A first start leaves the settings it runs with on disk.
  if (!fsutil::PathExists(d->runtimeConfig_.AppdataPath.Join(config::kSettingsFile))) {
    if (Error save = config::Save(cfg, d->runtimeConfig_.AppdataPath, d->s_.PasswordKey)) {
      log::Printf("qorsad.init.cfg.save => {}", save.Message());
    }
  }
  d->setSettings(std::move(cfg));
  d->loggedin_ = d->s_.Auth->LoggedIn();
  if (!d->s_.PostStatus) d->s_.PostStatus = [raw = d.get()] { raw->postStatusToHooks(); };
  d->wireServices();
  log::Printf("qorsad.init.cfg.backupmode => {}",
              settings::ScheduleMode_Name(d->settings()->user().backupschedulemode()));
  log::Print("qorsad.init.done => ok");
  d->breadcrumb("NewDaemon ok");
  return d;
}

Daemon::Daemon(config::RunTimeConfig rt, Services s, Options o)
    : runtimeConfig_(std::move(rt)),
      s_(std::move(s)),
      opt_(std::move(o)),
      clock_(opt_.Clock ? opt_.Clock : &concurrent::RealClock()),
      userConfigUpdate_(concurrent::Chan<ConfigUpdateRequest>::Make(0)),
      startupInfo_(concurrent::Chan<StartupInfoRequest>::Make(0)),
      stop_(concurrent::Chan<SimpleRequest>::Make(0)),
      addBackupPath_(concurrent::Chan<AddBackupRequest>::Make(0)),
      removeBackupPath_(concurrent::Chan<RemoveBackupPathRequest>::Make(0)),
      addScans_(concurrent::Chan<ScanRequest>::Make(0)),
      repairBackup_(concurrent::Chan<ScanRequest>::Make(0)),
      pause_(concurrent::Chan<PauseRequest>::Make(0)),
      pauseBackup_(concurrent::Chan<PauseBackupRequest>::Make(0)),
      status_(concurrent::Chan<StatusRequest>::Make(0)),
      userStatus_(concurrent::Chan<UserStatusRequest>::Make(0)),
      daemonStatus_(concurrent::Chan<DaemonStatusRequest>::Make(0)),
      syncStatus_(concurrent::Chan<SyncStatusRequest>::Make(0)),
      resetDevice_(concurrent::Chan<SimpleRequest>::Make(0)),
      restoreDevice_(concurrent::Chan<SimpleRequest>::Make(0)),
      updateTick_(concurrent::Chan<concurrent::Unit>::Make(0)),
      quit_(concurrent::Chan<concurrent::Unit>::Make(0)),
      watchQuit_(concurrent::Chan<concurrent::Unit>::Make(0)) {}

Daemon::~Daemon() {
  if (watchTask_.joinable()) watchQuit_.Close();
  // A loop task that has not marked itself started yet would otherwise be joined while it serves.
  if (loopTask_.joinable()) {
    while (!loopstarted_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (loopstarted_ && !stopped_) (void)Stop();
  if (appStateCancel_) appStateCancel_();
  if (appStateTask_.joinable()) appStateTask_.join();
}

void Daemon::breadcrumb(std::string_view message) { s_.Sentry->Breadcrumb("daemon", message, "info"); }

std::shared_ptr<const config::UserConfig> Daemon::settings() {
  std::lock_guard lock(settingsPtrMu_);
  return settings_;
}

void Daemon::setSettings(config::UserConfig next) {
  auto p = std::make_shared<const config::UserConfig>(std::move(next));
  std::lock_guard lock(settingsPtrMu_);
  settings_ = std::move(p);
}

config::UserConfig Daemon::GetUserConfig() {
  std::lock_guard lock(settingsMutex_);
  return *settings();
}

Error Daemon::SaveSettings() { return config::Save(*settings(), runtimeConfig_.AppdataPath, s_.PasswordKey); }

std::optional<Version> Daemon::NewVersion() {
  std::lock_guard lock(newversionMu_);
  return newversion_;
}

Error Daemon::Start() {
  (void)checkSettingsImports();
  log::Print("qorsad.startup");
  if (Error err = s_.Backup->Load()) log::Printf("qorsad.startup.backups.load => {}", err.Message());
  startApplicationStateLoop();
  log::Print("qorsad.startup => ok");
  loopTask_ = std::jthread([this] { loop(); });
  watchTask_ = std::jthread([this] { watchAppData(s_.FreeSpace, *s_.Hooks, *clock_, watchQuit_); });
  breadcrumb("start ok ");
  return {};
}

void Daemon::loop() {
  concurrent::Go([this] { onReady_.SetReady(); });
  breadcrumb("loopstarting");
  lastUpdateCheck_ = clock_->Now() - 1h;
  if (loggedin_) {
    if (Error err = s_.Transfers->Start(settings()->user().paused())) {
      log::Printf("Error loading existing batch transfers from appdata: {}", err.Message());
    }
  }
  // The update tick: one at once, then one per two hours, each offered until the loop takes it.
  concurrent::Timer updateTimer = clock_->NewTimer(opt_.UpdateTickPeriod);
  updateTickTask_ = std::jthread([this, updateTimer] {
    while (true) {
      bool quit = false;
      concurrent::Select().Send(updateTick_, concurrent::Unit{}).Recv(quit_, [&] { quit = true; }).Wait();
      if (quit) return;
      concurrent::Select().Recv(updateTimer.C()).Recv(quit_, [&] { quit = true; }).Wait();
      if (quit) return;
      updateTimer.Reset(opt_.UpdateTickPeriod);
    }
  });
  webhookTimer_ = clock_->NewTimer(config::WebhookPostIntervalDuration(*settings()));
  loopstarted_ = true;
  try {
    serve();
  } catch (const std::exception& e) {
    crashed(e.what());
  } catch (...) {
    crashed("unknown failure");
  }
  webhookTimer_.Stop();
  updateTimer.Stop();
}

void Daemon::serve() {
  concurrent::Ticker minute = clock_->NewTicker(kMinuteTick);
  while (true) {
    std::optional<ConfigUpdateRequest> update;
    std::optional<StartupInfoRequest> info;
    std::optional<SimpleRequest> stop;
    std::optional<AddBackupRequest> add;
    std::optional<RemoveBackupPathRequest> remove;
    std::optional<ScanRequest> scan, repair;
    std::optional<PauseRequest> pause;
    std::optional<PauseBackupRequest> pauseBackup;
    std::optional<StatusRequest> status;
    std::optional<UserStatusRequest> userStatus;
    std::optional<DaemonStatusRequest> daemonStatus;
    std::optional<SyncStatusRequest> syncStatus;
    std::optional<SimpleRequest> resetDevice, restoreDevice;
    bool updateTick = false, minuteTick = false, webhook = false;
    concurrent::Select()
        .Recv(userConfigUpdate_, [&](ConfigUpdateRequest r) { update = std::move(r); })
        .Recv(startupInfo_, [&](StartupInfoRequest r) { info = std::move(r); })
        .Recv(stop_, [&](SimpleRequest r) { stop = std::move(r); })
        .Recv(addBackupPath_, [&](AddBackupRequest r) { add = std::move(r); })
        .Recv(removeBackupPath_, [&](RemoveBackupPathRequest r) { remove = std::move(r); })
        .Recv(addScans_, [&](ScanRequest r) { scan = std::move(r); })
        .Recv(repairBackup_, [&](ScanRequest r) { repair = std::move(r); })
        .Recv(pause_, [&](PauseRequest r) { pause = std::move(r); })
        .Recv(pauseBackup_, [&](PauseBackupRequest r) { pauseBackup = std::move(r); })
        .Recv(status_, [&](StatusRequest r) { status = std::move(r); })
        .Recv(userStatus_, [&](UserStatusRequest r) { userStatus = std::move(r); })
        .Recv(daemonStatus_, [&](DaemonStatusRequest r) { daemonStatus = std::move(r); })
        .Recv(syncStatus_, [&](SyncStatusRequest r) { syncStatus = std::move(r); })
        .Recv(resetDevice_, [&](SimpleRequest r) { resetDevice = std::move(r); })
        .Recv(restoreDevice_, [&](SimpleRequest r) { restoreDevice = std::move(r); })
        .Recv(updateTick_, [&] { updateTick = true; })
        .Recv(minute.C(), [&] { minuteTick = true; })
        .Recv(webhookTimer_.C(), [&] { webhook = true; })
        .Wait();
    if (opt_.BeforeHandle) opt_.BeforeHandle();
    if (update) {
      Error err;
      {
        std::lock_guard lock(settingsMutex_);
        err = commitSettings(std::move(update->cfg));
      }
      if (!err) webhookTimer_.Reset(config::WebhookPostIntervalDuration(*settings()));
      update->ret.Send(err);
    } else if (add) {
      Error err = loopGuard();
      add->ret.Send(err ? err : s_.Backup->AddBackup(add->req));
    } else if (remove) {
      Error err = loopGuard();
      remove->ret.Send(err ? err : s_.Backup->RemoveBackup(remove->path));
    } else if (scan) {
      scan->ret.Send(s_.Backup->Scan(scan->pathsToScan));
    } else if (repair) {
      repair->ret.Send(handleRepairRequest(repair->pathsToScan));
    } else if (pause) {
      pause->ret.Send(handlePauseRequest(pause->duration, pause->on));
    } else if (pauseBackup) {
      pauseBackup->ret.Send(handlePauseBackupRequest(pauseBackup->path, pauseBackup->on));
    } else if (status) {
      status->ret.Send(handleStatusRequest(status->verbose));
    } else if (userStatus) {
      userStatus->ret.Send(handleUserStatusRequest(userStatus->forceRefresh));
    } else if (daemonStatus) {
      daemonStatus->ret.Send(handleDaemonStatusRequest());
    } else if (syncStatus) {
      syncStatus->ret.Send(s_.Sync->Status());
    } else if (resetDevice || restoreDevice) {
      Error err;
      if (!loggedin_) err = ErrNotLoggedIn();
      else if (currentAccount().IsLocked()) err = ErrAccountLocked();
      else if (resetDevice) {
        err = handleResetLocalDevice();
        if (!err) SetDeviceDeleted({});
      } else {
        err = handleRestoreLocalDevice();
      }
      (resetDevice ? resetDevice : restoreDevice)->ret.Send(err);
    } else if (info) {
      info->ret.Send(handleGetStartupInfoRequest());
    } else if (stop) {
      Error err = handleStopRequest();
      minute.Stop();
      quit_.Close();
      stop->ret.Send(err);
      return;
    } else if (updateTick) {
      handleUpdateTick();
    } else if (minuteTick) {
      handleMinuteTick();
    } else if (webhook) {
      handleWebhookTimer();
      webhookTimer_.Reset(config::WebhookPostIntervalDuration(*settings()));
    }
  }
}

void Daemon::handleUpdateTick() {
  if (runtimeConfig_.IsDesktopApp || clock_->Now() - lastUpdateCheck_ < kUpdateSkip) return;
  auto check = CheckForUpdate(runtimeConfig_.Version, opt_.Update);
  if (!check) {
    log::Printf("Error checking for new versions {}", check.error().Message());
    return;
  }
  if (check->Newer) log::Printf("New update available! {}", check->Remote.String());
  {
    std::lock_guard lock(newversionMu_);
    newversion_ = check->Remote;
  }
  lastUpdateCheck_ = clock_->Now();
}

void Daemon::handleMinuteTick() {
  auto cfg = settings();
  if (cfg->user().paused() && cfg->user().resumeatunix() != 0) {
    auto resumeAt = concurrent::Time(std::chrono::seconds(cfg->user().resumeatunix()));
    auto now = clock_->Now();
    if (now > resumeAt) {
      doResume();
    } else {
      auto left = resumeAt - now;
      double m = std::chrono::duration<double>(left).count() / 60.0;
      if (static_cast<int64_t>(m) % 60 == 0 || m < 10) {
        log::Printf("paused: resuming in ~{}", datetime::DurationString(left));
      }
    }
  }
  (void)s_.LocalFiles->ForceFlush();
}

void Daemon::handleWebhookTimer() { s_.PostStatus(); }

Error Daemon::handleStopRequest() {
  log::Print("---------------");
  log::Print("Daemon stopping");
  onReady_.Wait();
  if (Error err = s_.Sync->Stop()) {
    log::Printf("error stopping sync: {}", err.Message());
  } else if (settings()->sync().enabled()) {
    log::Print("sync stopped");
  }
  s_.Hooks->Post(fmt::format("qorsad is stopping on {}", runtimeConfig_.Hostname));
  if (Error err = s_.Backup->Stop()) log::Printf("Error stopping scheduler {}", err.Message());
  else log::Print("backup stopped");
  if (Error err = s_.Database->Close()) log::Printf("Error stopping database {}", err.Message());
  else log::Print("Database stopped");
  if (Error err = s_.CloseCache()) log::Printf("Error stopping cache {}", err.Message());
  else log::Print("Cache stopped");
  log::Print("Stopping batch transfers");
  if (Error err = s_.Transfers->Shutdown()) log::Printf("Error stopping batch transfer manager {}", err.Message());
  else log::Print("Batch transfer manager stopped");
  if (Error err = s_.LocalFiles->Close()) log::Printf("Error stopping local files database {}", err.Message());
  else log::Print("Local files database stopped");
  dumpAppdataInfo(runtimeConfig_.AppdataPath);
  // Hooks post off the loop; give the stop message its time limit, no more.
  s_.Hooks->Flush(std::chrono::duration_cast<std::chrono::milliseconds>(opt_.HookFlush));
  log::Print("Daemon stopped");
  stopped_ = true;
  return {};
}

Error Daemon::Stop() {
  breadcrumb("stopping");
  if (!loopstarted_) {
    s_.Auth->EmergencyStop();
    return {};
  }
  onReady_.SetReady();
  if (stopped_) {
    log::Print("Already stopped");
    return {};
  }
  SimpleRequest req{concurrent::Chan<Error>::Make(0)};
  bool ended = false;
  concurrent::Select().Send(stop_, req).Recv(quit_, [&] { ended = true; }).Wait();
  if (ended) {
    log::Print("Already stopped");
    return {};
  }
  breadcrumb("stopped");
  Error err = req.ret.Recv().value_or(Error());
  if (loopTask_.joinable() && loopTask_.get_id() != std::this_thread::get_id()) loopTask_.join();
  if (updateTickTask_.joinable()) updateTickTask_.join();
  return err;
}

void Daemon::crashed(const std::string& failure) {
  std::string stack = StackTrace();
  log::Printf("Detected panic: {}\n{}", failure, stack);
  s_.Sentry->Capture(failure, stack);
  s_.Sentry->Flush(opt_.CrashFlush);
  std::this_thread::sleep_for(opt_.CrashPause);
  (void)handleStopRequest();
  std::fflush(nullptr);
  // Other tasks still run: end here, without static destructors.
  _exit(opt_.CrashExitCode);
}

Error Daemon::loopGuard() {
  if (!loggedin_) return ErrNotLoggedIn();
  if (currentAccount().IsLocked()) return ErrAccountLocked();
  if (settings()->user().paused()) return errors::New("Cannot do that while qorsad is paused");
  return deviceDeletedError();
}

Error Daemon::deviceDeletedError() {
  std::lock_guard lock(deviceDeletedMu_);
  return deviceDeleted_;
}

void Daemon::SetDeviceDeleted(Error err) {
  bool deleted = static_cast<bool>(err);
  {
    std::lock_guard lock(deviceDeletedMu_);
    deviceDeleted_ = std::move(err);
  }
  if (deleted) onDeviceDeleted_.Ready();
}


}  // namespace qorsa::daemon

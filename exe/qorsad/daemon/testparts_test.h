// The parts of a daemon that a test does not make itself: the services it leaves out answer that
// they are not available, and the modules are built on them as the service run builds them.
#pragma once

#include <optional>

#include "exe/qorsad/daemon/areas.h"
#include "exe/qorsad/daemon/daemon.h"
#include "exe/qorsad/daemon/debugcalls/debugcalls.h"
#include "exe/qorsad/daemon/localcalls/localcalls.h"
#include "exe/qorsad/daemon/modules.h"
#include "exe/qorsad/daemon/photoscalls.h"
#include "exe/qorsad/daemon/settingsimport.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/log.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/transport.h"

namespace qorsa::daemon::testparts {

class NoCrashReporter final : public crash::CrashReporter {
 public:
  void Breadcrumb(std::string_view, std::string_view, std::string_view) override {}
  void Capture(std::string_view, std::string_view) override {}
  bool Flush(std::chrono::milliseconds) override { return true; }
};

// No push events and no connection state to tell of a login's end.
class NoConnections final : public session::LoginConnections {
 public:
  void StartPushEvents() override {}
  void StopPushEvents() override {}
  void LoggedOut() override {}
};

// No backup manager to count a tree.
class NoTreeCounter final : public localcalls::TreeCounter {
 public:
  Error CountTree(const localpath::LPath&, const std::function<bool(const measure::Count&)>&) override {
    return errors::New("backup manager not available");
  }
};

// The file manager extension traces to nowhere.
class DevnullTracing final : public filebrowser::TraceChoice {
 public:
  std::shared_ptr<trace::Tracer> Current() override { return trace::NewDevnullTracer(); }
};

// Fills every service that the test left out, and the modules of m that stand on the services
// alone (the gate, the areas, the ready events); the settings are loaded from the data directory
// (the defaults when none are usable). The runtime of s must be set.
inline void FillRest(Services& s, Modules& m, const config::RunTimeConfig& startup) {
  const localpath::LPath& dataDir = startup.AppdataPath;
  const bool desktop = startup.IsDesktopApp;
  if (!s.Settings) {
    auto [loaded, err] = config::LoadUserConfig(*s.rt.env, *s.rt.clock, dataDir, s.PasswordKey);
    if (err) log::Printf("qorsad.init.loaduserconfig => {}", err.Message());
    s.Settings = std::make_shared<config::SettingsFeed>(std::move(loaded));
  }
  const std::shared_ptr<const config::UserConfig> cfg = s.Settings->Get();
  if (!s.DownloadThrottler) s.DownloadThrottler = throttler::NewCounter(cfg->user().maxdownloads());
  if (!s.UploadThrottler) s.UploadThrottler = throttler::NewCounter(cfg->user().maxuploads());
  if (!s.ChecksumThrottler) s.ChecksumThrottler = throttler::NewCounter(cfg->user().maxchecksumthreads());
  if (!s.Auth) s.Auth = auth::NewUnavailable();
  if (!s.Backup) s.Backup = backupapp::NewUnavailable();
  if (!s.Sync) s.Sync = syncapp::NewUnavailable();
  if (!s.Transfers) s.Transfers = transfer::NewUnavailable();
  if (!s.Uploader) s.Uploader = std::make_shared<qftp::UnavailableUploader>();
  if (!s.Downloader) s.Downloader = std::make_shared<qftp::UnavailableDownloader>();
  if (!s.LocalFiles) s.LocalFiles = std::make_shared<localfiles::Unavailable>();
  if (!s.Database) s.Database = std::make_shared<database::Unavailable>();
  // Without a cache there is nothing to close, and the stop must not say it closed one.
  if (!s.Cache.Close) s.Cache.Close = [] { return errors::New("cache not available"); };
  if (!s.Cache.Reopen) s.Cache.Reopen = [] { return errors::New("cache not available"); };
  if (!s.Proxies) s.Proxies = std::make_shared<httputil::ProcessProxyChoice>();
  if (!s.Hooks) {
    hook::ClientOptions ho;
    ho.Proxies = s.Proxies;
    s.Hooks = std::make_shared<hook::Manager>(ho);
  }
  if (!s.AccountManager) s.AccountManager = std::make_shared<account::Unavailable>();
  if (!s.Device) s.Device = std::make_shared<device::Unavailable>();
  if (!s.Work) s.Work = std::make_shared<workingtree::Unavailable>();
  if (!s.Connection) s.Connection = std::make_shared<connectionstate::Offline>();
  if (!s.Cloud) s.Cloud = std::make_shared<qftp::UnavailableDevices>();
  if (!m.Photos) {
    m.Photos = NewPhotosCalls([]() -> Result<qftp::PhotosService*> {
      return errors::Fail(errors::New("photo library not available"));
    });
  }
  if (!s.Sentry) s.Sentry = std::make_shared<NoCrashReporter>();
  if (!s.Shares) {
    auto none = [] { return errors::New("cloud client not available"); };
    s.Shares = std::make_shared<sharing::ShareCache>(sharing::ShareCacheDeps{
        [none]() -> Result<std::vector<remotepath::RPath>> { return errors::Fail(none()); },
        [none](const remotepath::RPath&, bool, const std::string&) -> Result<std::string> { return errors::Fail(none()); },
        [none](const remotepath::RPath&) { return none(); }});
  }
  if (!m.LocalTree) {
    m.LocalTree = std::make_shared<localcalls::LocalCalls>(std::make_shared<NoTreeCounter>(), *s.rt.env);
  }
  if (!s.RemotePathEvents) s.RemotePathEvents = std::make_shared<eventsubscriber::EventManager>();
  // Account and login.
  session::Ports& p = s.Session;
  if (!p.Devices) p.Devices = std::make_shared<session::UnavailableDeviceCalls>();
  if (!p.Cache) p.Cache = std::make_shared<session::UnavailableAccountCache>();
  if (!p.Connections) p.Connections = std::make_shared<NoConnections>();
  if (!p.Log) p.Log = std::make_shared<session::NoLogFile>();
  if (!p.PushIntercomAccountUpdate) p.PushIntercomAccountUpdate = [] {};
  if (!s.Identity) s.Identity = std::make_shared<qftp::Identity>(startup.Version, desktop);
  if (!s.StopTransferLoops) s.StopTransferLoops = [] {};
  if (!s.UserNotifications) s.UserNotifications = std::make_shared<Notifications>(desktop);
  if (!s.Translator) s.Translator = remote::NewPathTranslator(s.Listings.Files, s.Listings.Cache);
  if (!m.Thumbnails) m.Thumbnails = NewThumbnails(*s.Translator, nullptr);
  if (!m.FileBrowser) {
    m.FileBrowser = NewFileBrowser(*s.rt.env, *s.Sync, s.Settings, std::make_shared<filebrowser::NoBackups>(),
                                   std::make_shared<DevnullTracing>());
  }
  if (!m.Events) m.Events = std::make_shared<ReadyEvents>();
  if (!s.Inbox.StateWatchers) s.Inbox.StateWatchers = std::make_shared<AppStateWatchers>();
  if (!s.Inbox.SettingsEdits) {
    s.Inbox.SettingsEdits = std::make_shared<loop::Mailbox<std::function<bool(config::UserConfig*)>>>();
  }
  if (!s.Inbox.BackupRoots) s.Inbox.BackupRoots = std::make_shared<loop::Mailbox<BackupRoot>>();
  if (!s.Inbox.DeviceChecks) s.Inbox.DeviceChecks = std::make_shared<loop::Mailbox<concurrent::Unit>>();
  if (!m.Debug) {
    debugcalls::Deps dd;
    dd.NewRemotePath = [t = s.Translator](std::string_view text) { return t->NewRemotePath(text); };
    dd.Delete = [](const concurrent::Context&, const remotepath::RPath&) { return errors::ErrNotImplemented(); };
    dd.Move = dd.Copy = [](const remotepath::RPath&, const remotepath::RPath&, const std::string&) {
      return errors::ErrNotImplemented();
    };
    dd.Why = []() -> Result<std::vector<std::string>> { return errors::Fail(errors::ErrNotImplemented()); };
    dd.TriggerMissingFsEvents = [w = s.Watcher] {
      if (w) w->TriggerMissingEvents();
      else log::Print("DEBUG TriggerMissingFsEvent: no file-system watcher to ask");
    };
    dd.TriggerMissingPushEvents = [] { log::Print("DEBUG TriggerMissingQNoteEvent: no push-event handling to hand it to"); };
    dd.NetworkDebug.Clock = s.rt.clock;
    // Every operation is given above, so the calls are made.
    if (auto calls = debugcalls::New(std::move(dd))) m.Debug = std::move(*calls);
  }
  if (!m.Gate) {
    m.Gate = std::make_shared<Gate>(
        GateDeps{startup.Hostname, s.Auth.get(), s.AccountManager.get(), s.rt.clock, p.PushIntercomAccountUpdate});
  }
  if (!p.LoggedIn) p.LoggedIn = std::make_shared<loop::Feed<bool>>(s.Auth->LoggedIn());
  if (!p.Account) {
    p.Account = std::make_shared<loop::Feed<account::Account>>(s.AccountManager->Get().value_or(account::Account{}));
  }
  if (!m.CloudAreas) {
    m.CloudAreas = NewCloudAreas(s.rt, m.Gate, p.LoggedIn, p.Account, s.Settings, s.Translator, s.Listings, s.Backup,
                                 *s.Shares, s.Database, s.Transfers, s.Observer.get(), *s.Uploader, desktop, {});
  }
  if (!m.Screenshots) m.Screenshots = NewScreenshots(m.CloudAreas, s.Shares, s.Settings, {});
  if (!m.ImportOutcome) m.ImportOutcome = std::make_shared<ImportOutcome>();
  if (!s.FreeSpace) {
    s.FreeSpace = [env = s.rt.env, dir = dataDir] { return fsutil::GetFreeSpaceForPath(*env, dir).value_or(-1); };
  }
}


// The loop's modules without a proxy layer (a proxy choice is not applied, and the change says so)
// and without statistics to clear.
inline LoopModuleParts NoPlatform(std::optional<ProxyChoice> proxy = std::nullopt) {
  LoopModuleParts parts;
  parts.Proxy = proxy ? std::move(*proxy)
                      : ProxyChoice{[](const settings::ProxySettings*) { return errors::New("proxy not available"); },
                                    [](bool) {}};
  parts.ClearStats = [](std::string_view) {};
  return parts;
}

// The Daemon over what the test made and the rest filled in, its loop's modules built last.
inline Result<std::unique_ptr<Daemon>> NewDaemon(config::RunTimeConfig startup, Services s, Modules m, Options o,
                                                 LoopModuleParts parts = NoPlatform()) {
  FillRest(s, m, startup);
  BuildLoopModules(s, m, startup, std::move(parts), o);
  return daemon::NewDaemon(std::move(startup), std::move(s), std::move(m), std::move(o));
}

}  // namespace qorsa::daemon::testparts

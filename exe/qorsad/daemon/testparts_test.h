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
#include "exe/qorsad/daemon/portfakes_test.h"
#include "exe/qorsad/daemon/settingsimport.h"
#include "exe/qorsad/daemon/sharing/testing.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/log.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/transport.h"

namespace qorsa::daemon::testparts {

// No remote sync area: its listing is not implemented.
class NoRemoteTop final : public synccalls::RemoteTop {
 public:
  std::pair<int64_t, Error> SelectiveMetadata(bool, const synccalls::RemoteEntry&) override {
    return {0, errors::ErrNotImplemented()};
  }
};

// No cloud photo service to browse.
class NoPhotoLibrary final : public localapi::PhotosApi {
 public:
  Result<photos::ListYearSegmentsResponse> GetYears(const concurrent::Context&,
                                                   const photos::ListYearSegmentsRequest&) override {
    return errors::Fail(Err());
  }
  Result<photos::ListMonthSegmentsResponse> GetMonthsForYear(const concurrent::Context&,
                                                            const photos::ListMonthSegmentsRequest&) override {
    return errors::Fail(Err());
  }
  Result<photos::ListCollectionsResponse> ListCollections(const concurrent::Context&,
                                                         const photos::ListCollectionsRequest&) override {
    return errors::Fail(Err());
  }
  Result<photos::ListCollectionPhotosResponse> ListCollectionPhotos(
      const concurrent::Context&, const photos::ListCollectionPhotosRequest&) override {
    return errors::Fail(Err());
  }
  Result<photos::GetThumbResponse> GetThumb(const concurrent::Context&, const photos::GetThumbRequest&) override {
    return errors::Fail(Err());
  }
  Result<photos::GetPhotoResponse> GetPhoto(const concurrent::Context&, const photos::GetPhotoRequest&) override {
    return errors::Fail(Err());
  }

 private:
  static Error Err() { return errors::New("photo library not available"); }
};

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

// No activity report is sent.
class NoActivityReport final : public session::ActivityReport {
 public:
  void Push() override {}
};

// The cloud's shares and trash of a daemon without a cloud client.
inline std::shared_ptr<sharing::ShareService> NoCloudShares() {
  return std::make_shared<sharing::testing::FakeShareService>(errors::New("cloud client not available"));
}

class NoCloudTrash final : public trashcalls::RemoteTrash {
 public:
  Result<std::vector<qftp::PathItem>> TrashTop() override { return errors::Fail(Err()); }
  Error PermanentlyDelete(const remotepath::RPath&) override { return Err(); }
  Error Restore(const remotepath::RPath&) override { return Err(); }
  Result<std::vector<net::qorsa::openapi::file::v2::PathItem>> RecentFiles() override { return errors::Fail(Err()); }

 private:
  static Error Err() { return errors::New("cloud client not available"); }
};

// The support operations of a daemon without a cloud client or push events: the path operations
// and the network diagnostics are not implemented, the file-system trigger reaches the watcher
// when there is one.
class NoCloudPaths final : public debugcalls::RemotePaths {
 public:
  Error Delete(const concurrent::Context&, const remotepath::RPath&) override { return errors::ErrNotImplemented(); }
  Error Move(const remotepath::RPath&, const remotepath::RPath&, const std::string&) override {
    return errors::ErrNotImplemented();
  }
  Error Copy(const remotepath::RPath&, const remotepath::RPath&, const std::string&) override {
    return errors::ErrNotImplemented();
  }
};

class TestLocalSide final : public debugcalls::LocalSide {
 public:
  explicit TestLocalSide(std::shared_ptr<fswatch::FSWatch> watcher) : watcher_(std::move(watcher)) {}
  Result<std::vector<std::string>> Why() override { return errors::Fail(errors::ErrNotImplemented()); }
  void TriggerMissingFsEvents() override {
    if (watcher_) watcher_->TriggerMissingEvents();
    else log::Print("DEBUG TriggerMissingFsEvent: no file-system watcher to ask");
  }
  void TriggerMissingPushEvents() override {
    log::Print("DEBUG TriggerMissingQNoteEvent: no push-event handling to hand it to");
  }

 private:
  std::shared_ptr<fswatch::FSWatch> watcher_;
};

class NoDiagnostics final : public debugcalls::Diagnostics {
 public:
  Result<network_debugger::DebugInfo> Info() override { return errors::Fail(errors::ErrNotImplemented()); }
  Result<std::string> AllocateDebug(const concurrent::Context&, const remotepath::RPath&, const std::string&,
                                    int64_t) override {
    return errors::Fail(errors::ErrNotImplemented());
  }
};

// No transfer tasks run beside the test's transfer manager.
class NoTransferLoops final : public transfer::TransferLoops {
 public:
  void StopLoops() override {}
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
  if (!s.Cache) s.Cache = std::make_shared<NoCacheFile>();
  if (!s.Proxies) s.Proxies = std::make_shared<httputil::ProcessProxyChoice>();
  if (!s.Hooks) s.Hooks = std::make_shared<hook::Manager>(s.Proxies, hook::ClientOptions{});
  if (!s.AccountManager) s.AccountManager = std::make_shared<account::Unavailable>();
  if (!s.Device) s.Device = std::make_shared<device::Unavailable>();
  if (!s.Work) s.Work = std::make_shared<workingtree::Unavailable>();
  if (!s.Connection) s.Connection = std::make_shared<connectionstate::Offline>();
  if (!s.Cloud) s.Cloud = std::make_shared<qftp::UnavailableDevices>();
  if (!m.Photos) m.Photos = std::make_unique<NoPhotoLibrary>();
  if (!s.Sentry) s.Sentry = std::make_shared<NoCrashReporter>();
  if (!s.SyncRemoteTop) s.SyncRemoteTop = std::make_shared<NoRemoteTop>();
  if (!s.Shares) s.Shares = std::make_shared<sharing::ShareCache>(NoCloudShares());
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
  if (!p.Activity) p.Activity = std::make_shared<NoActivityReport>();
  if (!s.Identity) s.Identity = std::make_shared<qftp::Identity>(startup.Version, desktop);
  if (!s.TransferLoops) s.TransferLoops = std::make_shared<NoTransferLoops>();
  if (!s.UserNotifications) s.UserNotifications = std::make_shared<Notifications>(desktop);
  if (!s.Listings.Files) s.Listings.Files = remote::NewUnavailableFiles();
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
    // Every part is given, so the calls are made.
    if (auto calls = debugcalls::New(*s.Translator, std::make_shared<NoCloudPaths>(),
                                     std::make_shared<TestLocalSide>(s.Watcher), std::make_shared<NoDiagnostics>(),
                                     network_debugger::RunOptions{.Clock = s.rt.clock})) {
      m.Debug = std::move(*calls);
    }
  }
  if (!m.Gate) {
    m.Gate = std::make_shared<Gate>(
        GateDeps{startup.Hostname, *s.Auth, *s.AccountManager, *s.rt.clock, *p.Activity});
  }
  if (!p.LoggedIn) p.LoggedIn = std::make_shared<loop::Feed<bool>>(s.Auth->LoggedIn());
  if (!p.Account) {
    p.Account = std::make_shared<loop::Feed<account::Account>>(s.AccountManager->Get().value_or(account::Account{}));
  }
  if (!m.CloudAreas) {
    static testing::NoPipe noPipe;
    m.CloudAreas = NewCloudAreas(s.rt, m.Gate, p.LoggedIn, p.Account, s.Settings, s.Translator, s.Listings, s.Backup,
                                 *s.Shares, NoCloudShares(), std::make_shared<NoCloudTrash>(), s.Database, s.Transfers,
                                 s.Observer.get(), *s.Uploader, desktop, noPipe);
  }
  if (!m.Screenshots) {
    m.Screenshots = NewScreenshots(std::make_shared<NoScreenPlatform>(), NewScreenshotCloud(m.CloudAreas, s.Shares),
                                   s.Settings);
  }
  if (!m.ImportOutcome) m.ImportOutcome = std::make_shared<ImportOutcome>();
}


// The loop's modules without a proxy layer (a proxy choice is not applied, and the change says so),
// with statistics that nothing counts into, without a diagnostics collector, without a cloud
// client to ask for feature switches and without a feedback collector (feedback is not
// implemented).
inline LoopModuleParts NoPlatform(std::shared_ptr<ProxyOwner> proxy = nullptr) {
  static concurrent::FakeClock clock;
  static iostats::IOStats stats(clock);
  LoopModuleParts parts{.Proxy = proxy ? std::move(proxy)
                                       : std::make_shared<testing::FakeProxy>(errors::New("proxy not available"),
                                                                              errors::New("cloud client not available")),
                        .Stats = stats,
                        .Support = {}};
  parts.Support.Diagnostics = std::make_shared<testing::NoDiagnostics>();
  parts.Support.CheckFeature = [](const std::string&) -> Result<bool> {
    return errors::Fail(errors::New("cloud client not available"));
  };
  parts.Support.SendFeedback = [](const concurrent::Context&, const Message&, const std::optional<std::string>&) {
    return errors::ErrNotImplemented();
  };
  return parts;
}

// The Daemon over what the test made and the rest filled in, its loop's modules built last.
inline Result<std::unique_ptr<Daemon>> NewDaemon(config::RunTimeConfig startup, Services s, Modules m, Options o,
                                                 LoopModuleParts parts = NoPlatform()) {
  FillRest(s, m, startup);
  if (Error err = BuildLoopModules(s, m, startup, std::move(parts), o)) return errors::Fail(err);
  return daemon::NewDaemon(std::move(startup), std::move(s), std::move(m), std::move(o));
}

}  // namespace qorsa::daemon::testparts

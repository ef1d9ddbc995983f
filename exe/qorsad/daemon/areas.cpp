#include "exe/qorsad/daemon/areas.h"

#include "exe/qorsad/daemon/settingsimport.h"
#include "exe/qorsad/daemon/thumbnailcalls.h"
#include "pkg/system/ostype/ostype.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/log.h"

namespace qorsa::daemon {

namespace {

// The extension's reading of the settings feed.
class FileBrowserSettings final : public filebrowser::UserSettings {
 public:
  explicit FileBrowserSettings(std::shared_ptr<config::SettingsFeed> feed) : feed_(std::move(feed)) {}
  std::optional<filebrowser::UserSwitches> Switches() override {
    auto cfg = feed_->Get();
    return std::optional(filebrowser::UserSwitches{cfg->user().disableexploreroverlayicons(),
                                                   cfg->user().disableexplorercontextmenu(), cfg->user().language()});
  }
  bool Paused() override { return feed_->Get()->user().paused(); }

 private:
  std::shared_ptr<config::SettingsFeed> feed_;
};

struct KeptFileBrowser {
  std::optional<FileBrowserSettings> settings;
  std::shared_ptr<filebrowser::TraceChoice> trace;
  std::optional<filebrowser::FileBrowser> browser;
};

}  // namespace

std::shared_ptr<filebrowser::FileBrowser> NewFileBrowser(fsenv::Env& env, syncapp::Sync& sync,
                                                         std::shared_ptr<config::SettingsFeed> settings,
                                                         std::shared_ptr<filebrowser::BackupSide> backups,
                                                         std::shared_ptr<filebrowser::TraceChoice> trace) {
  auto kept = std::make_shared<KeptFileBrowser>();
  kept->settings.emplace(std::move(settings));
  kept->trace = std::move(trace);
  kept->browser.emplace(filebrowser::Deps{
      .Env = env,
      .Sync = sync,
      .Backup = std::move(backups),
      .Settings = *kept->settings,
      .Trace = *kept->trace,
  });
  return std::shared_ptr<filebrowser::FileBrowser>(kept, &*kept->browser);
}

std::shared_ptr<localapi::ThumbnailApi> NewThumbnails(remote::PathTranslator& translator,
                                                      std::shared_ptr<iconcache::Cache> cache) {
  return std::make_shared<ThumbnailCalls>(&translator, std::move(cache));
}

std::shared_ptr<CloudAreas> NewCloudAreas(const runtime::Runtime& rt, std::shared_ptr<Gate> gate,
                                          std::shared_ptr<loop::Feed<bool>> loggedIn,
                                          std::shared_ptr<loop::Feed<account::Account>> account,
                                          std::shared_ptr<config::SettingsFeed> settings,
                                          std::shared_ptr<remote::PathTranslator> translator,
                                          const RemoteListings& listings, std::shared_ptr<backupapp::Backup> backup,
                                          sharing::ShareCache& shares, std::shared_ptr<database::Database> db,
                                          std::shared_ptr<transfer::TransferBatchManager> transfers,
                                          observe::Observer* observer, qftp::Uploader& uploader, bool desktop,
                                          CloudParts parts) {
  auto none = [] { return errors::New("cloud client not available"); };
  if (!parts.ShareInfo) {
    parts.ShareInfo = [none](const remotepath::RPath&) -> Result<qftp::ShareInfo> { return errors::Fail(none()); };
  }
  if (!parts.RestoreFromTrash) parts.RestoreFromTrash = [none](const remotepath::RPath&) { return none(); };
  if (!parts.PermanentlyDelete) parts.PermanentlyDelete = [none](const remotepath::RPath&) { return none(); };
  if (!parts.RecentFiles) {
    parts.RecentFiles = [none]() -> Result<std::vector<net::qorsa::openapi::file::v2::PathItem>> {
      return errors::Fail(none());
    };
  }
  if (!parts.PipeFile) {
    parts.PipeFile = [](const concurrent::Context&, const remotepath::RPath&, io::Writer&) {
      return errors::New("download loop not available");
    };
  }
  auto isLoggedIn = [in = std::move(loggedIn)] { return *in->Get(); };
  auto guard = [gate] { return gate->Check(); };
  auto newRemotePath = [t = translator](std::string_view text) { return t->NewRemotePath(text); };
  auto newPublicPath = [t = translator](const remotepath::RPath& p) { return t->NewPublicPath(p); };
  auto a = std::make_shared<CloudAreas>();

  remote::ListerOptions lo;
  lo.Files = listings.Files;
  lo.Cache = listings.Cache;
  lo.LoggedIn = isLoggedIn;
  lo.AuthError = [published = gate->AuthError()] { return *published->Get(); };
  lo.Clock = rt.clock;
  lo.KnownBackupFolder = [backup](const remotepath::RPath& p) { return backup->KnowsRemoteFolder(p); };
  lo.Translator = translator;
  a->remote = std::make_unique<RemoteCalls>(std::move(lo), desktop, *rt.env);
  remote::Lister* lister = &a->remote->lister();
  a->completion = std::make_unique<CompletionCalls>(lister, backup.get());

  sharing::ShareCallsDeps shd;
  shd.Cache = &shares;
  shd.Guard = guard;
  shd.NewRemotePath = newRemotePath;
  shd.NewPublicPath = newPublicPath;
  shd.List = [lister](const std::string& text, bool force) { return lister->List(text, force, false); };
  shd.ShareInfo = std::move(parts.ShareInfo);
  a->sharing = std::make_unique<sharing::ShareCalls>(std::move(shd));

  trashcalls::TrashDeps trd;
  trd.LoggedIn = isLoggedIn;
  trd.Guard = guard;
  trd.NewRemotePath = newRemotePath;
  trd.NewPublicPath = newPublicPath;
  trd.TrashTop = [lister]() -> Result<std::vector<qftp::PathItem>> {
    auto top = lister->files().FolderListing(remotepath::RPath(remotepath::Trash, ""), false);
    if (!top) return errors::Fail(top.error());
    return std::move(top->Children);
  };
  trd.PermanentlyDelete = std::move(parts.PermanentlyDelete);
  trd.Restore = std::move(parts.RestoreFromTrash);
  trd.DumpDatabase = [db = std::move(db)](const std::function<Error(std::string_view)>& fn) { return db->Dump(fn); };
  trd.Recent = std::move(parts.RecentFiles);
  a->trash = std::make_unique<trashcalls::TrashCalls>(std::move(trd));

  TransferDeps td;
  td.rt = rt;
  td.Transfers = std::move(transfers);
  td.Translator = translator.get();
  td.Observer = observer;
  td.Guard = [gate](bool used) { return gate->Check(used); };
  td.ReadLock = [account] { return account->Get()->ReadLock; };
  td.WriteLock = [account] { return account->Get()->WriteLock; };
  td.Paused = [feed = std::move(settings)] { return feed->Get()->user().paused(); };
  td.PipeFile = std::move(parts.PipeFile);
  td.Uploader = &uploader;
  a->transfers = std::make_unique<TransferCalls>(std::move(td));
  return a;
}

std::shared_ptr<Screenshots> NewScreenshots(std::shared_ptr<CloudAreas> areas,
                                            std::shared_ptr<sharing::ShareCache> shares,
                                            std::shared_ptr<config::SettingsFeed> settings, ScreenshotParts parts) {
  ScreenshotDeps d;
  d.Capture = parts.Capture ? std::move(parts.Capture) : std::make_shared<screencapture::ScreenShowCapture>();
  d.UploadScreenshot = parts.Upload ? std::move(parts.Upload)
                                    : [areas](const localpath::LPath& l, const remotepath::RPath& r) {
                                        return areas->transfers->UploadScreenshot(l, r);
                                      };
  d.UploadFileToArchive = [areas](const localpath::LPath& l, const remotepath::RPath& r) {
    return UploadScreenshotQueued(*areas->transfers, l, r);
  };
  d.SharePath = [shares = std::move(shares)](const remotepath::RPath& p, bool folder, const std::string& password) {
    return shares->SharePath(p, folder, password);
  };
  d.CopyToClipboard = parts.CopyToClipboard ? std::move(parts.CopyToClipboard)
                                            : [](const std::string&) { return errors::ErrNotImplemented(); };
  d.Share = [feed = std::move(settings)] { return feed->Get()->user().sharecapturedscreenshots(); };
  return std::make_shared<Screenshots>(std::move(d));
}

std::shared_ptr<SettingsStore> NewSettingsStore(const runtime::Runtime& rt,
                                                std::shared_ptr<config::SettingsFeed> settings,
                                                config::KeySource passwordKey, std::shared_ptr<Gate> gate,
                                                std::shared_ptr<Screenshots> shots, backupapp::Backup& backup,
                                                syncapp::Sync& sync, account::AccountManager& accounts,
                                                qftp::Uploader& uploader, qftp::Downloader& downloader,
                                                TransferThrottlers throttlers, crash::CrashReporter& sentry,
                                                const config::RunTimeConfig& startup, ProxyChoice proxy,
                                                std::chrono::milliseconds crashFlush) {
  const std::shared_ptr<const config::UserConfig> held = settings->Get();
  const config::UserConfig& cfg = *held;
  // A proxy word of the command line was applied at start and wins over the settings.
  if (startup.ProxyOverride.empty()) {
    if (cfg.user().usemanualproxy()) {
      if (Error perr = proxy.SetManual(&cfg.user().manualproxysettings())) {
        log::Printf("qorsad.init.manual-proxy.err: {}", perr.Message());
      }
    }
    proxy.SetUseSystem(!cfg.user().overrideautoproxy());
  }
  // The transfer settings as they stand; later changes come through the settings commit.
  uploader.SetLogTransfers(cfg.user().logtransfers());
  uploader.SetUploadRate(cfg.user().uploadrate());
  uploader.SetChecksumRate(cfg.user().checksumrate());
  downloader.SetLogTransfers(cfg.user().logtransfers());
  downloader.SetDownloadRate(cfg.user().downloadrate());
  // A first start leaves the settings it runs with on disk.
  if (!fsutil::PathExists(startup.AppdataPath.Join(config::kSettingsFile), *rt.env)) {
    if (Error save = config::Save(*rt.env, *rt.clock, cfg, startup.AppdataPath, passwordKey)) {
      log::Printf("qorsad.init.cfg.save => {}", save.Message());
    }
  }
  SettingsDeps sd;
  sd.Loop = &gate->Loop();
  sd.rt = rt;
  sd.Dir = startup.AppdataPath;
  sd.PasswordKey = std::move(passwordKey);
  sd.IsDesktopApp = startup.IsDesktopApp;
  sd.Backup = &backup;
  sd.Sync = &sync;
  sd.AccountManager = &accounts;
  sd.Uploader = &uploader;
  sd.Downloader = &downloader;
  sd.DownloadThrottler = &throttlers.Download;
  sd.UploadThrottler = &throttlers.Upload;
  sd.ChecksumThrottler = &throttlers.Checksum;
  sd.SetManualProxy = std::move(proxy.SetManual);
  sd.SetUseSystemProxy = std::move(proxy.SetUseSystem);
  sd.CaptureScreenshots = [shots = std::move(shots)](bool on) { shots->Follow(on); };
  sd.ApiUsed = [gate] { gate->Used(); };
  sd.Sentry = &sentry;
  sd.CrashFlush = crashFlush;
  sd.Feed = std::move(settings);
  return std::make_shared<SettingsStore>(std::move(sd));
}

std::shared_ptr<Pause> NewPause(concurrent::Clock& clock, hook::Manager& hooks,
                                transfer::TransferBatchManager& transfers, backupapp::Backup& backup,
                                syncapp::Sync& sync, std::shared_ptr<SettingsStore> store,
                                std::shared_ptr<loop::Feed<account::Account>> account, const std::string& hostname,
                                std::function<void(std::string_view tag)> clearStats) {
  PauseDeps pd;
  pd.Clock = &clock;
  pd.Hooks = &hooks;
  pd.Transfers = &transfers;
  pd.Backup = &backup;
  pd.Sync = &sync;
  pd.Hostname = hostname;
  pd.Settings = [store] { return store->Get(); };
  pd.ChangeSettings = [store](const auto& change) { store->Change(change); };
  pd.ClearIOStatsTag = std::move(clearStats);
  pd.AccountLock = [account = std::move(account)] { return account->Get()->IsLocked(); };
  return std::make_shared<Pause>(std::move(pd));
}

std::shared_ptr<SyncAreas> NewSyncAreas(syncapp::Sync& sync, std::shared_ptr<Gate> gate,
                                        std::shared_ptr<SettingsStore> store, std::shared_ptr<ImportOutcome> outcome,
                                        std::shared_ptr<auth::Auth> auth, std::shared_ptr<device::Device> device,
                                        std::shared_ptr<crash::CrashReporter> sentry, concurrent::Clock& clock,
                                        RemoteSelectiveMetadata remoteTop, const config::RunTimeConfig& startup,
                                        SupportParts parts) {
  auto a = std::make_shared<SyncAreas>();
  synccalls::Deps so;
  so.Sync = &sync;
  so.IsDesktopApp = startup.IsDesktopApp;
  so.Settings = [store] { return store->Get(); };
  // The store is the gate loop's.
  so.Edit = [gate, store](const std::function<void(config::UserConfig*)>& change,
                                                     bool save) {
    return gate->Loop().Run([&] {
      store->Change(change, false);
      return save ? store->Save() : Error();
    });
  };
  so.Update = [gate, store](const std::function<bool(config::UserConfig*)>& mutate) {
    return gate->Loop().Run([&] { return store->Update(mutate); });
  };
  so.ReportMessage = [sentry = std::move(sentry)](const std::string& m) {
    sentry->CaptureTagged("sync", "desktop", m, "");
  };
  so.Clock = &clock;
  so.Appdata = startup.AppdataPath;
  so.Username = [auth] { return auth->Username(); };
  so.DeviceID = [device = std::move(device)] { return device->Get().DeviceID; };
  so.ImportError = [outcome = std::move(outcome)] { return outcome->Get(); };
  const bool uploads = bool(parts.UploadDiagnostics), archives = bool(parts.WriteDiagnostics);
  so.UploadReport = std::move(parts.UploadDiagnostics);
  so.WriteArchive = std::move(parts.WriteDiagnostics);
  so.Executable = [exe = startup.Executable] { return synccalls::ExecutableOf(exe); };
  so.RemoteSelectiveMetadata = std::move(remoteTop);
  a->ops = std::make_unique<synccalls::SyncOps>(std::move(so));
  a->calls = synccalls::NewSyncCalls(*a->ops);
  synccalls::SyncOps* ops = a->ops.get();
  auto none = [] { return errors::New("cloud client not available"); };
  if (!parts.CheckFeature) {
    parts.CheckFeature = [none](const std::string&) -> Result<bool> { return errors::Fail(none()); };
  }
  if (!parts.TestProxy) parts.TestProxy = [none](const settings::ProxySettings&) { return none(); };
  a->support = NewSupportCalls(
      {.CheckFeature = std::move(parts.CheckFeature), .TestProxy = std::move(parts.TestProxy),
       .SendFeedback = std::move(parts.SendFeedback), .Username = [auth] { return auth->Username(); },
       .Clock = &clock, .Version = startup.Version, .System = [] { return ostype::OSTypeAsProto(); },
       .UploadLogs = uploads ? std::function<Error()>([ops] { return ops->UploadLogs(); }) : nullptr,
       .ExportLogs = archives ? std::function<Error(const std::string&)>(
                                    [ops](const std::string& p) { return ops->ExportLogsZip(p); })
                              : nullptr});
  return a;
}

std::shared_ptr<HookOps> NewHookOps(hook::Manager& hooks, fsenv::Env& env, std::shared_ptr<Gate> gate,
                                    const config::RunTimeConfig& startup) {
  auto h = std::make_shared<HookOps>(HookOpsDeps{&hooks, startup.AppdataPath.Join("hooks"), startup.Hostname,
                                                 [gate = std::move(gate)](bool used) { return gate->Check(used); },
                                                 &env});
  h->Load();
  return h;
}

}  // namespace qorsa::daemon

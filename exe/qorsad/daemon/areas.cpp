#include "exe/qorsad/daemon/areas.h"

#include "exe/qorsad/daemon/settingsimport.h"
#include "exe/qorsad/daemon/thumbnailcalls.h"
#include "pkg/system/ostype/ostype.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/log.h"

namespace qorsa::daemon {

std::shared_ptr<filebrowser::FileBrowser> NewFileBrowser(const Services& s,
                                                         std::shared_ptr<filebrowser::BackupSide> backups,
                                                         std::function<std::shared_ptr<trace::Tracer>()> tracer) {
  filebrowser::Deps fb;
  fb.Env = s.rt.env;
  fb.Sync = s.Sync.get();
  fb.Backup = std::move(backups);
  fb.Switches = [feed = s.Settings] {
    auto cfg = feed->Get();
    return std::optional(filebrowser::UserSwitches{cfg->user().disableexploreroverlayicons(),
                                                   cfg->user().disableexplorercontextmenu(), cfg->user().language()});
  };
  fb.Paused = [feed = s.Settings] { return feed->Get()->user().paused(); };
  fb.Tracer = std::move(tracer);
  return std::make_shared<filebrowser::FileBrowser>(std::move(fb));
}

std::shared_ptr<localapi::ThumbnailApi> NewThumbnails(const Services& s, std::shared_ptr<iconcache::Cache> cache) {
  return std::make_shared<ThumbnailCalls>(s.Translator.get(), std::move(cache));
}

std::shared_ptr<CloudAreas> NewCloudAreas(const Services& s, const Modules& m, bool desktop, CloudParts parts) {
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
  auto loggedIn = [in = s.Session.LoggedIn] { return *in->Get(); };
  auto guard = [gate = m.Gate] { return gate->Check(); };
  auto newRemotePath = [t = s.Translator](std::string_view text) { return t->NewRemotePath(text); };
  auto newPublicPath = [t = s.Translator](const remotepath::RPath& p) { return t->NewPublicPath(p); };
  auto a = std::make_shared<CloudAreas>();

  remote::ListerOptions lo;
  lo.Files = s.Listings.Files;
  lo.Cache = s.Listings.Cache;
  lo.LoggedIn = loggedIn;
  lo.AuthError = [published = m.Gate->AuthError()] { return *published->Get(); };
  lo.Clock = s.rt.clock;
  lo.KnownBackupFolder = [backup = s.Backup](const remotepath::RPath& p) { return backup->KnowsRemoteFolder(p); };
  lo.Translator = s.Translator;
  a->remote = std::make_unique<RemoteCalls>(std::move(lo), desktop, *s.rt.env);
  remote::Lister* lister = &a->remote->lister();
  a->completion = std::make_unique<CompletionCalls>(lister, s.Backup.get());

  sharing::ShareCallsDeps shd;
  shd.Cache = s.Shares.get();
  shd.Guard = guard;
  shd.NewRemotePath = newRemotePath;
  shd.NewPublicPath = newPublicPath;
  shd.List = [lister](const std::string& text, bool force) { return lister->List(text, force, false); };
  shd.ShareInfo = std::move(parts.ShareInfo);
  a->sharing = std::make_unique<sharing::ShareCalls>(std::move(shd));

  trashcalls::TrashDeps trd;
  trd.LoggedIn = loggedIn;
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
  trd.DumpDatabase = [db = s.Database](const std::function<Error(std::string_view)>& fn) { return db->Dump(fn); };
  trd.Recent = std::move(parts.RecentFiles);
  a->trash = std::make_unique<trashcalls::TrashCalls>(std::move(trd));

  TransferDeps td;
  td.rt = s.rt;
  td.Transfers = s.Transfers;
  td.Translator = s.Translator.get();
  td.Observer = s.Observer.get();
  td.Guard = [gate = m.Gate](bool used) { return gate->Check(used); };
  td.ReadLock = [account = s.Session.Account] { return account->Get()->ReadLock; };
  td.WriteLock = [account = s.Session.Account] { return account->Get()->WriteLock; };
  td.Paused = [feed = s.Settings] { return feed->Get()->user().paused(); };
  td.PipeFile = std::move(parts.PipeFile);
  td.Uploader = s.Uploader.get();
  a->transfers = std::make_unique<TransferCalls>(std::move(td));
  return a;
}

std::shared_ptr<Screenshots> NewScreenshots(const Services& s, const Modules& m, ScreenshotParts parts) {
  ScreenshotDeps d;
  d.Capture = parts.Capture ? std::move(parts.Capture) : std::make_shared<screencapture::ScreenShowCapture>();
  d.UploadScreenshot = parts.Upload ? std::move(parts.Upload)
                                    : [areas = m.CloudAreas](const localpath::LPath& l, const remotepath::RPath& r) {
                                        return areas->transfers->UploadScreenshot(l, r);
                                      };
  d.UploadFileToArchive = [areas = m.CloudAreas](const localpath::LPath& l, const remotepath::RPath& r) {
    return UploadScreenshotQueued(*areas->transfers, l, r);
  };
  d.SharePath = [shares = s.Shares](const remotepath::RPath& p, bool folder, const std::string& password) {
    return shares->SharePath(p, folder, password);
  };
  d.CopyToClipboard = parts.CopyToClipboard ? std::move(parts.CopyToClipboard)
                                            : [](const std::string&) { return errors::ErrNotImplemented(); };
  d.Share = [feed = s.Settings] { return feed->Get()->user().sharecapturedscreenshots(); };
  return std::make_shared<Screenshots>(std::move(d));
}

std::shared_ptr<SettingsStore> NewSettingsStore(const Services& s, const Modules& m,
                                                const config::RunTimeConfig& startup, ProxyChoice proxy,
                                                std::chrono::milliseconds crashFlush) {
  const std::shared_ptr<const config::UserConfig> held = s.Settings->Get();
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
  s.Uploader->SetLogTransfers(cfg.user().logtransfers());
  s.Uploader->SetUploadRate(cfg.user().uploadrate());
  s.Uploader->SetChecksumRate(cfg.user().checksumrate());
  s.Downloader->SetLogTransfers(cfg.user().logtransfers());
  s.Downloader->SetDownloadRate(cfg.user().downloadrate());
  // A first start leaves the settings it runs with on disk.
  if (!fsutil::PathExists(startup.AppdataPath.Join(config::kSettingsFile), *s.rt.env)) {
    if (Error save = config::Save(*s.rt.env, *s.rt.clock, cfg, startup.AppdataPath, s.PasswordKey)) {
      log::Printf("qorsad.init.cfg.save => {}", save.Message());
    }
  }
  SettingsDeps sd;
  sd.Loop = &m.Gate->Loop();
  sd.rt = s.rt;
  sd.Dir = startup.AppdataPath;
  sd.PasswordKey = s.PasswordKey;
  sd.IsDesktopApp = startup.IsDesktopApp;
  sd.Backup = s.Backup.get();
  sd.Sync = s.Sync.get();
  sd.AccountManager = s.AccountManager.get();
  sd.Uploader = s.Uploader.get();
  sd.Downloader = s.Downloader.get();
  sd.DownloadThrottler = s.DownloadThrottler.get();
  sd.UploadThrottler = s.UploadThrottler.get();
  sd.ChecksumThrottler = s.ChecksumThrottler.get();
  sd.SetManualProxy = std::move(proxy.SetManual);
  sd.SetUseSystemProxy = std::move(proxy.SetUseSystem);
  sd.CaptureScreenshots = [shots = m.Screenshots](bool on) { shots->Follow(on); };
  sd.ApiUsed = [gate = m.Gate] { gate->Used(); };
  sd.Sentry = s.Sentry.get();
  sd.CrashFlush = crashFlush;
  sd.Feed = s.Settings;
  return std::make_shared<SettingsStore>(std::move(sd));
}

std::shared_ptr<Pause> NewPause(const Services& s, const Modules& m, const std::string& hostname,
                                std::function<void(std::string_view tag)> clearStats) {
  PauseDeps pd;
  pd.Clock = s.rt.clock;
  pd.Hooks = s.Hooks.get();
  pd.Transfers = s.Transfers.get();
  pd.Backup = s.Backup.get();
  pd.Sync = s.Sync.get();
  pd.Hostname = hostname;
  pd.Settings = [store = m.SettingsStore] { return store->Get(); };
  pd.ChangeSettings = [store = m.SettingsStore](const auto& change) { store->Change(change); };
  pd.ClearIOStatsTag = std::move(clearStats);
  pd.AccountLock = [account = s.Session.Account] { return account->Get()->IsLocked(); };
  return std::make_shared<Pause>(std::move(pd));
}

std::shared_ptr<SyncAreas> NewSyncAreas(const Services& s, const Modules& m, const config::RunTimeConfig& startup,
                                        SupportParts parts) {
  auto a = std::make_shared<SyncAreas>();
  synccalls::Deps so;
  so.Sync = s.Sync.get();
  so.IsDesktopApp = startup.IsDesktopApp;
  so.Settings = [store = m.SettingsStore] { return store->Get(); };
  // The store is the gate loop's.
  so.Edit = [gate = m.Gate, store = m.SettingsStore](const std::function<void(config::UserConfig*)>& change,
                                                     bool save) {
    return gate->Loop().Run([&] {
      store->Change(change, false);
      return save ? store->Save() : Error();
    });
  };
  so.Update = [gate = m.Gate, store = m.SettingsStore](const std::function<bool(config::UserConfig*)>& mutate) {
    return gate->Loop().Run([&] { return store->Update(mutate); });
  };
  so.ReportMessage = [sentry = s.Sentry](const std::string& m) { sentry->CaptureTagged("sync", "desktop", m, ""); };
  so.Clock = s.rt.clock;
  so.Appdata = startup.AppdataPath;
  so.Username = [auth = s.Auth] { return auth->Username(); };
  so.DeviceID = [device = s.Device] { return device->Get().DeviceID; };
  so.ImportError = [outcome = m.ImportOutcome] { return outcome->Get(); };
  const bool uploads = bool(parts.UploadDiagnostics), archives = bool(parts.WriteDiagnostics);
  so.UploadReport = std::move(parts.UploadDiagnostics);
  so.WriteArchive = std::move(parts.WriteDiagnostics);
  so.Executable = [exe = startup.Executable] { return synccalls::ExecutableOf(exe); };
  so.RemoteSelectiveMetadata = s.RemoteSyncSelectiveMetadata;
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
       .SendFeedback = std::move(parts.SendFeedback), .Username = [auth = s.Auth] { return auth->Username(); },
       .Clock = s.rt.clock, .Version = startup.Version, .System = [] { return ostype::OSTypeAsProto(); },
       .UploadLogs = uploads ? std::function<Error()>([ops] { return ops->UploadLogs(); }) : nullptr,
       .ExportLogs = archives ? std::function<Error(const std::string&)>(
                                    [ops](const std::string& p) { return ops->ExportLogsZip(p); })
                              : nullptr});
  return a;
}

std::shared_ptr<HookOps> NewHookOps(const Services& s, const Modules& m, const config::RunTimeConfig& startup) {
  auto h = std::make_shared<HookOps>(HookOpsDeps{s.Hooks.get(), startup.AppdataPath.Join("hooks"), startup.Hostname,
                                                 [gate = m.Gate](bool used) { return gate->Check(used); }, s.rt.env});
  h->Load();
  return h;
}

}  // namespace qorsa::daemon

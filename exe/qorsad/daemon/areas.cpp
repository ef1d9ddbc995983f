#include "exe/qorsad/daemon/areas.h"

#include "exe/qorsad/daemon/settingsimport.h"
#include "exe/qorsad/daemon/thumbnailcalls.h"
#include "pkg/system/ostype/ostype.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/network/qftp/files.h"
#include "pkg/network/qftp/sharing.h"
#include "pkg/log/log.h"

namespace qorsa::daemon {

namespace {

// The extension's reading of the settings feed.
class FileBrowserSettings final : public filebrowser::UserSettings {
 public:
  explicit FileBrowserSettings(std::shared_ptr<config::SettingsFeed> feed) : feed_(std::move(feed)) {}
  std::optional<filebrowser::UserSwitches> Switches() override {
    auto cfg = feed_->Get();
    // All three values come from the one snapshot in cfg, so a settings change between the reads
    // cannot mix old and new switches. The optional is filled on every call.
    return std::optional(filebrowser::UserSwitches{cfg->user().disableexploreroverlayicons(),
                                                   cfg->user().disableexplorercontextmenu(), cfg->user().language()});
  }
  // Asks the feed anew on each call, so a pause shows up without rebuilding the browser. The
  // temporary snapshot lives until the whole return expression is done.
  bool Paused() override { return feed_->Get()->user().paused(); }

 private:
  std::shared_ptr<config::SettingsFeed> feed_;
};

// Keeps a browser together with the objects its Deps point at. Members are destroyed in reverse
// order, so the browser goes first, while settings and trace still exist; moving browser above
// them would turn that round.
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
  // The block is allocated before the browser is built because Deps needs the final addresses of
  // settings and trace. Both are filled in first, since the browser's construction dereferences
  // them.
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
  // Aliasing pointer: it points at the browser inside kept but shares kept's reference count. The
  // caller's last copy therefore frees browser, trace and settings together. env and sync are not
  // part of that and stay the caller's to keep alive.
  return std::shared_ptr<filebrowser::FileBrowser>(kept, &*kept->browser);
}

std::shared_ptr<localapi::ThumbnailApi> NewThumbnails(remote::PathTranslator& translator,
                                                      std::shared_ptr<iconcache::Cache> cache) {
  // The cache is handed over as a shared pointer, the translator only by address, so this call
  // gives no share in the translator's lifetime.
  return std::make_shared<ThumbnailCalls>(&translator, std::move(cache));
}

namespace {

// Lets the trash calls dump the database through their own RecordDump interface. It holds a share
// of the database, and an error from the dump goes back unchanged.
class DatabaseDump final : public trashcalls::RecordDump {
 public:
  explicit DatabaseDump(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}
  Error Dump(const std::function<Error(std::string_view)>& fn) override { return db_->Dump(fn); }

 private:
  std::shared_ptr<database::Database> db_;
};

// Answers the lister's question whether a remote folder belongs to a backup by passing it to the
// backup app, which it keeps alive through its own share.
class BackupFolders final : public remote::BackupFolders {
 public:
  explicit BackupFolders(std::shared_ptr<backupapp::Backup> backup) : backup_(std::move(backup)) {}
  bool KnowsRemoteFolder(const remotepath::RPath& p) override { return backup_->KnowsRemoteFolder(p); }

 private:
  std::shared_ptr<backupapp::Backup> backup_;
};

}  // namespace

std::shared_ptr<CloudAreas> NewCloudAreas(const runtime::Runtime& rt, std::shared_ptr<Gate> gate,
                                          std::shared_ptr<loop::Feed<bool>> loggedIn,
                                          std::shared_ptr<loop::Feed<account::Account>> account,
                                          std::shared_ptr<config::SettingsFeed> settings,
                                          std::shared_ptr<remote::PathTranslator> translator,
                                          const RemoteListings& listings, std::shared_ptr<backupapp::Backup> backup,
                                          sharing::ShareCache& shares, std::shared_ptr<sharing::ShareService> cloudShares,
                                          std::shared_ptr<trashcalls::RemoteTrash> trash,
                                          std::shared_ptr<database::Database> db,
                                          std::shared_ptr<transfer::TransferBatchManager> transfers,
                                          observe::Observer* observer, qftp::Uploader& uploader, bool desktop,
                                          transfer::FilePipe& pipe) {
  auto a = std::make_shared<CloudAreas>();

  // The remote area comes first because completion and sharing below borrow its lister. loggedIn,
  // gate and translator are copied here, not moved, as later lines still use them.
  a->remote = std::make_unique<RemoteCalls>(
      std::make_unique<remote::Lister>(listings.Files, listings.Cache, *rt.clock, loggedIn, gate->AuthError(),
                                       std::make_shared<BackupFolders>(backup), translator),
      desktop, *rt.env);
  // Borrowed pointer: the lister belongs to a->remote. Replacing a->remote later would leave
  // completion and sharing with the old address.
  remote::Lister* lister = &a->remote->lister();
  a->completion = std::make_unique<CompletionCalls>(lister, backup.get());

  a->sharing = std::make_unique<sharing::ShareCalls>(shares, std::move(cloudShares), *gate, *translator, *lister);
  // Last use of loggedIn and db, so both can be moved. Moving loggedIn any earlier would leave an
  // empty pointer here.
  a->trash = std::make_unique<trashcalls::TrashCalls>(std::move(loggedIn), *gate, *translator, std::move(trash),
                                                      std::make_shared<DatabaseDump>(std::move(db)));

  // The translator, observer and uploader go in as raw pointers, while the batch manager's shared
  // pointer is moved in. Only the gate, account and settings are passed beside td as shared
  // pointers.
  TransferDeps td;
  td.rt = rt;
  td.Transfers = std::move(transfers);
  td.Translator = translator.get();
  td.Observer = observer;
  td.Uploader = &uploader;
  a->transfers = std::make_unique<TransferCalls>(gate, std::move(account), std::move(settings), pipe,
                                                 std::move(td));
  return a;
}

namespace {

// Joins the two halves a screenshot needs: uploads go to the transfers area, share links to the
// share cache. It holds shares of both, so the areas live at least as long as this object.
class CloudAreasScreenshots final : public ScreenshotCloud {
 public:
  CloudAreasScreenshots(std::shared_ptr<CloudAreas> areas, std::shared_ptr<sharing::ShareCache> shares)
      : areas_(std::move(areas)), shares_(std::move(shares)) {}
  Error UploadScreenshot(const localpath::LPath& l, const remotepath::RPath& r) override {
    return areas_->transfers->UploadScreenshot(l, r);
  }
  // Goes through the free function UploadScreenshotQueued, unlike UploadScreenshot above, which is
  // a method of the transfers area.
  Error UploadQueued(const localpath::LPath& l, const remotepath::RPath& r) override {
    return UploadScreenshotQueued(*areas_->transfers, l, r);
  }
  Result<std::string> SharePath(const remotepath::RPath& p, bool folder, const std::string& password) override {
    return shares_->SharePath(p, folder, password);
  }

 private:
  std::shared_ptr<CloudAreas> areas_;
  std::shared_ptr<sharing::ShareCache> shares_;
};

}  // namespace

std::shared_ptr<ScreenshotCloud> NewScreenshotCloud(std::shared_ptr<CloudAreas> areas,
                                                    std::shared_ptr<sharing::ShareCache> shares) {
  return std::make_shared<CloudAreasScreenshots>(std::move(areas), std::move(shares));
}

std::shared_ptr<Screenshots> NewScreenshots(std::shared_ptr<ScreenPlatform> platform,
                                            std::shared_ptr<ScreenshotCloud> cloud,
                                            std::shared_ptr<config::SettingsFeed> settings) {
  return std::make_shared<Screenshots>(std::move(platform), std::move(cloud), std::move(settings));
}

std::shared_ptr<SettingsStore> NewSettingsStore(const runtime::Runtime& rt,
                                                std::shared_ptr<config::SettingsFeed> settings,
                                                config::KeySource passwordKey, std::shared_ptr<Gate> gate,
                                                std::shared_ptr<Screenshots> shots, backupapp::Backup& backup,
                                                syncapp::Sync& sync, account::AccountManager& accounts,
                                                qftp::Uploader& uploader, qftp::Downloader& downloader,
                                                TransferThrottlers throttlers, crash::CrashReporter& sentry,
                                                const config::RunTimeConfig& startup,
                                                std::shared_ptr<ProxyOwner> proxy, std::chrono::milliseconds crashFlush) {
  // held pins the snapshot that cfg refers to. It keeps cfg valid to the end of the function, even
  // after settings is moved into sd.
  const std::shared_ptr<const config::UserConfig> held = settings->Get();
  const config::UserConfig& cfg = *held;
  // A proxy word of the command line was applied at start and wins over the settings.
  if (startup.ProxyOverride.empty()) {
    // A manual proxy that cannot be set is logged and startup goes on. With a ProxyOverride
    // present neither proxy call is made, even if usemanualproxy is true.
    if (cfg.user().usemanualproxy()) {
      if (Error perr = proxy->SetManual(&cfg.user().manualproxysettings())) {
        log::Printf("qorsad.init.manual-proxy.err: {}", perr.Message());
      }
    }
    // Set whether or not a manual proxy is in use: overrideautoproxy true gives
    // SetUseSystem(false), and false gives SetUseSystem(true).
    proxy->SetUseSystem(!cfg.user().overrideautoproxy());
  }
  // The transfer settings as they stand; later changes come through the settings commit.
  uploader.SetLogTransfers(cfg.user().logtransfers());
  uploader.SetUploadRate(cfg.user().uploadrate());
  uploader.SetChecksumRate(cfg.user().checksumrate());
  // The one logtransfers setting drives both directions, so it has to be given to the downloader
  // as well as the uploader.
  downloader.SetLogTransfers(cfg.user().logtransfers());
  downloader.SetDownloadRate(cfg.user().downloadrate());
  // A first start leaves the settings it runs with on disk.
  if (!fsutil::PathExists(startup.AppdataPath.Join(config::kSettingsFile), *rt.env)) {
    // Runs only when the settings file is missing, so an existing file is not overwritten here. A
    // failed save is logged and the store is still built. passwordKey must be used before it is
    // moved into sd below.
    if (Error save = config::Save(*rt.env, *rt.clock, cfg, startup.AppdataPath, passwordKey)) {
      log::Printf("qorsad.init.cfg.save => {}", save.Message());
    }
  }
  // Mixes borrowed and shared parts: those set with & are plain addresses, while the proxy,
  // screenshots, gate and feed are shared pointers.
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
  sd.Proxy = std::move(proxy);
  sd.Shots = std::move(shots);
  sd.ApiGate = gate;
  sd.Sentry = &sentry;
  sd.CrashFlush = crashFlush;
  // The feed is moved only now because the snapshot at the top had to be read from it first.
  sd.Feed = std::move(settings);
  return std::make_shared<SettingsStore>(std::move(sd));
}

namespace {

// The pause's changes reach the settings store and the statistics; it holds the feeds it reads.
class HeldPause final : public PauseEffects {
 public:
  HeldPause(concurrent::Clock& clock, hook::Manager& hooks, transfer::TransferBatchManager& transfers,
            backupapp::Backup& backup, syncapp::Sync& sync, std::shared_ptr<SettingsStore> store,
            std::shared_ptr<config::SettingsFeed> settings, std::shared_ptr<loop::Feed<account::Account>> account,
            const std::string& hostname, iostats::IOStats& stats)
      : store_(std::move(store)),
        settings_(std::move(settings)),
        account_(std::move(account)),
        stats_(stats),
        pause(PauseDeps{clock, hooks, transfers, backup, sync, hostname, *settings_, *account_, *this}) {}
  void ChangeSettings(const std::function<void(config::UserConfig*)>& change) override { store_->Change(change); }
  void ClearIOStatsTag(std::string_view tag) override { stats_.ClearTag(std::string(tag)); }

 private:
  const std::shared_ptr<SettingsStore> store_;
  const std::shared_ptr<config::SettingsFeed> settings_;
  const std::shared_ptr<loop::Feed<account::Account>> account_;
  iostats::IOStats& stats_;

 public:
  // Declared last on purpose: members are built in declaration order, so settings_ and account_
  // are ready when PauseDeps dereferences them, and store_ and clearStats_ are ready for callbacks
  // through *this. On destruction the pause goes first, while they still exist.
  Pause pause;
};

}  // namespace

std::shared_ptr<Pause> NewPause(concurrent::Clock& clock, hook::Manager& hooks,
                                transfer::TransferBatchManager& transfers, backupapp::Backup& backup,
                                syncapp::Sync& sync, std::shared_ptr<SettingsStore> store,
                                std::shared_ptr<config::SettingsFeed> settings,
                                std::shared_ptr<loop::Feed<account::Account>> account, const std::string& hostname,
                                iostats::IOStats& stats) {
  auto held = std::make_shared<HeldPause>(clock, hooks, transfers, backup, sync, std::move(store), std::move(settings),
                                          std::move(account), hostname, stats);
  return std::shared_ptr<Pause>(held, &held->pause);
}

namespace {

// The log calls of the support area are the sync calls' operations.
class SyncOpsLogs final : public LogReports {
 public:
  // Keeps only an address, so the SyncOps must outlive this object; in NewSyncAreas it belongs to
  // the same SyncAreas as the support calls.
  explicit SyncOpsLogs(synccalls::SyncOps& ops) : ops_(&ops) {}
  Error UploadLogs() override { return ops_->UploadLogs(); }
  Error ExportLogs(const std::string& zipPath) override { return ops_->ExportLogsZip(zipPath); }

 private:
  synccalls::SyncOps* ops_;
};

// The store is the gate loop's: the sync operations change it there.
class syncSettings final : public synccalls::Settings {
 public:
  syncSettings(std::shared_ptr<Gate> gate, std::shared_ptr<SettingsStore> store)
      : gate_(std::move(gate)), store_(std::move(store)) {}
  // Reads directly, without the trip through the gate loop that Edit and Update make.
  std::shared_ptr<const config::UserConfig> Get() override { return store_->Get(); }
  // Change and save run inside one Run call. With save false the result is an empty Error; with
  // save true it is the outcome of Save, and a failed save does not undo the change here. The
  // lambda captures the arguments by reference, so it relies on Run being done with it before
  // returning.
  Error Edit(const std::function<void(config::UserConfig*)>& change, bool save) override {
    return gate_->Loop().Run([&] {
      store_->Change(change, false);
      return save ? store_->Save() : Error();
    });
  }
  Error Update(const std::function<bool(config::UserConfig*)>& mutate) override {
    return gate_->Loop().Run([&] { return store_->Update(mutate); });
  }

 private:
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<SettingsStore> store_;
};

// Asks the shared outcome on each call and stores no copy, so a result recorded after construction
// is still seen.
class importState final : public synccalls::ImportState {
 public:
  explicit importState(std::shared_ptr<ImportOutcome> outcome) : outcome_(std::move(outcome)) {}
  Error Pending() override { return outcome_->Get(); }

 private:
  std::shared_ptr<ImportOutcome> outcome_;
};

}  // namespace

std::shared_ptr<SyncAreas> NewSyncAreas(syncapp::Sync& sync, std::shared_ptr<Gate> gate,
                                        std::shared_ptr<SettingsStore> store, std::shared_ptr<ImportOutcome> outcome,
                                        std::shared_ptr<auth::Auth> auth, device::Device& device,
                                        crash::CrashReporter& sentry, concurrent::Clock& clock,
                                        synccalls::RemoteTop& remoteTop, const config::RunTimeConfig& startup,
                                        std::shared_ptr<ProxyOwner> proxy, SupportParts parts) {
  auto a = std::make_shared<SyncAreas>();
  // settings, imported and reports must be in place before so is filled, because Deps dereferences
  // them. As they live behind pointers owned by a, their addresses stay put while a is passed
  // around.
  a->settings = std::make_unique<syncSettings>(std::move(gate), std::move(store));
  a->imported = std::make_unique<importState>(std::move(outcome));
  a->reports = std::move(parts.Diagnostics);
  synccalls::Deps so{.Sync = sync,
                     .IsDesktopApp = startup.IsDesktopApp,
                     .Settings = *a->settings,
                     .Crash = sentry,
                     .Clock = clock,
                     .Appdata = startup.AppdataPath,
                     .Auth = *auth,
                     .Device = device,
                     .Import = *a->imported,
                     .Reports = *a->reports,
                     .Executable = synccalls::ExecutableOf(startup.Executable),
                     .Remote = remoteTop};
  // Built before calls and support, which both take *a->ops.
  a->ops = std::make_unique<synccalls::SyncOps>(std::move(so));
  a->calls = synccalls::NewSyncCalls(*a->ops);
  // auth is copied here as a shared pointer, whereas Deps above got *auth. Only Diagnostics has
  // been moved out of parts so far, so CheckFeature and SendFeedback are still intact.
  a->support = NewSupportCalls(std::move(proxy), auth, std::make_shared<SyncOpsLogs>(*a->ops),
                               {.CheckFeature = std::move(parts.CheckFeature),
                                .SendFeedback = std::move(parts.SendFeedback),
                                .Clock = clock,
                                .Version = startup.Version,
                                .System = ostype::OSTypeAsProto()});
  return a;
}

std::shared_ptr<HookOps> NewHookOps(hook::Manager& hooks, fsenv::Env& env, std::shared_ptr<Gate> gate,
                                    const config::RunTimeConfig& startup) {
  // Hook files are tied to the hooks folder under the app data path. The manager and env are
  // passed by address and must outlive the result.
  auto h = std::make_shared<HookOps>(std::move(gate),
                                     HookOpsDeps{&hooks, startup.AppdataPath.Join("hooks"), startup.Hostname, &env});
  // Runs before the object is handed out, so callers do not need to call Load themselves.
  h->Load();
  return h;
}

}  // namespace qorsa::daemon

#include "exe/qorsad/daemon/servicerun/newservice.h"

#include <cstdlib>
#include <optional>

#include "exe/qorsad/daemon/cloud.h"
#include "exe/qorsad/daemon/config/sysconfig.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "exe/qorsad/daemon/appdata.h"
#include "exe/qorsad/daemon/areas.h"
#include "exe/qorsad/daemon/daemon.h"
#include "exe/qorsad/daemon/modules.h"
#include "exe/qorsad/daemon/photoscalls.h"
#include "exe/qorsad/daemon/remote/listing.h"
#include "exe/qorsad/daemon/settingsimport.h"
#include "pkg/auth/crypto/crypto.h"
#include "pkg/cache/cache.h"
#include "pkg/file/fsutil/fsutil.h"
#include "pkg/proto/qorsad/qorsad.pb.h"
#include "exe/qorsad/daemon/servicerun/accountwiring.h"
#include "exe/qorsad/daemon/transferservices/transferservices.h"
#include "exe/qorsad/daemon/servicerun/backupwiring.h"
#include "exe/qorsad/daemon/servicerun/debugwiring.h"
#include "exe/qorsad/daemon/servicerun/diagwiring.h"
#include "exe/qorsad/daemon/servicerun/missingwiring.h"
#include "exe/qorsad/daemon/servicerun/servicerun.h"
#include "exe/qorsad/daemon/servicerun/syncwiring.h"
#include "exe/qorsad/daemon/backup/device/device.h"
#include "exe/qorsad/daemon/db/db.h"
#include "pkg/events/fswatch/fswatch.h"
#include "pkg/concurrent/executors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/runtime/runtime.h"
#include "pkg/iconcache/cloudsource.h"
#include "pkg/localfiles/localfiles.h"
#include "pkg/report/iostats/iostats.h"
#include "pkg/report/observe/observe.h"
#include "pkg/report/trace/trace.h"
#include "pkg/report/workingtree/workingtree.h"
#include "pkg/runtime/runtime.h"
#include "pkg/log/log.h"
#include "pkg/network/endpoints/endpoints.h"
#include "pkg/network/httputil/httputil.h"
#include "pkg/network/qftp/clients.h"
#include "pkg/system/debug/debug.h"
#include "pkg/term/args/args.h"

namespace qorsa::servicerun {
namespace {

// Turns a follower of the process's log into the one the local API reads. f_ is public because
// LoggerLiveLog::Leave has to take the inner follower out again.
class LoggerFollower : public apiserver::LogFollower {
 public:
  explicit LoggerFollower(std::shared_ptr<daemonlog::Follower> f) : f_(std::move(f)) {}
  Next Receive(std::string* chunk, std::chrono::milliseconds wait) override {
    // A timeout is kept apart from the end of the log, so a caller can tell a quiet log from a
    // closed one. kClosed leaves the switch for the return below it.
    switch (f_->Next(*chunk, wait)) {
      case daemonlog::Follower::Status::kLine:
        return Next::kChunk;
      case daemonlog::Follower::Status::kTimeout:
        return Next::kTimeout;
      case daemonlog::Follower::Status::kClosed:
        break;
    }
    return Next::kClosed;
  }
  std::shared_ptr<daemonlog::Follower> f_;
};

class LoggerLiveLog : public apiserver::LiveLog {
 public:
  explicit LoggerLiveLog(std::shared_ptr<daemonlog::Logger> l) : l_(std::move(l)) {}
  std::shared_ptr<apiserver::LogFollower> Join() override { return std::make_shared<LoggerFollower>(l_->Join()); }
  // The cast is unchecked, so f must be non-null and come from Join of this class. The logger gets
  // its own follower back, since it knows nothing of the wrapper.
  void Leave(const std::shared_ptr<apiserver::LogFollower>& f) override {
    l_->Leave(static_cast<LoggerFollower&>(*f).f_);
  }
  // The interface has no way to return a failed write, so the result is dropped here.
  void Write(std::string_view bytes) override { (void)l_->Write(bytes); }

 private:
  std::shared_ptr<daemonlog::Logger> l_;
};

// The process's log file, which a full logout empties.
class LoggerFile final : public session::LogFile {
 public:
  explicit LoggerFile(std::shared_ptr<daemonlog::Logger> l) : l_(std::move(l)) {}
  Error Clean() override { return l_->Clean(); }

 private:
  std::shared_ptr<daemonlog::Logger> l_;
};

// The file manager extension's tracer, as the debug state chooses it now.
class ShellextTracing final : public filebrowser::TraceChoice {
 public:
  // The debug state is held by reference and must outlive this object. EntryService declares
  // debug_ ahead of service_, so the daemon goes first.
  explicit ShellextTracing(debugstate::DebugState& d) : d_(d) {}
  std::shared_ptr<trace::Tracer> Current() override { return d_.ShellextTracer(); }

 private:
  debugstate::DebugState& d_;
};

// The transfers show a remote path as the path translator makes it public.
class TranslatorPaths final : public transfer::PublicPaths {
 public:
  explicit TranslatorPaths(std::shared_ptr<remote::PathTranslator> t) : t_(std::move(t)) {}
  Result<std::string> PublicPath(const remotepath::RPath& p) override { return t_->NewPublicPath(p); }

 private:
  std::shared_ptr<remote::PathTranslator> t_;
};

// The backup database and the device identity over it, opened before anything reads the
// settings; a failure ends the start.
struct BackupStores {
  std::shared_ptr<database::Database> Database;
  std::shared_ptr<device::Device> Device;
};

Result<BackupStores> OpenBackupStores(const localpath::LPath& dir, const runtime::Runtime& rt) {
  auto db = database::Database::Open(*rt.env, dir.Join("db"));
  if (!db) {
    log::Printf("qorsad.init.database.sanity => {}", db.error().Message());
    return errors::Fail(db.error());
  }
  auto dev = device::Device::NewDevice(std::make_shared<device::DeviceDatabase>(*db, deviceid::Host{.env = rt.env}));
  if (!dev) return errors::Fail(dev.error());
  return BackupStores{.Database = std::move(*db), .Device = std::move(*dev)};
}

// What the data directory's other stores and watchers are opened as.
struct LocalServices {
  std::shared_ptr<localfiles::LocalFileDB> LocalFiles;
  // The registry itself: the transfers, backups, sync and debug calls make working trees in it.
  std::shared_ptr<workingtree::WorkWatcherImpl> Work;
  std::shared_ptr<observe::Observer> Observer;
  std::shared_ptr<fswatch::FSWatch> Watcher;
  // The remote listings' fallbacks; none without the cache file.
  std::shared_ptr<remote::Store> ListingsCache;
};

// The local-file index, the watchers and the listings' cache; a failure ends the start.
// accountCache is the cache file the account side opened, if it could.
Result<LocalServices> OpenLocalServices(const localpath::LPath& dir, const runtime::Runtime& rt,
                                        iostats::IOStats& stats, std::shared_ptr<cache::Cache> accountCache) {
  LocalServices out;
  auto opened = localfiles::NewDB(*rt.env, dir.Join("localfiles"));
  if (opened.err) {
    log::Print("qorsad.init => couldn't open local files DB");
    if (opened.db) (void)opened.db->Close();
    return errors::Fail(opened.err);
  }
  out.LocalFiles = std::move(opened.db);
  auto tracer = trace::NewDevnullTracer();
  out.Work = workingtree::NewWorkWatcher(tracer, *rt.env, *rt.clock);
  out.Observer = observe::New(*rt.clock, stats);
  auto watcher = fswatch::FSWatch::New(tracer, *rt.env);
  if (!watcher) return errors::Fail(watcher.error());
  out.Watcher = std::move(*watcher);
  // The remote listings' fallbacks, in the cache file the account side opened (its lock is
  // exclusive); when it could not (and said why), they only go unstored.
  out.ListingsCache = remote::NewCacheStore(std::move(accountCache));
  return out;
}

// The transfer services as built, which the parts keep, and what the daemon's services hold of
// them.
struct TransfersWired {
  // Moves on to DaemonParts, which keeps the transfer services alive longer than the daemon.
  std::unique_ptr<transferservices::TransferServices> Owned;
  std::shared_ptr<throttler::SimpleThrottler> DownloadThrottler;
  std::shared_ptr<throttler::SimpleThrottler> UploadThrottler;
  std::shared_ptr<throttler::SimpleThrottler> ChecksumThrottler;
  std::shared_ptr<qftp::Uploader> Uploader;
  std::shared_ptr<qftp::Downloader> Downloader;
  std::shared_ptr<transfer::TransferBatchManager> Transfers;
  // Points into Owned without a reference count: it is made with an empty owner, so holding it
  // does not keep the transfer services alive.
  std::shared_ptr<transfer::TransferLoops> TransferLoops;
};

// The transfer services: the settings as they stand size the throttlers, then the upload
// pipeline, the download loop and the transfer manager are built on the cloud client.
Result<TransfersWired> WireTransfers(const runtime::Runtime& rt, const localpath::LPath& appdata,
                                     iostats::IOStats& stats, const qftp::Clients& api,
                                     std::shared_ptr<config::SettingsFeed> settings,
                                     std::shared_ptr<localfiles::LocalFileDB> localFiles,
                                     std::shared_ptr<observe::Observer> observer,
                                     std::shared_ptr<workingtree::WorkWatcherImpl> work,
                                     std::shared_ptr<daemon::Notifications> notifications,
                                     std::shared_ptr<remote::PathTranslator> translator) {
  transferservices::Deps d;
  d.rt = rt;
  d.Appdata = appdata;
  d.User = settings->Get()->user();
  d.Uploads = api.uploads;
  d.Downloads = api.downloads;
  d.Files = api.files;
  d.Photos = api.photos;
  d.LocalFiles = std::move(localFiles);
  d.Observer = std::move(observer);
  d.Work = std::move(work);
  d.Stats = &stats;
  d.Notify = [n = std::move(notifications)](const api::Notification& note) { n->Send(note); };
  d.Paths = std::make_shared<TranslatorPaths>(std::move(translator));
  d.Settings = std::move(settings);
  auto built = transferservices::Build(std::move(d));
  if (!built) return errors::Fail(built.error());
  TransfersWired out{.Owned = std::move(*built)};
  const transferservices::TransferServices& t = *out.Owned;
  out.DownloadThrottler = t.Slots.Download;
  out.UploadThrottler = t.Slots.Upload;
  out.ChecksumThrottler = t.Slots.Checksum;
  out.Uploader = t.Uploader;
  out.Downloader = t.Downloads;
  out.Transfers = t.Manager;
  // The parts own them and outlive the Daemon.
  out.TransferLoops = std::shared_ptr<transfer::TransferLoops>(std::shared_ptr<void>(), out.Owned.get());
  return out;
}

}  // namespace

// Both are defined here because the header only declares AccountWiring and TransferServices, and a
// unique_ptr needs the complete type to destroy what it holds.
DaemonParts::DaemonParts() = default;
DaemonParts::~DaemonParts() = default;

// The account side goes first, as it stops the push events' task on which searches of the missing
// manager run. The transfers stay, since the daemon still borrows them. Resetting an empty pointer
// does nothing, so this also works after a build that failed early or never ran.
void DaemonParts::ReleaseAccountSide() {
  account.reset();
  missing.reset();
  api = {};
}

Result<std::unique_ptr<localapi::Host>> BuildDaemon(const DaemonEdges& edges, DaemonParts& parts) {
  const qorsad::ServiceContext& ctx = edges.ctx;
  const runtime::Runtime& rt = edges.rt;
  for (auto [missing, name] : {std::pair{!rt.env, "file system"}, std::pair{!rt.clock, "clock"},
                               std::pair{!rt.executor, "executor"}, std::pair{!edges.stats, "IOStats"},
                               std::pair{!edges.debug, "DebugState"}, std::pair{!ctx.hub, "crash hub"}}) {
    if (missing) return errors::Fail(errors::Errorf("qorsad.init: no {}", name));
  }
  iostats::IOStats& stats = *edges.stats;
  debugstate::DebugState& debug = *edges.debug;
  // First, so that what the data directory held at start is in the log before anything opens it.
  log::Print("qorsad.init");
  log::Printf("qorsad.init.appdata => {}", ctx.cfg.AppdataPath.String());
  daemon::dumpAppdataInfo(*rt.env, ctx.cfg.AppdataPath);
  daemon::Services services;
  daemon::Modules modules;
  services.rt = rt;
  // The daemon's own copy of the process's hub, tagged as the daemon's.
  std::shared_ptr<crash::Hub> hub = ctx.hub->Clone();
  hub->SetTag("component", "daemon");
  services.Sentry = std::make_shared<crash::HubReporter>(std::move(hub));
  // A state file that no longer parses is a fault worth a report, even when a copy of it served.
  fsutil::SetErrorReporter([sentry = services.Sentry](const Error& err) {
    sentry->Capture(err.Message(), crash::CurrentStack());
  });
  services.Identity = std::make_shared<qftp::Identity>(ctx.cfg.Version, ctx.cfg.IsDesktopApp);
  // The manual proxy's password is sealed with the token store's key.
  services.PasswordKey = [env = rt.env, file = ctx.cfg.AppdataPath.Join("nstore.key")]() -> Result<std::vector<uint8_t>> {
    auto key = crypto::LoadKey(*env, file);
    if (!key) return errors::Fail(key.error());
    return std::vector<uint8_t>(key->Raw().begin(), key->Raw().end());
  };
  services.ReachService = [] { return httputil::CanReach(endpoints::Current().Website); };
  // What services built before the Daemon read of it or send to it: the settings record, the
  // front ends' notifications, the application state's watchers, the device checks.
  auto stores = OpenBackupStores(ctx.cfg.AppdataPath, rt);
  if (!stores) return errors::Fail(stores.error());
  services.Database = std::move(stores->Database);
  services.Device = std::move(stores->Device);
  auto [cfg, loadErr] = config::LoadUserConfig(*rt.env, *rt.clock, ctx.cfg.AppdataPath, services.PasswordKey);
  if (loadErr) log::Printf("qorsad.init.loaduserconfig => {}", loadErr.Message());
  config::CheckScanInterval(&cfg, [&](const config::UserConfig& fixed) {
    return config::Save(*rt.env, *rt.clock, fixed, ctx.cfg.AppdataPath, services.PasswordKey);
  });
  services.Settings = std::make_shared<config::SettingsFeed>(std::move(cfg));
  auto account = WireAccount(ctx.cfg, rt, services.Identity, services.Settings);
  if (!account) return errors::Fail(account.error());
  parts.account = std::move(account->Owned);
  services.Auth = std::move(account->Auth);
  services.Cloud = std::move(account->Cloud);
  services.Session.Devices = std::move(account->Devices);
  services.Session.Cache = std::move(account->AccountCache);
  services.Cache = std::move(account->Cache);
  services.Connection = std::move(account->Connection);
  services.AccountManager = std::move(account->AccountManager);
  services.Session.Activity = std::move(account->Activity);
  services.Shares = std::move(account->Shares);
  services.RemotePathEvents = std::move(account->RemotePathEvents);
  services.Session.Connections = std::move(account->Connections);
  auto logger = ctx.logger;
  services.Session.Log = logger ? std::shared_ptr<session::LogFile>(std::make_shared<LoggerFile>(logger))
                                : std::make_shared<session::NoLogFile>();
  parts.api = parts.account->Api;
  services.UserNotifications = std::make_shared<daemon::Notifications>(ctx.cfg.IsDesktopApp);
  services.Inbox.StateWatchers = std::make_shared<daemon::AppStateWatchers>();
  modules.Events = std::make_shared<daemon::ReadyEvents>();
  services.Inbox.DeviceChecks = std::make_shared<loop::Mailbox<concurrent::Unit>>();
  services.Inbox.SettingsEdits = std::make_shared<loop::Mailbox<std::function<bool(config::UserConfig*)>>>();
  services.Inbox.BackupRoots = std::make_shared<loop::Mailbox<daemon::BackupRoot>>();
  services.Session.LoggedIn = std::make_shared<loop::Feed<bool>>(services.Auth->LoggedIn());
  services.Session.Account =
      std::make_shared<loop::Feed<account::Account>>(services.AccountManager->Get().value_or(account::Account{}));
  modules.Photos = daemon::NewPhotosCalls(parts.api.photos);
  services.Listings.Files = remote::NewCloudFiles(parts.api.files, parts.api.devices);
  auto local = OpenLocalServices(ctx.cfg.AppdataPath, rt, stats, parts.account->Cache);
  if (!local) return errors::Fail(local.error());
  services.LocalFiles = std::move(local->LocalFiles);
  const std::shared_ptr<workingtree::WorkWatcherImpl> work = std::move(local->Work);
  services.Work = work;
  services.Observer = std::move(local->Observer);
  services.Watcher = std::move(local->Watcher);
  services.Listings.Cache = std::move(local->ListingsCache);
  services.Translator = remote::NewPathTranslator(services.Listings.Files, services.Listings.Cache);
  std::shared_ptr<iconcache::Cache> thumbs;
  if (ctx.cfg.IsDesktopApp) {
    auto cache = iconcache::Cache::New(*rt.env, ctx.cfg.AppdataPath.Join("iconcache"), iconcache::NewCloudSource(parts.api.photos));
    if (cache) thumbs = std::move(*cache);
    else log::Printf("qorsad.init.iconcache => {}", cache.error().Message());
  }
  modules.Thumbnails = daemon::NewThumbnails(*services.Translator, std::move(thumbs));
  auto debugCalls = WireDebug(rt, *services.Translator, work, services.Watcher, services.Auth,
                              services.Identity, parts.api.files, parts.api.uploads, parts.account->Push);
  if (!debugCalls) return errors::Fail(debugCalls.error());
  modules.Debug = std::move(*debugCalls);
  // One collector client factory for the user's uploads and the sync applications' own
  // reports.
  ReportClientFactory reportClients = NewReportClientFactory(*rt.env, rt.clock, services.Identity);
  WireDiagnostics(rt, reportClients, parts.account->Support);
  auto transfers = WireTransfers(rt, ctx.cfg.AppdataPath, stats, parts.api, services.Settings, services.LocalFiles,
                                 services.Observer, work, services.UserNotifications, services.Translator);
  if (!transfers) return errors::Fail(transfers.error());
  parts.transfers = std::move(transfers->Owned);
  services.DownloadThrottler = std::move(transfers->DownloadThrottler);
  services.UploadThrottler = std::move(transfers->UploadThrottler);
  services.ChecksumThrottler = std::move(transfers->ChecksumThrottler);
  services.Uploader = std::move(transfers->Uploader);
  services.Downloader = std::move(transfers->Downloader);
  services.Transfers = std::move(transfers->Transfers);
  services.TransferLoops = std::move(transfers->TransferLoops);
  auto synced = WireSync(ctx.cfg, rt, services.Settings, services.Inbox.StateWatchers, services.Session.Account,
                         services.Auth, services.Observer.get(), services.Uploader, services.LocalFiles.get(),
                         work, services.Watcher,
                         {.Api = parts.api, .Downloads = parts.transfers->Downloads.get(), .Push = parts.account->Push,
                          .Cache = parts.account->Cache.get(), .CrashHub = ctx.hub, .ReportClients = reportClients});
  if (!synced) return errors::Fail(synced.error());
  services.Sync = std::move(synced->Sync);
  services.SyncRemoteTop = std::move(synced->RemoteTop);
  // The missing-file search looks among the synced files too.
  parts.missing = WireMissing(ctx.cfg, rt, parts.api.uploads, parts.api.devices, services.Uploader, services.Device,
                              services.LocalFiles, services.Database, services.Sync);
  WirePushSubscribers(*parts.account, services.Translator, services.Inbox.DeviceChecks, parts.missing);
  auto backups = WireBackup(
      ctx.cfg, rt, stats,
      {.Settings = services.Settings, .SettingsEdits = services.Inbox.SettingsEdits,
       .BackupRoots = services.Inbox.BackupRoots, .StateWatchers = services.Inbox.StateWatchers,
       .LoggedIn = services.Session.LoggedIn, .Account = services.Session.Account,
       .Accounts = services.AccountManager, .Auth = services.Auth, .Uploader = services.Uploader,
       .Database = services.Database, .Device = services.Device, .LocalFiles = services.LocalFiles,
       .Observer = services.Observer, .Watcher = services.Watcher, .Crash = services.Sentry,
       .Identity = services.Identity},
      parts.api.files, work, parts.missing);
  if (!backups) return errors::Fail(backups.error());
  services.Backup = backups->Manager;
  modules.LocalTree = backups->LocalTree;
  modules.FileBrowser =
      daemon::NewFileBrowser(*rt.env, *services.Sync, services.Settings, std::move(backups->Side),
                             std::make_shared<ShellextTracing>(debug));
  modules.Gate = std::make_shared<daemon::Gate>(
      daemon::GateDeps{ctx.cfg.Hostname, *services.Auth, *services.AccountManager, *rt.clock,
                       *services.Session.Activity});
  modules.CloudAreas = daemon::NewCloudAreas(
      rt, modules.Gate, services.Session.LoggedIn, services.Session.Account, services.Settings, services.Translator,
      services.Listings, services.Backup, *services.Shares,
      parts.account->ShareService, trashcalls::NewRemoteTrash(parts.api.files),
      services.Database, services.Transfers, services.Observer.get(), *services.Uploader, ctx.cfg.IsDesktopApp,
      *parts.transfers->Pipe);
  // This platform has no screenshot source and no clipboard.
  modules.Screenshots = daemon::NewScreenshots(std::make_shared<daemon::NoScreenPlatform>(),
                                               daemon::NewScreenshotCloud(modules.CloudAreas, services.Shares),
                                               services.Settings);
  modules.ImportOutcome = std::make_shared<daemon::ImportOutcome>();
  // The modules below are built on the web hooks.
  services.Proxies = std::make_shared<httputil::ProcessProxyChoice>();
  services.Hooks = std::make_shared<hook::Manager>(services.Proxies, hook::ClientOptions{});
  const daemon::Options options;
  if (Error err = daemon::BuildLoopModules(
          services, modules, ctx.cfg,
          {.Proxy = parts.account->Proxy,
           .Stats = stats,
           .Support = parts.account->Support},
          options)) {
    return errors::Fail(err);
  }
  auto d = daemon::NewDaemon(ctx.cfg, std::move(services), std::move(modules), options);
  if (!d) return errors::Fail(d.error());
  return std::unique_ptr<localapi::Host>(std::move(*d));
}

namespace {

// Owns the objects that live as long as the process's service and lends them to the service run.
// Members are destroyed in reverse order of declaration, so their order below is part of the
// design: a member may be lent only to those declared after it.
class EntryService : public servicerunner::Service {
 public:
  explicit EntryService(qorsad::ServiceContext ctx) : ctx_(std::move(ctx)) {
    // Without a logger or a crash hub these pointers stay null, and Start passes the nulls on in
    // the options.
    if (ctx_.logger) live_ = std::make_unique<LoggerLiveLog>(ctx_.logger);
    if (ctx_.hub) crash_ = std::make_unique<crash::HubReporter>(ctx_.hub);
    // A task that throws is reported and ends; the process goes on.
    executor_.SetFaultHandler([hub = ctx_.hub](const std::string& what) {
      // The handler has its own reference to the hub because executor_ is destroyed after ctx_, so
      // a late task may still fail when ctx_ is gone.
      log::Printf("a task ended with an exception: {}", what);
      if (hub) hub->CaptureCrash("exception in a task: " + what, crash::CurrentStack());
    });
  }

  Error Init() override { return {}; }

  // The endpoints and extra roots are installed before service_->Start, because the cloud clients
  // are made inside it, when BuildDaemon runs.
  Error Start() override {
    connectionTrace_ = httputil::StartConnectionTrace(*rt_.clock, std::getenv("QORSAD_TRACE_TCP_CONNECTION"));
    if (Error err = SetUpEndpoints(*rt_.env)) return err;
    Options o;
    o.rt = rt_;
    o.debug = &debug_;
    o.dataDir = ctx_.cfg.AppdataPath.String();
    o.desktopEdition = ctx_.cfg.IsDesktopApp;
    // The desktop edition skips both overrides: ListenAddress gives it a loopback address with a
    // port chosen by the system.
    if (!o.desktopEdition) {
      // An address that cannot be read counts as one that is not set, so listenAddr stays empty
      // and the default applies.
      if (auto addr = config::GetOverriddenListeningAddr(*rt_.env); addr && !addr->empty()) o.listenAddr = *addr;
      if (auto port = args::GetIfContains({"--port", "-port", "port", "-p"})) o.port = *port;
    }
    // Unlike the address, a certificate or key setting that cannot be read ends the start. A path
    // that comes out empty makes LoadPair use the built-in half.
    auto cert = config::GetOverriddenTLSCertFile(*rt_.env);
    if (!cert) return cert.error();
    auto key = config::GetOverriddenTLSKeyFile(*rt_.env);
    if (!key) return key.error();
    o.certFile = cert->String();
    o.keyFile = key->String();
    o.releaseChannel = qorsad::kReleaseChannel;
    o.version = ctx_.cfg.Version;
    // The live log and the crash reporter are lent as raw pointers; both are declared ahead of
    // service_ and so outlive it.
    o.log = live_.get();
    o.crash = crash_.get();
    o.args = [] { return args::Args(); };
    o.logfilePath = ctx_.logger ? ctx_.logger->FilePath().String() : std::string();
    o.executable = ctx_.cfg.Executable;
    // Only stored here. Service::Start calls it after the key pair and the API token are ready, so
    // a fault in those ends the start before any store is opened.
    o.newDaemon = [this]() { return BuildDaemon({ctx_, rt_, &stats_, &debug_}, parts_); };
    service_ = std::make_unique<servicerun::Service>(std::move(o));
    // Profiling is set up ahead of service_->Start, so the building of the daemon is covered too.
    if (ctx_.profile) {
      debug_.SetProfiling(true);
      service_->Profiling().Setup();
    }
    return service_->Start();
  }

  // Runs while service_ and its daemon still exist, since the account side's tasks call into the
  // daemon's modules. Left to member order, parts_ would be destroyed after service_, which is too
  // late for the account side.
  ~EntryService() override { parts_.ReleaseAccountSide(); }

  // The services stop first; the executor's tasks are then asked to stop and joined.
  Error Stop() override {
    // service_ is null if Start failed early or never ran, and that counts as a clean stop. The
    // executor is stopped even when the service reports an error, which is then returned.
    Error err = service_ ? service_->Stop() : Error{};
    executor_.Stop();
    return err;
  }

 private:
  // Transfers wait for their slots and replies without a thread, so the long-lived tasks of the
  // services fit with room to spare; tasks beyond the bound wait in order for a free thread.
  static constexpr size_t kExecutorThreads = 128;

  // The one runtime of the process, handed to every service; declared first, so it goes last.
  concurrent::ThreadExecutor executor_{kExecutorThreads};
  // Declared ahead of stats_, which is built from its clock.
  const runtime::Runtime rt_{&fsenv::Default(), &concurrent::RealClock(), &executor_};
  // The process's input/output statistics and debug switches, read and written by the services
  // and the local API alike.
  iostats::IOStats stats_{*rt_.clock};
  debugstate::DebugState debug_;
  qorsad::ServiceContext ctx_;
  // The one place that names the real disk; every service takes it from here.
  std::unique_ptr<LoggerLiveLog> live_;
  std::unique_ptr<crash::HubReporter> crash_;
  std::unique_ptr<httputil::ConnectionTrace> connectionTrace_;
  // Declared ahead of service_, so the transfer services in it are destroyed after the daemon that
  // borrows them.
  DaemonParts parts_;
  std::unique_ptr<servicerun::Service> service_;
};

}  // namespace

// The configuration and its extra CA are read before anything is installed, so an error leaves the
// addresses and roots as they were.
Error SetUpEndpoints(fsenv::Env& env) {
  auto e = config::GetEndpoints(env);
  if (!e) return errors::Errorf("service endpoints: {}", e.error().Message());
  if (!e->CaFile.empty()) {
    auto path = localpath::NewFromPublicString(e->CaFile);
    if (!path) return errors::Errorf("service endpoints: ca_file: {}", path.error().Message());
    auto pem = fsenv::ReadFile(env, *path);
    if (!pem) return errors::Errorf("service endpoints: ca_file: {}", pem.error().Message());
    // gRPC takes one text of every root it trusts: the system's go before the extra CA.
    const std::string systemFile = httputil::SystemRootsFile();
    // System roots that cannot be found or read are only logged, and the extra CA is installed all
    // the same. The configured CA file is stricter: failing to read it ends the start.
    if (auto sys = localpath::NewFromPublicString(systemFile); !sys) {
      log::Printf("qorsad.init.endpoints: system roots {}: {}", systemFile, sys.error().Message());
    } else if (auto text = fsenv::ReadFile(env, *sys); !text) {
      log::Printf("qorsad.init.endpoints: system roots: {}", text.error().Message());
    } else {
      httputil::SetSystemRootsPem(std::move(*text));
    }
    httputil::SetExtraRootsPem(std::move(*pem));
  }
  // Logged first, because the next line moves the record out of e.
  log::Printf("qorsad.init.endpoints => {} {}", e->NewerRest, e->Grpc);
  endpoints::Set(std::move(*e));
  return {};
}

// Only makes the object; the daemon is built later, in Start.
std::unique_ptr<servicerunner::Service> NewService(qorsad::ServiceContext ctx) {
  return std::make_unique<EntryService>(std::move(ctx));
}

}  // namespace qorsa::servicerun

#include "exe/qorsad/daemon/modules.h"

#include <optional>

#include "exe/qorsad/daemon/areas.h"
#include "exe/qorsad/daemon/screenshots.h"
#include "exe/qorsad/daemon/session/session.h"
#include "exe/qorsad/daemon/settingsstore.h"
#include "pkg/log/log.h"

namespace qorsa::daemon {

std::shared_ptr<AuthErrors> NewAuthErrors(std::shared_ptr<Gate> gate, std::shared_ptr<ReadyEvents> events,
                                          auth::Auth& auth, hook::Manager& hooks, std::shared_ptr<syncapp::Sync> sync,
                                          std::shared_ptr<backupapp::Backup> backup, device::Device& device,
                                          std::shared_ptr<transfer::TransferBatchManager> transfers,
                                          std::shared_ptr<Screenshots> shots, std::function<void()> stopPush,
                                          bool desktop) {
  AuthErrorDeps d{&gate->Loop(), &hooks, sync.get(), backup.get(), &device, desktop,
                  [events] { events->LoggedIn.Ready(); },
                  [events] { events->Maintenance.Ready(); },
                  stopPush,
                  [sync, transfers, backup, shots, stopPush] {
                    session::ClearInMemoryState(*sync, *transfers, *backup, [&] { shots->Follow(false); }, stopPush);
                  },
                  gate->AuthError()};
  auto errors = std::make_shared<AuthErrors>(std::move(d));
  // The facade reports from its own tasks; the stored error changes on the loop, and not once the
  // module or the gate is gone (the facade outlives both, and must not keep them).
  auth.AddErrorCallback([gate = std::weak_ptr(gate), weak = std::weak_ptr(errors)](const Error& err) {
    if (auto g = gate.lock()) {
      g->Report([weak, err] {
        if (auto e = weak.lock()) e->Handle(err);
      });
    }
  });
  return errors;
}

StatusSources NewStatusSources(auth::Auth& auth, account::AccountManager& accounts,
                               std::shared_ptr<loop::Feed<account::Account>> account, device::Device& device,
                               backupapp::Backup& backup, syncapp::Sync& sync,
                               transfer::TransferBatchManager& transfers, workingtree::WorkWatcher& work,
                               std::shared_ptr<SettingsStore> store,
                               const config::RunTimeConfig& startup) {
  StatusSources src;
  src.Auth = &auth;
  src.AccountManager = &accounts;
  src.Account = [account = std::move(account)] { return *account->Get(); };
  src.Device = &device;
  src.Backup = &backup;
  src.Sync = &sync;
  src.Transfers = &transfers;
  src.Work = &work;
  src.Settings = [store = std::move(store)] { return store->Get(); };
  src.Hostname = startup.Hostname;
  src.DeviceType = startup.DeviceType;
  return src;
}

namespace {

// The remote listing's devices: what the service lists, else the copy kept at the last listing.
class ListedDevices final : public session::DeviceList {
 public:
  ListedDevices(std::shared_ptr<remote::RemoteFiles> files, std::shared_ptr<remote::Store> cache)
      : files_(std::move(files)), cache_(std::move(cache)) {}
  Result<std::vector<qftp::Device>> ListRemoteDevices() override { return remote::ListDevices(*files_, cache_.get()); }

 private:
  std::shared_ptr<remote::RemoteFiles> files_;
  std::shared_ptr<remote::Store> cache_;
};

// The stores of the data directory and the tables that the session closes, reopens and resets.
class SessionStores final : public session::LoginStores {
 public:
  SessionStores(std::shared_ptr<session::AccountCache> record, std::shared_ptr<session::LogFile> log,
                std::shared_ptr<localfiles::LocalFileDB> files, CacheFile cache,
                std::shared_ptr<remote::PathTranslator> translator, std::shared_ptr<workingtree::WorkWatcher> work,
                std::shared_ptr<SyncAreas> areas)
      : record_(std::move(record)),
        log_(std::move(log)),
        files_(std::move(files)),
        cache_(std::move(cache)),
        translator_(std::move(translator)),
        work_(std::move(work)),
        areas_(std::move(areas)) {}
  Error StoreAccount(const account::Account& a) override { return record_->Store(a); }
  Error ResetCache() override { return record_->Reset(); }
  Error ResetLogfile() override { return log_->Clean(); }
  Error CloseStores() override {
    Error filesErr = files_->Close();
    Error cache = cache_.Close();
    return filesErr ? filesErr : cache;
  }
  Error ReopenStores() override {
    Error filesErr = files_->Reopen();
    Error cache = cache_.Reopen();
    return filesErr ? filesErr : cache;
  }
  void ResetDeviceNames() override { translator_->Reset(); }
  void ResetBusyPaths() override { work_->Reset(); }
  Error ResetSync() override { return areas_ ? areas_->ops->Reset() : errors::New("sync not available"); }

 private:
  std::shared_ptr<session::AccountCache> record_;
  std::shared_ptr<session::LogFile> log_;
  std::shared_ptr<localfiles::LocalFileDB> files_;
  CacheFile cache_;
  std::shared_ptr<remote::PathTranslator> translator_;
  std::shared_ptr<workingtree::WorkWatcher> work_;
  std::shared_ptr<SyncAreas> areas_;
};

// The gate guards the session's device calls; its loop runs the events the session fires.
class GateOwner final : public session::SessionOwner {
 public:
  GateOwner(std::shared_ptr<Gate> gate, std::shared_ptr<ReadyEvents> events)
      : gate_(std::move(gate)), events_(std::move(events)) {}
  Error Guard() override { return gate_->Check(); }
  // The session fires this from a task of its own, which a stop may overtake: on the loop the
  // work runs either before the stop (which then ends it) or not at all.
  void LoggedIn() override {
    if (!gate_->Loop().Post([events = events_] { events->LoggedIn.Ready(); })) {
      log::Print("qorsad.loggedin: stopping, work not started");
    }
  }
  void DeviceGone() override { events_->DeviceDeleted.Ready(); }

 private:
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<ReadyEvents> events_;
};

class AuthErrorsState final : public session::StoredAuthError {
 public:
  explicit AuthErrorsState(std::shared_ptr<AuthErrors> errors) : errors_(std::move(errors)) {}
  Error Current() override { return errors_->Current(); }
  void Set(Error err) override { errors_->Set(std::move(err)); }
  void LoggedIn() override { errors_->LoggedIn(); }

 private:
  std::shared_ptr<AuthErrors> errors_;
};

class StoreSettings final : public session::SettingsRecord {
 public:
  explicit StoreSettings(std::shared_ptr<SettingsStore> store) : store_(std::move(store)) {}
  std::shared_ptr<const config::UserConfig> Get() override { return store_->Get(); }
  void ResetToDefault() override { store_->ResetToDefault(); }

 private:
  std::shared_ptr<SettingsStore> store_;
};

class ScreenshotsCapture final : public session::ScreenCapture {
 public:
  explicit ScreenshotsCapture(std::shared_ptr<Screenshots> shots) : shots_(std::move(shots)) {}
  void Stop() override { shots_->Follow(false); }

 private:
  std::shared_ptr<Screenshots> shots_;
};

class SourcesUserStatus final : public session::UserStatusSource {
 public:
  explicit SourcesUserStatus(StatusSources sources) : sources_(std::move(sources)) {}
  status::User Get() override { return getUserStatus(sources_, false); }

 private:
  StatusSources sources_;
};

// The session and the adapters it stands on, which go after it.
struct KeptSession {
  std::shared_ptr<session::DeviceCalls> devices;
  std::shared_ptr<session::LoginConnections> connections;
  std::optional<ListedDevices> listed;
  std::optional<SessionStores> stores;
  std::optional<GateOwner> owner;
  std::optional<AuthErrorsState> authError;
  std::optional<StoreSettings> settings;
  std::optional<ScreenshotsCapture> capture;
  std::optional<SourcesUserStatus> status;
  std::optional<session::Session> session;
};

}  // namespace

std::shared_ptr<session::Session> NewSession(
    const runtime::Runtime& rt, std::shared_ptr<Gate> gate, std::shared_ptr<ReadyEvents> events, auth::Auth& auth,
    account::AccountManager& accounts, device::Device& device, database::Database& db, backupapp::Backup& backup,
    syncapp::Sync& sync, hook::Manager& hooks, transfer::TransferBatchManager& transfers, qftp::Devices& cloud,
    crash::CrashReporter& sentry, qftp::Identity& identity, std::shared_ptr<session::DeviceCalls> devices,
    std::shared_ptr<session::AccountCache> record, std::shared_ptr<session::LoginConnections> connections,
    std::shared_ptr<session::LogFile> log, std::function<void()> pushIntercomAccountUpdate,
    std::shared_ptr<loop::Feed<bool>> loggedIn, std::shared_ptr<loop::Feed<account::Account>> account,
    std::shared_ptr<localfiles::LocalFileDB> localFiles, CacheFile cache,
    std::shared_ptr<remote::PathTranslator> translator, std::shared_ptr<workingtree::WorkWatcher> work,
    const RemoteListings& listings, std::shared_ptr<SyncAreas> syncAreas, std::shared_ptr<AuthErrors> authErrors,
    std::shared_ptr<SettingsStore> store, std::shared_ptr<Screenshots> shots, StatusSources status,
    const config::RunTimeConfig& startup, const Options& o) {
  auto kept = std::make_shared<KeptSession>();
  kept->devices = std::move(devices);
  kept->connections = std::move(connections);
  kept->listed.emplace(listings.Files ? listings.Files : remote::NewUnavailableFiles(), listings.Cache);
  kept->stores.emplace(std::move(record), std::move(log), std::move(localFiles), std::move(cache),
                       std::move(translator), std::move(work), std::move(syncAreas));
  loop::Loop& loop = gate->Loop();
  kept->owner.emplace(std::move(gate), std::move(events));
  kept->authError.emplace(std::move(authErrors));
  kept->settings.emplace(std::move(store));
  kept->capture.emplace(std::move(shots));
  kept->status.emplace(std::move(status));
  kept->session.emplace(session::Deps{
      .rt = rt,
      .Loop = loop,
      .Auth = auth,
      .Accounts = accounts,
      .Device = device,
      .Database = db,
      .Backup = backup,
      .Sync = sync,
      .Hooks = hooks,
      .Transfers = transfers,
      .Cloud = cloud,
      .Sentry = sentry,
      .Identity = identity,
      .Devices = *kept->devices,
      .Listed = *kept->listed,
      .Stores = *kept->stores,
      .Connections = *kept->connections,
      .Owner = *kept->owner,
      .AuthError = *kept->authError,
      .Settings = *kept->settings,
      .Capture = *kept->capture,
      .UserStatus = *kept->status,
      .PushIntercomAccountUpdate = std::move(pushIntercomAccountUpdate),
      .LoggedIn = std::move(loggedIn),
      .Account = std::move(account),
      .Appdata = startup.AppdataPath,
      .Hostname = startup.Hostname,
      .Version = startup.Version,
      .IsDesktopApp = startup.IsDesktopApp,
      .DiscoveryURL = o.DiscoveryURL,
      .LoginWaitLimit = o.LoginWaitLimit,
      .FetchRetryPause = o.FetchRetryPause,
  });
  return std::shared_ptr<session::Session>(kept, &*kept->session);
}

namespace {

// The observe streams' sources: the transfer manager's queues, the backup status behind the gate
// and the session's device names.
class ObserveSources final : public observecalls::MatcherSources, public observecalls::DeviceNameSource {
 public:
  ObserveSources(std::shared_ptr<transfer::TransferBatchManager> transfers, std::shared_ptr<backupapp::Backup> backup,
                 std::shared_ptr<Gate> gate, std::shared_ptr<session::Session> session)
      : transfers_(std::move(transfers)), backup_(std::move(backup)), gate_(std::move(gate)), session_(std::move(session)) {}

  std::vector<transfer::TransferState> Downloads() override { return queuedThenCurrent(transfers_->ListDownloadStates()); }
  std::vector<transfer::TransferState> Uploads() override { return queuedThenCurrent(transfers_->ListUploadStates()); }
  Result<std::vector<status::Backup>> Backups() override {
    if (Error err = gate_->Check(true)) return errors::Fail(err);
    const status::BackupStatus st = backup_->Status(false);
    const auto& b = st.enabled().backups();
    return std::vector<status::Backup>(b.begin(), b.end());
  }
  Result<std::vector<std::string>> DeviceNames() override {
    auto r = session_->GetRemoteDeviceNames(api::GetRemoteDeviceNamesRequest());
    if (!r) return errors::Fail(r.error());
    return std::vector<std::string>(r->devicenames().begin(), r->devicenames().end());
  }

 private:
  static std::vector<transfer::TransferState> queuedThenCurrent(transfer::Transfers t) {
    t.Queue.push_back(std::move(t.Current));
    return std::move(t.Queue);
  }

  std::shared_ptr<transfer::TransferBatchManager> transfers_;
  std::shared_ptr<backupapp::Backup> backup_;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<session::Session> session_;
};

struct KeptObserveCalls {
  std::optional<ObserveSources> sources;
  std::optional<observecalls::ObserveCalls> calls;
};

}  // namespace

std::shared_ptr<observecalls::ObserveCalls> NewObserveCalls(observe::Observer* observer,
                                                            std::shared_ptr<transfer::TransferBatchManager> transfers,
                                                            std::shared_ptr<backupapp::Backup> backup,
                                                            eventsubscriber::EventManager& remotePaths,
                                                            concurrent::Clock& clock, std::shared_ptr<Gate> gate,
                                                            std::shared_ptr<session::Session> session) {
  auto kept = std::make_shared<KeptObserveCalls>();
  kept->sources.emplace(std::move(transfers), std::move(backup), std::move(gate), std::move(session));
  kept->calls.emplace(observecalls::ObserveDeps{
      .Observer = observer,
      .Sources = *kept->sources,
      .RemotePaths = &remotePaths,
      .Devices = *kept->sources,
      .Clock = &clock,
  });
  return std::shared_ptr<observecalls::ObserveCalls>(kept, &*kept->calls);
}

Error ScanBackups(Gate& gate, const account::Account& acc, backupapp::Backup& backup,
                  const std::vector<localpath::LPath>& paths) {
  Error err = gate.Check();
  if (!err) err = acc.IsLocked();
  if (!err) {
    err = gate.Loop().Run([&] {
      gate.Used();
      return backup.Scan(paths);
    });
  }
  if (err) log::Printf("Error scheduling scan: {}", err.Message());
  return err;
}

std::shared_ptr<AccountState> NewAccountState(account::AccountManager& accounts, std::shared_ptr<Gate> gate,
                                              std::shared_ptr<session::Session> session,
                                              std::shared_ptr<loop::Feed<account::Account>> account,
                                              std::shared_ptr<config::SettingsFeed> settings, hook::Manager& hooks,
                                              syncapp::Sync& sync, std::shared_ptr<backupapp::Backup> backup,
                                              qftp::Uploader& uploader,
                                              std::function<Error(const account::Account&)> storeAccount,
                                              std::shared_ptr<qftp::Identity> identity,
                                              std::shared_ptr<database::Database> db,
                                              std::shared_ptr<device::Device> device, concurrent::Executor& executor) {
  AccountStateDeps ad;
  ad.Hooks = &hooks;
  ad.Sync = &sync;
  ad.Backup = backup.get();
  ad.Uploader = &uploader;
  ad.SyncEnabled = [settings] { return settings->Get()->sync().enabled(); };
  ad.Paused = [settings] { return settings->Get()->user().paused(); };
  ad.Current = [account] { return *account->Get(); };
  // The session publishes the account; it changes on the loop, and not once the session is gone.
  ad.SetCurrent = [gate, session = std::weak_ptr(session)](const account::Account& acc) {
    gate->Report([session, acc] {
      if (auto sn = session.lock()) sn->SetAccount(acc);
    });
  };
  ad.Store = std::move(storeAccount);
  ad.SetCustomer = [identity = std::move(identity)](const account::Customer& c) { identity->SetCustomer(&c); };
  ad.SaveDeviceConfig = [db = std::move(db), device = std::move(device)] {
    if (Error err = db->SaveConfig(device->Get())) log::Printf("qorsad.account.saveConfig => {}", err.Message());
  };
  // Behind the snapshot reported just before it on the loop: the scan reads the account, and
  // one posted straight away could still find it locked.
  ad.ScanAll = [executor = &executor, gate, account, backup] {
    gate->Report([executor, gate, account, backup] {
      (void)executor->Post([gate, account, backup] { (void)ScanBackups(*gate, *account->Get(), *backup, {}); });
    });
  };
  auto state = std::make_shared<AccountState>(std::move(ad));
  // The manager outlives the module and must not keep it.
  accounts.SubscribeChanges([weak = std::weak_ptr(state)](const account::Account& acc, account::AccountUpdate u) {
    if (auto st = weak.lock()) return st->UpdateAccount(acc, u);
    return false;
  });
  return state;
}

std::shared_ptr<SettingsImporter> NewSettingsImporter(auth::Auth& auth, qftp::Devices& cloud, backupapp::Backup& backup,
                                                      syncapp::Sync& sync, concurrent::Clock& clock,
                                                      std::shared_ptr<Gate> gate,
                                                      std::shared_ptr<session::Session> session,
                                                      std::shared_ptr<SettingsStore> store,
                                                      std::shared_ptr<SyncAreas> syncAreas,
                                                      std::shared_ptr<crash::CrashReporter> sentry,
                                                      std::shared_ptr<ImportOutcome> outcome,
                                                      const config::RunTimeConfig& startup, const Options& o) {
  SettingsImportDeps id;
  id.Auth = &auth;
  id.Cloud = &cloud;
  id.Backup = &backup;
  id.Sync = &sync;
  id.Clock = &clock;
  id.Hostname = startup.Hostname;
  id.DevDiscoveryURL = o.DevDiscoveryURL;
  id.SetLoggedIn = [gate, session](bool in) {
    (void)gate->Loop().Run([&] {
      session->SetLoggedIn(in);
      return Error();
    });
  };
  id.DoLogin = [session](bool reuse) { return session->DoLogin(reuse); };
  id.CurrentConfig = [store] { return *store->Get(); };
  id.CommitSettings = [gate, store](config::UserConfig cfg) {
    return gate->Loop().Run([&] { return store->Commit(cfg); });
  };
  id.SetPausedInMemory = [gate, store](bool paused) {
    bool old = false;
    (void)gate->Loop().Run([&] {
      store->Change(
          [&](config::UserConfig* cfg) {
            old = cfg->user().paused();
            cfg->mutable_user()->set_paused(paused);
          },
          false);
      return Error();
    });
    return old;
  };
  id.CreateDevice = [gate, session](const std::string& name) {
    if (Error err = gate->Check()) return err;
    auto created = session->CreateDeviceNamed(name);
    return created ? Error() : created.error();
  };
  id.LinkToDevice = [session](const qftp::Device& d) { return session->LinkToDevice(d); };
  id.SyncSetup = [areas = syncAreas](const localpath::LPath& root) { return areas->ops->Setup(root, {}); };
  id.SyncSetupWithNonExistingRoot = [areas = syncAreas](const localpath::LPath& root) {
    return areas->ops->SetupWithNonExistingRoot(root);
  };
  id.Breadcrumb = [sentry](std::string_view category, std::string_view message) {
    sentry->Breadcrumb(category, message, "info");
  };
  id.ReportError = [sentry](const Error& err) { sentry->Capture(err.Message(), ""); };
  id.FlushReports = [sentry](std::chrono::milliseconds limit) { sentry->Flush(limit); };
  id.Outcome = std::move(outcome);
  return std::make_shared<SettingsImporter>(std::move(id));
}

std::shared_ptr<ApplicationState> NewAppState(StatusSources sources, std::shared_ptr<SettingsStore> store,
                                              std::shared_ptr<AuthErrors> authErrors,
                                              std::shared_ptr<session::Session> session,
                                              std::shared_ptr<syncapp::Sync> sync,
                                              std::shared_ptr<device::Device> device,
                                              std::shared_ptr<auth::Auth> auth,
                                              std::shared_ptr<account::AccountManager> accounts,
                                              std::shared_ptr<workingtree::WorkWatcher> work,
                                              std::shared_ptr<connectionstate::State> connection,
                                              std::shared_ptr<AppStateWatchers> watchers) {
  // Its inputs are snapshots, so it never waits for the loop.
  ApplicationStateConfig ac;
  ac.Paused = [store = std::move(store)] { return store->Get()->user().paused(); };
  ac.Working = [work = std::move(work)] { return work->IsWorking(); };
  ac.Maintenance = [errors = std::move(authErrors)] { return errors::Is(errors->Current(), auth::ErrMaintenance()); };
  ac.User = [sources = std::move(sources)] { return getUserStatus(sources, false); };
  ac.Error = [sync = std::move(sync), session = std::move(session), device = std::move(device), auth = std::move(auth),
              accounts = std::move(accounts)] {
    return MakeAppStateError(sync->HasErrors(), sync->IsRestarting(), session->DeviceDeleted(), device->Get().DeviceName,
                             auth->HasBeenLoggedout(), accounts->Get());
  };
  ac.State = std::move(connection);
  ac.Watchers = std::move(watchers);
  return NewApplicationState(std::move(ac));
}

AppStateEvents NewAppStateEvents(std::shared_ptr<ReadyEvents> ready, std::shared_ptr<backupapp::Backup> backup,
                                 std::shared_ptr<account::AccountManager> accounts,
                                 std::shared_ptr<workingtree::WorkWatcher> work,
                                 std::shared_ptr<transfer::TransferBatchManager> transfers) {
  AppStateEvents events;
  events.OnMaintenance = [e = ready](std::function<bool()> f) { e->Maintenance.Do(std::move(f)); };
  events.OnBackupHint = [backup = std::move(backup)](std::function<void(std::string_view)> f) {
    backup->AddUpdateListener(std::move(f));
  };
  events.OnAccountUpdate = [accounts = std::move(accounts)](std::function<bool()> f) {
    accounts->Subscribe([f = std::move(f)](const account::Account&) { return f(); });
  };
  events.OnDeviceDeleted = [e = std::move(ready)](std::function<bool()> f) { e->DeviceDeleted.Do(std::move(f)); };
  events.OnWorkChange = [work = std::move(work)](std::function<void()> f) { work->Subscribe(std::move(f)); };
  events.OnTransfersChange = [transfers = std::move(transfers)](std::function<void()> f) {
    transfers->AddObserver(std::move(f));
  };
  return events;
}

void BuildLoopModules(const Services& s, Modules& m, const config::RunTimeConfig& startup, LoopModuleParts parts,
                      const Options& o) {
  m.SettingsStore = NewSettingsStore(
      s.rt, s.Settings, s.PasswordKey, m.Gate, m.Screenshots, *s.Backup, *s.Sync, *s.AccountManager, *s.Uploader,
      *s.Downloader, {*s.DownloadThrottler, *s.UploadThrottler, *s.ChecksumThrottler}, *s.Sentry, startup,
      std::move(parts.Proxy), o.CrashFlush);
  m.Pause = NewPause(*s.rt.clock, *s.Hooks, *s.Transfers, *s.Backup, *s.Sync, m.SettingsStore, s.Session.Account,
                     startup.Hostname, std::move(parts.ClearStats));
  m.SyncAreas = NewSyncAreas(*s.Sync, m.Gate, m.SettingsStore, m.ImportOutcome, s.Auth, s.Device, s.Sentry, *s.rt.clock,
                             s.RemoteSyncSelectiveMetadata, startup, std::move(parts.Support));
  m.HookOps = NewHookOps(*s.Hooks, *s.rt.env, m.Gate, startup);
  m.AuthErrors = NewAuthErrors(m.Gate, m.Events, *s.Auth, *s.Hooks, s.Sync, s.Backup, *s.Device, s.Transfers,
                               m.Screenshots, [c = s.Session.Connections] { c->StopPushEvents(); },
                               startup.IsDesktopApp);
  m.LoginSession = NewSession(s.rt, m.Gate, m.Events, *s.Auth, *s.AccountManager, *s.Device, *s.Database, *s.Backup,
                              *s.Sync, *s.Hooks, *s.Transfers, *s.Cloud, *s.Sentry, *s.Identity, s.Session.Devices,
                              s.Session.Cache, s.Session.Connections, s.Session.Log, s.Session.PushIntercomAccountUpdate,
                              s.Session.LoggedIn, s.Session.Account, s.LocalFiles, s.Cache, s.Translator, s.Work,
                              s.Listings, m.SyncAreas, m.AuthErrors, m.SettingsStore, m.Screenshots,
                              NewStatusSources(*s.Auth, *s.AccountManager, s.Session.Account, *s.Device, *s.Backup,
                                               *s.Sync, *s.Transfers, *s.Work, m.SettingsStore, startup),
                              startup, o);
  m.Observe = NewObserveCalls(s.Observer.get(), s.Transfers, s.Backup, *s.RemotePathEvents, *s.rt.clock, m.Gate,
                              m.LoginSession);
  m.AccountState = NewAccountState(*s.AccountManager, m.Gate, m.LoginSession, s.Session.Account, s.Settings, *s.Hooks,
                                   *s.Sync, s.Backup, *s.Uploader,
                                   [c = s.Session.Cache](const account::Account& a) { return c->Store(a); },
                                   s.Identity, s.Database,
                                   s.Device, *s.rt.executor);
  m.Importer = NewSettingsImporter(*s.Auth, *s.Cloud, *s.Backup, *s.Sync, *s.rt.clock, m.Gate, m.LoginSession,
                                   m.SettingsStore, m.SyncAreas, s.Sentry, m.ImportOutcome, startup, o);
  m.AppState = NewAppState(NewStatusSources(*s.Auth, *s.AccountManager, s.Session.Account, *s.Device, *s.Backup,
                                            *s.Sync, *s.Transfers, *s.Work, m.SettingsStore, startup),
                           m.SettingsStore, m.AuthErrors, m.LoginSession, s.Sync, s.Device, s.Auth, s.AccountManager,
                           s.Work, s.Connection, s.Inbox.StateWatchers);
}

}  // namespace qorsa::daemon

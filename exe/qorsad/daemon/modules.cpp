#include "exe/qorsad/daemon/modules.h"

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

}  // namespace

std::shared_ptr<session::Session> NewSession(const Services& s, const Modules& m,
                                             const config::RunTimeConfig& startup, const Options& o) {
  session::Deps sn;
  sn.rt = s.rt;
  sn.Loop = &m.Gate->Loop();
  sn.Auth = s.Auth.get();
  sn.Accounts = s.AccountManager.get();
  sn.Device = s.Device.get();
  sn.Database = s.Database.get();
  sn.Backup = s.Backup.get();
  sn.Sync = s.Sync.get();
  sn.Hooks = s.Hooks.get();
  sn.Transfers = s.Transfers.get();
  sn.Cloud = s.Cloud.get();
  sn.Sentry = s.Sentry.get();
  sn.Identity = s.Identity.get();
  sn.Services = s.Session;
  sn.Services.CloseStores = [files = s.LocalFiles, close = s.Cache.Close] {
    Error filesErr = files->Close();
    Error cache = close();
    return filesErr ? filesErr : cache;
  };
  sn.Services.ReopenStores = [files = s.LocalFiles, reopen = s.Cache.Reopen] {
    Error filesErr = files->Reopen();
    Error cache = reopen();
    return filesErr ? filesErr : cache;
  };
  sn.Services.ResetDeviceNames = [translator = s.Translator] { translator->Reset(); };
  sn.Services.ResetBusyPaths = [work = s.Work] { work->Reset(); };
  sn.Services.SyncReset = [areas = m.SyncAreas] {
    return areas ? areas->ops->Reset() : errors::New("sync not available");
  };
  sn.Services.Listed = std::make_shared<ListedDevices>(
      s.Listings.Files ? s.Listings.Files : remote::NewUnavailableFiles(), s.Listings.Cache);
  sn.Appdata = startup.AppdataPath;
  sn.Hostname = startup.Hostname;
  sn.Version = startup.Version;
  sn.IsDesktopApp = startup.IsDesktopApp;
  sn.DiscoveryURL = o.DiscoveryURL;
  sn.LoginWaitLimit = o.LoginWaitLimit;
  sn.FetchRetryPause = o.FetchRetryPause;
  sn.Guard = [gate = m.Gate] { return gate->Check(); };
  sn.AuthError = [errors = m.AuthErrors] { return errors->Current(); };
  sn.SetAuthError = [errors = m.AuthErrors](Error err) { errors->Set(std::move(err)); };
  sn.AuthLoggedIn = [errors = m.AuthErrors] { errors->LoggedIn(); };
  sn.Settings = [store = m.SettingsStore] { return store->Get(); };
  sn.ResetSettings = [store = m.SettingsStore] { store->ResetToDefault(); };
  // The session fires this from a task of its own, which a stop may overtake: on the loop the
  // work runs either before the stop (which then ends it) or not at all.
  sn.LoggedIn = [gate = m.Gate, events = m.Events] {
    if (!gate->Loop().Post([events] { events->LoggedIn.Ready(); })) {
      log::Print("qorsad.loggedin: stopping, work not started");
    }
  };
  sn.DeviceGone = [events = m.Events] { events->DeviceDeleted.Ready(); };
  sn.StopScreenshots = [shots = m.Screenshots] { shots->Follow(false); };
  sn.UserStatus = [sources = NewStatusSources(*s.Auth, *s.AccountManager, s.Session.Account, *s.Device, *s.Backup,
                                              *s.Sync, *s.Transfers, *s.Work, m.SettingsStore, startup)] {
    return getUserStatus(sources, false);
  };
  return std::make_shared<session::Session>(std::move(sn));
}

std::shared_ptr<observecalls::ObserveCalls> NewObserveCalls(observe::Observer* observer,
                                                            std::shared_ptr<transfer::TransferBatchManager> transfers,
                                                            std::shared_ptr<backupapp::Backup> backup,
                                                            eventsubscriber::EventManager& remotePaths,
                                                            concurrent::Clock& clock, std::shared_ptr<Gate> gate,
                                                            std::shared_ptr<session::Session> session) {
  observecalls::ObserveDeps od;
  od.Observer = observer;
  auto queuedThenCurrent = [](transfer::Transfers t) {
    t.Queue.push_back(std::move(t.Current));
    return std::move(t.Queue);
  };
  od.Sources.Downloads = [transfers, queuedThenCurrent] {
    return queuedThenCurrent(transfers->ListDownloadStates());
  };
  od.Sources.Uploads = [transfers, queuedThenCurrent] {
    return queuedThenCurrent(transfers->ListUploadStates());
  };
  od.Sources.Backups = [gate, backup]() -> Result<std::vector<status::Backup>> {
    if (Error err = gate->Check(true)) return errors::Fail(err);
    const status::BackupStatus st = backup->Status(false);
    const auto& b = st.enabled().backups();
    return std::vector<status::Backup>(b.begin(), b.end());
  };
  od.RemotePaths = &remotePaths;
  od.DeviceNames = [session]() -> Result<std::vector<std::string>> {
    auto r = session->GetRemoteDeviceNames(api::GetRemoteDeviceNamesRequest());
    if (!r) return errors::Fail(r.error());
    return std::vector<std::string>(r->devicenames().begin(), r->devicenames().end());
  };
  od.Clock = &clock;
  return std::make_shared<observecalls::ObserveCalls>(std::move(od));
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

namespace {

// The session's login and device work for an import; what changes the loop's state runs on the
// gate's loop, from the import's own task.
class SessionForImport final : public ImportSession {
 public:
  SessionForImport(std::shared_ptr<Gate> gate, std::shared_ptr<session::Session> session)
      : gate_(std::move(gate)), session_(std::move(session)) {}
  void SetLoggedIn(bool in) override {
    (void)gate_->Loop().Run([&] {
      session_->SetLoggedIn(in);
      return Error();
    });
  }
  std::pair<bool, Error> DoLogin(bool reuse) override { return session_->DoLogin(reuse); }
  Error CreateDevice(const std::string& name) override {
    if (Error err = gate_->Check()) return err;
    auto created = session_->CreateDeviceNamed(name);
    return created ? Error() : created.error();
  }
  Error LinkToDevice(const qftp::Device& d) override { return session_->LinkToDevice(d); }

 private:
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<session::Session> session_;
};

// The settings store's record for an import, written on the gate's loop.
class StoreForImport final : public ImportSettings {
 public:
  StoreForImport(std::shared_ptr<Gate> gate, std::shared_ptr<SettingsStore> store)
      : gate_(std::move(gate)), store_(std::move(store)) {}
  config::UserConfig Current() override { return *store_->Get(); }
  Error Commit(config::UserConfig cfg) override {
    return gate_->Loop().Run([&] { return store_->Commit(cfg); });
  }
  bool SetPausedInMemory(bool paused) override {
    bool old = false;
    (void)gate_->Loop().Run([&] {
      store_->Change(
          [&](config::UserConfig* cfg) {
            old = cfg->user().paused();
            cfg->mutable_user()->set_paused(paused);
          },
          false);
      return Error();
    });
    return old;
  }

 private:
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<SettingsStore> store_;
};

// The sync calls' set-up of an imported sync folder.
class SyncForImport final : public ImportSyncSetup {
 public:
  explicit SyncForImport(std::shared_ptr<SyncAreas> areas) : areas_(std::move(areas)) {}
  Error Setup(const localpath::LPath& root) override { return areas_->ops->Setup(root, {}); }
  Error SetupWithNonExistingRoot(const localpath::LPath& root) override {
    return areas_->ops->SetupWithNonExistingRoot(root);
  }

 private:
  std::shared_ptr<SyncAreas> areas_;
};

// The importer and the adapters it holds by reference, kept alive together.
struct ImporterParts {
  ImporterParts(auth::Auth& auth, qftp::Devices& cloud, backupapp::Backup& backup, syncapp::Sync& sync,
                concurrent::Clock& clock, const std::shared_ptr<Gate>& gate, std::shared_ptr<session::Session> sn,
                std::shared_ptr<SettingsStore> store, std::shared_ptr<SyncAreas> areas,
                std::shared_ptr<crash::CrashReporter> reporter, std::shared_ptr<ImportOutcome> outcome,
                const std::string& hostname, const std::string& devDiscoveryURL)
      : session(gate, std::move(sn)),
        settings(gate, std::move(store)),
        syncSetup(std::move(areas)),
        sentry(std::move(reporter)),
        importer(SettingsImportDeps{auth, cloud, backup, sync, clock, session, settings, syncSetup, *sentry, hostname,
                                    devDiscoveryURL, std::move(outcome)}) {}
  SessionForImport session;
  StoreForImport settings;
  SyncForImport syncSetup;
  std::shared_ptr<crash::CrashReporter> sentry;
  SettingsImporter importer;
};

}  // namespace

std::shared_ptr<SettingsImporter> NewSettingsImporter(auth::Auth& auth, qftp::Devices& cloud, backupapp::Backup& backup,
                                                      syncapp::Sync& sync, concurrent::Clock& clock,
                                                      std::shared_ptr<Gate> gate,
                                                      std::shared_ptr<session::Session> session,
                                                      std::shared_ptr<SettingsStore> store,
                                                      std::shared_ptr<SyncAreas> syncAreas,
                                                      std::shared_ptr<crash::CrashReporter> sentry,
                                                      std::shared_ptr<ImportOutcome> outcome,
                                                      const config::RunTimeConfig& startup, const Options& o) {
  auto parts = std::make_shared<ImporterParts>(auth, cloud, backup, sync, clock, gate, std::move(session),
                                               std::move(store), std::move(syncAreas), std::move(sentry),
                                               std::move(outcome), startup.Hostname, o.DevDiscoveryURL);
  return std::shared_ptr<SettingsImporter>(parts, &parts->importer);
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
                               m.Screenshots, s.Session.StopQNote, startup.IsDesktopApp);
  m.LoginSession = NewSession(s, m, startup, o);
  m.Observe = NewObserveCalls(s.Observer.get(), s.Transfers, s.Backup, *s.RemotePathEvents, *s.rt.clock, m.Gate,
                              m.LoginSession);
  m.AccountState = NewAccountState(*s.AccountManager, m.Gate, m.LoginSession, s.Session.Account, s.Settings, *s.Hooks,
                                   *s.Sync, s.Backup, *s.Uploader, s.Session.StoreAccount, s.Identity, s.Database,
                                   s.Device, *s.rt.executor);
  m.Importer = NewSettingsImporter(*s.Auth, *s.Cloud, *s.Backup, *s.Sync, *s.rt.clock, m.Gate, m.LoginSession,
                                   m.SettingsStore, m.SyncAreas, s.Sentry, m.ImportOutcome, startup, o);
  m.AppState = NewAppState(NewStatusSources(*s.Auth, *s.AccountManager, s.Session.Account, *s.Device, *s.Backup,
                                            *s.Sync, *s.Transfers, *s.Work, m.SettingsStore, startup),
                           m.SettingsStore, m.AuthErrors, m.LoginSession, s.Sync, s.Device, s.Auth, s.AccountManager,
                           s.Work, s.Connection, s.Inbox.StateWatchers);
}

}  // namespace qorsa::daemon

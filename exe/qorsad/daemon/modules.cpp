#include "exe/qorsad/daemon/modules.h"

#include "exe/qorsad/daemon/areas.h"
#include "exe/qorsad/daemon/screenshots.h"
#include "exe/qorsad/daemon/session/session.h"
#include "exe/qorsad/daemon/settingsstore.h"
#include "pkg/log/log.h"

namespace qorsa::daemon {

std::shared_ptr<AuthErrors> NewAuthErrors(const Services& s, const Modules& m, bool desktop) {
  AuthErrorDeps d{&m.Gate->Loop(), s.Hooks.get(), s.Sync.get(), s.Backup.get(), s.Device.get(), desktop,
                  [events = m.Events] { events->LoggedIn.Ready(); },
                  [events = m.Events] { events->Maintenance.Ready(); },
                  s.Session.StopQNote,
                  [sync = s.Sync, transfers = s.Transfers, backup = s.Backup, shots = m.Screenshots,
                   stopPush = s.Session.StopQNote] {
                    session::ClearInMemoryState(*sync, *transfers, *backup, [&] { shots->Follow(false); }, stopPush);
                  },
                  m.Gate->AuthError()};
  auto errors = std::make_shared<AuthErrors>(std::move(d));
  // The facade reports from its own tasks; the stored error changes on the loop, and not once the
  // module or the gate is gone (the facade outlives both, and must not keep them).
  s.Auth->AddErrorCallback([gate = std::weak_ptr(m.Gate), weak = std::weak_ptr(errors)](const Error& err) {
    if (auto g = gate.lock()) {
      g->Report([weak, err] {
        if (auto e = weak.lock()) e->Handle(err);
      });
    }
  });
  return errors;
}

StatusSources NewStatusSources(const Services& s, const Modules& m, const config::RunTimeConfig& startup) {
  StatusSources src;
  src.Auth = s.Auth.get();
  src.AccountManager = s.AccountManager.get();
  src.Account = [account = s.Session.Account] { return *account->Get(); };
  src.Device = s.Device.get();
  src.Backup = s.Backup.get();
  src.Sync = s.Sync.get();
  src.Transfers = s.Transfers.get();
  src.Work = s.Work.get();
  src.Settings = [store = m.SettingsStore] { return store->Get(); };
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
  sn.UserStatus = [sources = NewStatusSources(s, m, startup)] { return getUserStatus(sources, false); };
  return std::make_shared<session::Session>(std::move(sn));
}

std::shared_ptr<observecalls::ObserveCalls> NewObserveCalls(const Services& s, const Modules& m) {
  observecalls::ObserveDeps od;
  od.Observer = s.Observer.get();
  auto queuedThenCurrent = [](transfer::Transfers t) {
    t.Queue.push_back(std::move(t.Current));
    return std::move(t.Queue);
  };
  od.Sources.Downloads = [transfers = s.Transfers, queuedThenCurrent] {
    return queuedThenCurrent(transfers->ListDownloadStates());
  };
  od.Sources.Uploads = [transfers = s.Transfers, queuedThenCurrent] {
    return queuedThenCurrent(transfers->ListUploadStates());
  };
  od.Sources.Backups = [gate = m.Gate, backup = s.Backup]() -> Result<std::vector<status::Backup>> {
    if (Error err = gate->Check(true)) return errors::Fail(err);
    const status::BackupStatus st = backup->Status(false);
    const auto& b = st.enabled().backups();
    return std::vector<status::Backup>(b.begin(), b.end());
  };
  od.RemotePaths = s.RemotePathEvents.get();
  od.DeviceNames = [session = m.LoginSession]() -> Result<std::vector<std::string>> {
    auto r = session->GetRemoteDeviceNames(api::GetRemoteDeviceNamesRequest());
    if (!r) return errors::Fail(r.error());
    return std::vector<std::string>(r->devicenames().begin(), r->devicenames().end());
  };
  od.Clock = s.rt.clock;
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

std::shared_ptr<AccountState> NewAccountState(const Services& s, const Modules& m) {
  AccountStateDeps ad;
  ad.Hooks = s.Hooks.get();
  ad.Sync = s.Sync.get();
  ad.Backup = s.Backup.get();
  ad.Uploader = s.Uploader.get();
  ad.SyncEnabled = [store = m.SettingsStore] { return store->Get()->sync().enabled(); };
  ad.Paused = [store = m.SettingsStore] { return store->Get()->user().paused(); };
  ad.Current = [account = s.Session.Account] { return *account->Get(); };
  // The session publishes the account; it changes on the loop, and not once the session is gone.
  ad.SetCurrent = [gate = m.Gate, session = std::weak_ptr(m.LoginSession)](const account::Account& acc) {
    gate->Report([session, acc] {
      if (auto sn = session.lock()) sn->SetAccount(acc);
    });
  };
  ad.Store = s.Session.StoreAccount;
  ad.SetCustomer = [identity = s.Identity](const account::Customer& c) { identity->SetCustomer(&c); };
  ad.SaveDeviceConfig = [db = s.Database, device = s.Device] {
    if (Error err = db->SaveConfig(device->Get())) log::Printf("qorsad.account.saveConfig => {}", err.Message());
  };
  // Behind the snapshot reported just before it on the loop: the scan reads the account, and
  // one posted straight away could still find it locked.
  ad.ScanAll = [rt = s.rt, gate = m.Gate, account = s.Session.Account, backup = s.Backup] {
    gate->Report([rt, gate, account, backup] {
      (void)rt.executor->Post([gate, account, backup] { (void)ScanBackups(*gate, *account->Get(), *backup, {}); });
    });
  };
  auto state = std::make_shared<AccountState>(std::move(ad));
  // The manager outlives the module and must not keep it.
  s.AccountManager->SubscribeChanges([weak = std::weak_ptr(state)](const account::Account& acc, account::AccountUpdate u) {
    if (auto st = weak.lock()) return st->UpdateAccount(acc, u);
    return false;
  });
  return state;
}

std::shared_ptr<SettingsImporter> NewSettingsImporter(const Services& s, const Modules& m,
                                                      const config::RunTimeConfig& startup, const Options& o) {
  SettingsImportDeps id;
  id.Auth = s.Auth.get();
  id.Cloud = s.Cloud.get();
  id.Backup = s.Backup.get();
  id.Sync = s.Sync.get();
  id.Clock = s.rt.clock;
  id.Hostname = startup.Hostname;
  id.DevDiscoveryURL = o.DevDiscoveryURL;
  id.SetLoggedIn = [gate = m.Gate, session = m.LoginSession](bool in) {
    (void)gate->Loop().Run([&] {
      session->SetLoggedIn(in);
      return Error();
    });
  };
  id.DoLogin = [session = m.LoginSession](bool reuse) { return session->DoLogin(reuse); };
  id.CurrentConfig = [store = m.SettingsStore] { return *store->Get(); };
  id.CommitSettings = [gate = m.Gate, store = m.SettingsStore](config::UserConfig cfg) {
    return gate->Loop().Run([&] { return store->Commit(cfg); });
  };
  id.SetPausedInMemory = [gate = m.Gate, store = m.SettingsStore](bool paused) {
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
  id.CreateDevice = [gate = m.Gate, session = m.LoginSession](const std::string& name) {
    if (Error err = gate->Check()) return err;
    auto created = session->CreateDeviceNamed(name);
    return created ? Error() : created.error();
  };
  id.LinkToDevice = [session = m.LoginSession](const qftp::Device& d) { return session->LinkToDevice(d); };
  id.SyncSetup = [areas = m.SyncAreas](const localpath::LPath& root) { return areas->ops->Setup(root, {}); };
  id.SyncSetupWithNonExistingRoot = [areas = m.SyncAreas](const localpath::LPath& root) {
    return areas->ops->SetupWithNonExistingRoot(root);
  };
  id.Breadcrumb = [sentry = s.Sentry](std::string_view category, std::string_view message) {
    sentry->Breadcrumb(category, message, "info");
  };
  id.ReportError = [sentry = s.Sentry](const Error& err) { sentry->Capture(err.Message(), ""); };
  id.FlushReports = [sentry = s.Sentry](std::chrono::milliseconds limit) { sentry->Flush(limit); };
  id.Outcome = m.ImportOutcome;
  return std::make_shared<SettingsImporter>(std::move(id));
}

std::shared_ptr<ApplicationState> NewAppState(const Services& s, const Modules& m,
                                              const config::RunTimeConfig& startup) {
  // Its inputs are snapshots, so it never waits for the loop.
  ApplicationStateConfig ac;
  ac.Paused = [store = m.SettingsStore] { return store->Get()->user().paused(); };
  ac.Working = [work = s.Work] { return work->IsWorking(); };
  ac.Maintenance = [errors = m.AuthErrors] { return errors::Is(errors->Current(), auth::ErrMaintenance()); };
  ac.User = [sources = NewStatusSources(s, m, startup)] { return getUserStatus(sources, false); };
  ac.Error = [sync = s.Sync, session = m.LoginSession, device = s.Device, auth = s.Auth, accounts = s.AccountManager] {
    return MakeAppStateError(sync->HasErrors(), sync->IsRestarting(), session->DeviceDeleted(), device->Get().DeviceName,
                             auth->HasBeenLoggedout(), accounts->Get());
  };
  ac.State = s.Connection;
  ac.Watchers = s.Inbox.StateWatchers;
  return NewApplicationState(std::move(ac));
}

AppStateEvents NewAppStateEvents(const Services& s, const Modules& m) {
  AppStateEvents events;
  events.OnMaintenance = [e = m.Events](std::function<bool()> f) { e->Maintenance.Do(std::move(f)); };
  events.OnBackupHint = [backup = s.Backup](std::function<void(std::string_view)> f) {
    backup->AddUpdateListener(std::move(f));
  };
  events.OnAccountUpdate = [accounts = s.AccountManager](std::function<bool()> f) {
    accounts->Subscribe([f = std::move(f)](const account::Account&) { return f(); });
  };
  events.OnDeviceDeleted = [e = m.Events](std::function<bool()> f) { e->DeviceDeleted.Do(std::move(f)); };
  events.OnWorkChange = [work = s.Work](std::function<void()> f) { work->Subscribe(std::move(f)); };
  events.OnTransfersChange = [transfers = s.Transfers](std::function<void()> f) {
    transfers->AddObserver(std::move(f));
  };
  return events;
}

void BuildLoopModules(const Services& s, Modules& m, const config::RunTimeConfig& startup, LoopModuleParts parts,
                      const Options& o) {
  m.SettingsStore = NewSettingsStore(s, m, startup, std::move(parts.Proxy), o.CrashFlush);
  m.Pause = NewPause(s, m, startup.Hostname, std::move(parts.ClearStats));
  m.SyncAreas = NewSyncAreas(s, m, startup, std::move(parts.Support));
  m.HookOps = NewHookOps(s, m, startup);
  m.AuthErrors = NewAuthErrors(s, m, startup.IsDesktopApp);
  m.LoginSession = NewSession(s, m, startup, o);
  m.Observe = NewObserveCalls(s, m);
  m.AccountState = NewAccountState(s, m);
  m.Importer = NewSettingsImporter(s, m, startup, o);
  m.AppState = NewAppState(s, m, startup);
}

}  // namespace qorsa::daemon

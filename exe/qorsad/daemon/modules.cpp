#include "exe/qorsad/daemon/modules.h"

#include <optional>

#include "exe/qorsad/daemon/areas.h"
#include "exe/qorsad/daemon/screenshots.h"
#include "exe/qorsad/daemon/session/session.h"
#include "exe/qorsad/daemon/settingsstore.h"
#include "pkg/log/log.h"

namespace qorsa::daemon {

namespace {

// The stored error over the daemon's services as a logout leaves them; it holds the ready events
// it fires and the services it stops.
class HeldAuthErrors final : public LoggedOutState {
 public:
  // Initialisation follows the order of declaration, not of this list. The stored error's
  // dependencies are read from the members, because the moved-from parameters are null by then.
  // The hook manager and the device come in as plain references and are not kept alive here.
  HeldAuthErrors(std::shared_ptr<Gate> gate, std::shared_ptr<ReadyEvents> events, hook::Manager& hooks,
                 std::shared_ptr<syncapp::Sync> sync, std::shared_ptr<backupapp::Backup> backup, device::Device& device,
                 std::shared_ptr<transfer::TransferBatchManager> transfers, std::shared_ptr<Screenshots> shots,
                 std::shared_ptr<session::LoginConnections> connections, bool desktop)
      : gate_(std::move(gate)),
        events_(std::move(events)),
        sync_(std::move(sync)),
        backup_(std::move(backup)),
        transfers_(std::move(transfers)),
        shots_(std::move(shots)),
        connections_(std::move(connections)),
        errors(AuthErrorDeps{gate_->Loop(), hooks, *sync_, *backup_, device, desktop, events_->LoggedIn,
                             events_->Maintenance, *this, gate_->AuthError()}) {}
  void StopPushEvents() override { connections_->StopPushEvents(); }
  // The work is shared with the session's code; this passes the services to clear and two
  // callbacks, one to stop following screenshots and one to stop push events. Both callbacks use
  // members of this object, which lives as long as the stored error that calls it.
  void ClearInMemoryState() override {
    session::ClearInMemoryState(*sync_, *transfers_, *backup_, [&] { shots_->Follow(false); },
                                [&] { connections_->StopPushEvents(); });
  }

 private:
  // These owners back the references handed to the stored error. Dropping one because it looks
  // unread would leave the error with a reference nobody here keeps valid.
  const std::shared_ptr<Gate> gate_;
  const std::shared_ptr<ReadyEvents> events_;
  const std::shared_ptr<syncapp::Sync> sync_;
  const std::shared_ptr<backupapp::Backup> backup_;
  const std::shared_ptr<transfer::TransferBatchManager> transfers_;
  const std::shared_ptr<Screenshots> shots_;
  const std::shared_ptr<session::LoginConnections> connections_;

 public:
  // Declared last on purpose: it is built after the members it refers to and destroyed before
  // them. Moving it up would make its constructor arguments read members that do not exist yet.
  AuthErrors errors;
};

}  // namespace

std::shared_ptr<AuthErrors> NewAuthErrors(std::shared_ptr<Gate> gate, std::shared_ptr<ReadyEvents> events,
                                          auth::Auth& auth, hook::Manager& hooks, std::shared_ptr<syncapp::Sync> sync,
                                          std::shared_ptr<backupapp::Backup> backup, device::Device& device,
                                          std::shared_ptr<transfer::TransferBatchManager> transfers,
                                          std::shared_ptr<Screenshots> shots,
                                          std::shared_ptr<session::LoginConnections> connections, bool desktop) {
  // The gate is copied and not moved, as the callback below still needs it; the other shared
  // pointers are handed over.
  auto held = std::make_shared<HeldAuthErrors>(gate, std::move(events), hooks, std::move(sync), std::move(backup),
                                               device, std::move(transfers), std::move(shots), std::move(connections),
                                               desktop);
  // This pointer shares ownership of the whole holder but points at the error inside it. Whoever
  // keeps the result keeps the services alive too, and a weak pointer made from it expires
  // together with the holder.
  std::shared_ptr<AuthErrors> errors(held, &held->errors);
  // The facade reports from its own tasks; the stored error changes on the loop, and not once the
  // module or the gate is gone (the facade outlives both, and must not keep them).
  auth.AddErrorCallback([gate = std::weak_ptr(gate), weak = std::weak_ptr(errors)](const Error& err) {
    // The two weak pointers are locked at different moments: the gate on the reporting task, the
    // error later on the loop. A report still queued when the module goes therefore finds nothing
    // and ends. The error value is copied into the job, since the callback's reference need not
    // last until the loop gets there.
    if (auto g = gate.lock()) {
      g->Report([weak, err] {
        if (auto e = weak.lock()) e->Handle(err);
      });
    }
  });
  return errors;
}

// Services passed by reference are stored as plain pointers, so they must outlive whoever holds
// the result; the account and settings feeds are shared and kept alive by it. The function builds
// a fresh value at each call, which lets the session and the application state each own one.
StatusSources NewStatusSources(auth::Auth& auth, account::AccountManager& accounts,
                               std::shared_ptr<loop::Feed<account::Account>> account, device::Device& device,
                               backupapp::Backup& backup, syncapp::Sync& sync,
                               transfer::TransferBatchManager& transfers, workingtree::WorkWatcher& work,
                               std::shared_ptr<config::SettingsFeed> settings,
                               const config::RunTimeConfig& startup) {
  StatusSources src;
  src.Auth = &auth;
  src.AccountManager = &accounts;
  src.Account = std::move(account);
  src.Device = &device;
  src.Backup = &backup;
  src.Sync = &sync;
  src.Transfers = &transfers;
  src.Work = &work;
  src.Settings = std::move(settings);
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
  // The listing is asked anew at each call, with the cache passed along as a plain pointer that
  // this object keeps valid. Nothing is remembered here between calls.
  Result<std::vector<qftp::Device>> ListRemoteDevices() override { return remote::ListDevices(*files_, cache_.get()); }

 private:
  std::shared_ptr<remote::RemoteFiles> files_;
  std::shared_ptr<remote::Store> cache_;
};

// The stores of the data directory and the tables that the session closes, reopens and resets.
class SessionStores final : public session::LoginStores {
 public:
  SessionStores(std::shared_ptr<session::AccountCache> record, std::shared_ptr<session::LogFile> log,
                std::shared_ptr<localfiles::LocalFileDB> files, std::shared_ptr<CacheFile> cache,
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
    Error cache = cache_->Close();
    return filesErr ? filesErr : cache;
  }
  Error ReopenStores() override {
    Error filesErr = files_->Reopen();
    Error cache = cache_->Reopen();
    return filesErr ? filesErr : cache;
  }
  void ResetDeviceNames() override { translator_->Reset(); }
  void ResetBusyPaths() override { work_->Reset(); }
  Error ResetSync() override { return areas_->ops->Reset(); }

 private:
  std::shared_ptr<session::AccountCache> record_;
  std::shared_ptr<session::LogFile> log_;
  std::shared_ptr<localfiles::LocalFileDB> files_;
  std::shared_ptr<CacheFile> cache_;
  std::shared_ptr<remote::PathTranslator> translator_;
  std::shared_ptr<workingtree::WorkWatcher> work_;
  std::shared_ptr<SyncAreas> areas_;
};

// The gate guards the session's device calls; its loop runs the events the session fires.
class GateOwner final : public session::SessionOwner {
 public:
  GateOwner(std::shared_ptr<Gate> gate, std::shared_ptr<ReadyEvents> events)
      : gate_(std::move(gate)), events_(std::move(events)) {}
  // The check runs at the moment of each guarded call, so its answer can change during the
  // session's life.
  Error Guard() override { return gate_->Check(); }
  // The session fires this from a task of its own, which a stop may overtake: on the loop the
  // work runs either before the stop (which then ends it) or not at all.
  void LoggedIn() override {
    // The job carries its own share of the events and does not touch this object, which may be
    // gone when the loop runs it. Post answers false when the loop takes no more work; the login
    // work is then skipped and a log line is all that remains.
    if (!gate_->Loop().Post([events = events_] { events->LoggedIn.Ready(); })) {
      log::Print("qorsad.loggedin: stopping, work not started");
    }
  }
  // Fired directly on the calling task, unlike LoggedIn, which goes through the loop.
  void DeviceGone() override { events_->DeviceDeleted.Ready(); }

 private:
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<ReadyEvents> events_;
};

// Gives the session the same stored error that the facade's callback changes, so both sides see
// one value. It adds no locking or switch to the loop of its own; a caller of Set or LoggedIn must
// already be where the stored error may change.
class AuthErrorsState final : public session::StoredAuthError {
 public:
  explicit AuthErrorsState(std::shared_ptr<AuthErrors> errors) : errors_(std::move(errors)) {}
  Error Current() override { return errors_->Current(); }
  void Set(Error err) override { errors_->Set(std::move(err)); }
  void LoggedIn() override { errors_->LoggedIn(); }

 private:
  std::shared_ptr<AuthErrors> errors_;
};

// Reads return a shared, constant snapshot: a caller may hold it across a later reset without
// seeing it change, and must fetch again to see new settings.
class StoreSettings final : public session::SettingsRecord {
 public:
  explicit StoreSettings(std::shared_ptr<SettingsStore> store) : store_(std::move(store)) {}
  std::shared_ptr<const config::UserConfig> Get() override { return store_->Get(); }
  void ResetToDefault() override { store_->ResetToDefault(); }

 private:
  std::shared_ptr<SettingsStore> store_;
};

// The session can stop following screenshots through this but has no way to start it. The logout
// clean-up above makes the same call.
class ScreenshotsCapture final : public session::ScreenCapture {
 public:
  explicit ScreenshotsCapture(std::shared_ptr<Screenshots> shots) : shots_(std::move(shots)) {}
  void Stop() override { shots_->Follow(false); }

 private:
  std::shared_ptr<Screenshots> shots_;
};

// Keeps its own copy of the sources and computes the user status at each call. The sources hold
// plain pointers to most services, so those services must outlive the session.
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
  std::shared_ptr<session::ActivityReport> activity;
  std::shared_ptr<loop::Feed<bool>> loggedIn;
  std::shared_ptr<loop::Feed<account::Account>> account;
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
    std::shared_ptr<session::LogFile> log, std::shared_ptr<session::ActivityReport> activity,
    std::shared_ptr<loop::Feed<bool>> loggedIn, std::shared_ptr<loop::Feed<account::Account>> account,
    std::shared_ptr<localfiles::LocalFileDB> localFiles, std::shared_ptr<CacheFile> cache,
    std::shared_ptr<remote::PathTranslator> translator, std::shared_ptr<workingtree::WorkWatcher> work,
    const RemoteListings& listings, std::shared_ptr<SyncAreas> syncAreas, std::shared_ptr<AuthErrors> authErrors,
    std::shared_ptr<SettingsStore> store, std::shared_ptr<Screenshots> shots, StatusSources status,
    const config::RunTimeConfig& startup, const Options& o) {
  auto kept = std::make_shared<KeptSession>();
  kept->devices = std::move(devices);
  kept->connections = std::move(connections);
  kept->activity = std::move(activity);
  kept->loggedIn = std::move(loggedIn);
  kept->account = std::move(account);
  kept->listed.emplace(listings.Files, listings.Cache);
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
      .Activity = *kept->activity,
      .LoggedIn = *kept->loggedIn,
      .Account = *kept->account,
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
  // The gate is asked first, and its error goes to the stream instead of a status. The entries are
  // copied into a vector because the list belongs to the local status value, which ends with this
  // call.
  Result<std::vector<status::Backup>> Backups() override {
    if (Error err = gate_->Check(true)) return errors::Fail(err);
    const status::BackupStatus st = backup_->Status(false);
    const auto& b = st.enabled().backups();
    return std::vector<status::Backup>(b.begin(), b.end());
  }
  // Asks the session with an empty request and unpacks the reply into plain strings, so the
  // observe code needs no knowledge of the message type. An error from the session is passed on
  // unchanged.
  Result<std::vector<std::string>> DeviceNames() override {
    auto r = session_->GetRemoteDeviceNames(api::GetRemoteDeviceNamesRequest());
    if (!r) return errors::Fail(r.error());
    return std::vector<std::string>(r->devicenames().begin(), r->devicenames().end());
  }

 private:
  // The running transfer is placed after the waiting ones: a queue of A and B with C current gives
  // A, B, C. Current is appended whatever it holds, so the result has at least one element even
  // with an empty queue.
  static std::vector<transfer::TransferState> queuedThenCurrent(transfer::Transfers t) {
    t.Queue.push_back(std::move(t.Current));
    // The explicit move is needed because Queue is a member of the parameter; without it the
    // return would copy the vector.
    return std::move(t.Queue);
  }

  std::shared_ptr<transfer::TransferBatchManager> transfers_;
  std::shared_ptr<backupapp::Backup> backup_;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<session::Session> session_;
};

// The sources come first so that they outlive the calls that refer to them; swapping the two would
// destroy the sources while the calls still stand.
struct KeptObserveCalls {
  std::optional<ObserveSources> sources;
  std::optional<observecalls::ObserveCalls> calls;
};

}  // namespace

// The observer, the remote path events and the clock are passed on as plain pointers and must
// outlive the result. The shared services move into the sources and stay alive with it.
std::shared_ptr<observecalls::ObserveCalls> NewObserveCalls(observe::Observer* observer,
                                                            std::shared_ptr<transfer::TransferBatchManager> transfers,
                                                            std::shared_ptr<backupapp::Backup> backup,
                                                            eventsubscriber::EventManager& remotePaths,
                                                            concurrent::Clock& clock, std::shared_ptr<Gate> gate,
                                                            std::shared_ptr<session::Session> session) {
  auto kept = std::make_shared<KeptObserveCalls>();
  kept->sources.emplace(std::move(transfers), std::move(backup), std::move(gate), std::move(session));
  // One object fills two roles here, as the source of transfers and backups and as the source of
  // device names, so both entries refer to the same sources.
  kept->calls.emplace(observecalls::ObserveDeps{
      .Observer = observer,
      .Sources = *kept->sources,
      .RemotePaths = &remotePaths,
      .Devices = *kept->sources,
      .Clock = &clock,
  });
  // Shares ownership of the block, so the sources last as long as someone holds the calls.
  return std::shared_ptr<observecalls::ObserveCalls>(kept, &*kept->calls);
}

// Schedules a scan of the given paths once the gate and the account allow it. The steps stop at
// the first error: a locked account, for example, returns its error without entering the loop. The
// function waits for the loop's answer, so it belongs on a task other than the loop's own.
Error ScanBackups(Gate& gate, const account::Account& acc, backupapp::Backup& backup,
                  const std::vector<localpath::LPath>& paths) {
  Error err = gate.Check();
  if (!err) err = acc.IsLocked();
  if (!err) {
    err = gate.Loop().Run([&] {
      // Reached just when both checks have passed, so a refused scan does not count as use of the
      // gate. The captures by reference hold because Run returns after the job has given its
      // result.
      gate.Used();
      return backup.Scan(paths);
    });
  }
  // Failures from the checks, from the loop and from the scan itself all arrive here. Logging them
  // at this point lets a caller such as ScanAll drop the returned error without losing the
  // message.
  if (err) log::Printf("Error scheduling scan: {}", err.Message());
  return err;
}

namespace {

// The account's reactions over the daemon's parts a snapshot reaches; it holds the feeds it reads
// and the parts it calls.
class HeldAccountState final : public AccountStatePorts {
 public:
  // The backup, settings and account references given to the state come from the members, since
  // the parameters have been moved from. Hooks, sync, uploader and executor are plain references
  // that the caller must keep alive.
  HeldAccountState(std::shared_ptr<Gate> gate, std::shared_ptr<session::Session> session,
                   std::shared_ptr<loop::Feed<account::Account>> account,
                   std::shared_ptr<config::SettingsFeed> settings, hook::Manager& hooks, syncapp::Sync& sync,
                   std::shared_ptr<backupapp::Backup> backup, qftp::Uploader& uploader,
                   std::shared_ptr<session::AccountCache> cache, std::shared_ptr<qftp::Identity> identity,
                   std::shared_ptr<database::Database> db,
                   std::shared_ptr<device::Device> device, concurrent::Executor& executor)
      : gate_(std::move(gate)),
        session_(session),
        account_(std::move(account)),
        settings_(std::move(settings)),
        backup_(std::move(backup)),
        cache_(std::move(cache)),
        identity_(std::move(identity)),
        db_(std::move(db)),
        device_(std::move(device)),
        executor_(executor),
        state(AccountStateDeps{hooks, sync, *backup_, uploader, *settings_, *account_, *this}) {}

  // Runs on the task that brings the account change. The identity is updated and the record stored
  // right here, while the session's copy follows on the loop, so the stored record can be newer
  // than what the session shows for a moment.
  void Publish(const account::Account& next) override {
    identity_->SetCustomer(&next.Info);
    // The session publishes the account; it changes on the loop, and not once the session is gone.
    gate_->Report([session = session_, next] {
      // The snapshot was copied into the job because the caller's reference may have ended by now.
      // If the session has gone in the meantime, the update is dropped.
      if (auto sn = session.lock()) sn->SetAccount(next);
    });
    (void)cache_->Store(next);
  }
  // Writes the device's current configuration to the database. The interface has no way to return
  // an error, so a failure ends in the log and the account update goes on.
  void SaveDeviceConfig() override {
    if (Error err = db_->SaveConfig(device_->Get())) log::Printf("qorsad.account.saveConfig => {}", err.Message());
  }
  // Behind the snapshot reported just before it on the loop: the scan reads the account, and
  // one posted straight away could still find it locked.
  void ScanAll() override {
    // Two hops are needed. The first puts the request behind the account snapshot queued on the
    // loop; the second moves it to the executor, because ScanBackups waits for the loop and would
    // otherwise do so from the loop itself. The account is read in the last step, when the
    // snapshot has been applied. The jobs hold shares of what they use, except the executor, which
    // is a plain pointer.
    gate_->Report([executor = &executor_, gate = gate_, account = account_, backup = backup_] {
      (void)executor->Post([gate, account, backup] { (void)ScanBackups(*gate, *account->Get(), *backup, {}); });
    });
  }

 private:
  const std::shared_ptr<Gate> gate_;
  // Weak, so that the account reactions do not keep the session alive after its other holders have
  // let it go.
  const std::weak_ptr<session::Session> session_;
  const std::shared_ptr<loop::Feed<account::Account>> account_;
  const std::shared_ptr<config::SettingsFeed> settings_;
  const std::shared_ptr<backupapp::Backup> backup_;
  const std::shared_ptr<session::AccountCache> cache_;
  const std::shared_ptr<qftp::Identity> identity_;
  const std::shared_ptr<database::Database> db_;
  const std::shared_ptr<device::Device> device_;
  concurrent::Executor& executor_;

 public:
  // Last for the same reason as in the holder of the stored error: it refers to the members above
  // and to this object's own methods.
  AccountState state;
};

}  // namespace

// Builds the reactions and subscribes them to the account manager in one step, so account changes
// can arrive as soon as this returns, or even before. Everything the reactions use must be ready
// by then.
std::shared_ptr<AccountState> NewAccountState(account::AccountManager& accounts, std::shared_ptr<Gate> gate,
                                              std::shared_ptr<session::Session> session,
                                              std::shared_ptr<loop::Feed<account::Account>> account,
                                              std::shared_ptr<config::SettingsFeed> settings, hook::Manager& hooks,
                                              syncapp::Sync& sync, std::shared_ptr<backupapp::Backup> backup,
                                              qftp::Uploader& uploader,
                                              std::shared_ptr<session::AccountCache> cache,
                                              std::shared_ptr<qftp::Identity> identity,
                                              std::shared_ptr<database::Database> db,
                                              std::shared_ptr<device::Device> device, concurrent::Executor& executor) {
  auto held = std::make_shared<HeldAccountState>(std::move(gate), std::move(session), std::move(account),
                                                 std::move(settings), hooks, sync, std::move(backup), uploader,
                                                 std::move(cache), std::move(identity), std::move(db),
                                                 std::move(device), executor);
  // The weak pointer given to the manager is made from this one, so it stays valid while somebody
  // holds the returned state and expires when the last holder drops it.
  std::shared_ptr<AccountState> state(held, &held->state);
  // The manager outlives the module and must not keep it.
  accounts.SubscribeChanges([weak = std::weak_ptr(state)](const account::Account& acc, account::AccountUpdate u) {
    // The pointer from lock keeps the state alive for the length of the update, even if its last
    // outside holder lets go meanwhile. Once it has gone, the callback answers false and touches
    // nothing.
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
      // The job must return an error value, so it gives an empty one. The interface returns
      // nothing, so the outcome of Run is discarded too; the call still waits, and a login started
      // afterwards comes after this change.
      session_->SetLoggedIn(in);
      return Error();
    });
  }
  // Runs on the import's own task and not inside a loop job, so the loop stays free for other work
  // during the login.
  std::pair<bool, Error> DoLogin(bool reuse) override { return session_->DoLogin(reuse); }
  // The gate is checked before the cloud is asked for a device. The import needs to know just
  // whether it worked, so the created device is dropped and a failure is passed on.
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
  // Returns a copy of the snapshot, which the import may edit freely; nothing reaches the store
  // until Commit is called with the result.
  config::UserConfig Current() override { return *store_->Get(); }
  // Commit runs on the loop like other changes of the store, and its error comes back through Run.
  // The reference to the parameter stays valid because this call waits for the job.
  Error Commit(config::UserConfig cfg) override {
    return gate_->Loop().Run([&] { return store_->Commit(cfg); });
  }
  // Sets the pause flag and returns the value it had, so that the import can put it back later.
  // With a paused configuration and the argument false it returns true and leaves the flag false.
  bool SetPausedInMemory(bool paused) override {
    // Also the answer if the loop does not run the job: the flag is then untouched and the
    // previous value is reported as false.
    bool old = false;
    (void)gate_->Loop().Run([&] {
      store_->Change(
          [&](config::UserConfig* cfg) {
            // The old value must be read before the line below overwrites it. Both happen inside
            // one change on the loop, so no other loop job can slip in between.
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
  // Fills in the second argument of the operation with an empty value, as the import has nothing
  // but the folder to give.
  Error Setup(const localpath::LPath& root) override { return areas_->ops->Setup(root, {}); }
  Error SetupWithNonExistingRoot(const localpath::LPath& root) override {
    return areas_->ops->SetupWithNonExistingRoot(root);
  }

 private:
  std::shared_ptr<SyncAreas> areas_;
};

// The importer and the adapters it holds by reference, kept alive together.
struct ImporterParts {
  // The parameters sn, store, areas and reporter are moved into members first, and the importer is
  // then built from those members. The names session, settings, syncSetup and sentry in its
  // dependencies therefore mean the members. The gate arrives by constant reference because two
  // adapters each take their own share.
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
  // The adapters and the crash reporter must stay above the importer, which refers to them:
  // construction runs downwards and destruction upwards.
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
  // The gate is passed without a move, since the constructor makes the copies it needs. The host
  // name comes from the startup configuration and the discovery address from the options.
  auto parts = std::make_shared<ImporterParts>(auth, cloud, backup, sync, clock, gate, std::move(session),
                                               std::move(store), std::move(syncAreas), std::move(sentry),
                                               std::move(outcome), startup.Hostname, o.DevDiscoveryURL);
  // The result owns all the parts, so an import that holds this pointer also holds its session,
  // settings and sync adapters.
  return std::shared_ptr<SettingsImporter>(parts, &parts->importer);
}

namespace {

// The application state's inputs: the snapshots of the settings feed and of the stored
// authentication error, the busy-path registry, the status records, and the errors of sync, the
// session's device check, the facade and the account manager. They are snapshots, so an evaluation
// never waits for the loop.
class DaemonAppStateInputs final : public AppStateInputs {
 public:
  DaemonAppStateInputs(StatusSources sources, std::shared_ptr<config::SettingsFeed> settings,
                       std::shared_ptr<AuthErrors> authErrors, std::shared_ptr<session::Session> session,
                       std::shared_ptr<syncapp::Sync> sync, std::shared_ptr<device::Device> device,
                       std::shared_ptr<auth::Auth> auth, std::shared_ptr<account::AccountManager> accounts,
                       std::shared_ptr<workingtree::WorkWatcher> work)
      : sources_(std::move(sources)),
        settings_(std::move(settings)),
        authErrors_(std::move(authErrors)),
        session_(std::move(session)),
        sync_(std::move(sync)),
        device_(std::move(device)),
        auth_(std::move(auth)),
        accounts_(std::move(accounts)),
        work_(std::move(work)) {}

  bool Paused() override { return settings_->Get()->user().paused(); }
  bool Working() override { return work_->IsWorking(); }
  bool Maintenance() override { return errors::Is(authErrors_->Current(), auth::ErrMaintenance()); }
  status::User User() override { return getUserStatus(sources_, false); }
  appStateError Error() override {
    return MakeAppStateError(sync_->HasErrors(), sync_->IsRestarting(), session_->DeviceDeleted(),
                             device_->Get().DeviceName, auth_->HasBeenLoggedout(), accounts_->Get());
  }

 private:
  const StatusSources sources_;
  const std::shared_ptr<config::SettingsFeed> settings_;
  const std::shared_ptr<AuthErrors> authErrors_;
  const std::shared_ptr<session::Session> session_;
  const std::shared_ptr<syncapp::Sync> sync_;
  const std::shared_ptr<device::Device> device_;
  const std::shared_ptr<auth::Auth> auth_;
  const std::shared_ptr<account::AccountManager> accounts_;
  const std::shared_ptr<workingtree::WorkWatcher> work_;
};

}  // namespace

std::shared_ptr<ApplicationState> NewAppState(StatusSources sources, std::shared_ptr<config::SettingsFeed> settings,
                                              std::shared_ptr<AuthErrors> authErrors,
                                              std::shared_ptr<session::Session> session,
                                              std::shared_ptr<syncapp::Sync> sync,
                                              std::shared_ptr<device::Device> device,
                                              std::shared_ptr<auth::Auth> auth,
                                              std::shared_ptr<account::AccountManager> accounts,
                                              std::shared_ptr<workingtree::WorkWatcher> work,
                                              std::shared_ptr<connectionstate::State> connection,
                                              std::shared_ptr<AppStateWatchers> watchers) {
  ApplicationStateConfig ac;
  ac.Inputs = std::make_shared<DaemonAppStateInputs>(std::move(sources), std::move(settings), std::move(authErrors),
                                                     std::move(session), std::move(sync), std::move(device),
                                                     std::move(auth), std::move(accounts), std::move(work));
  ac.State = std::move(connection);
  ac.Watchers = std::move(watchers);
  return NewApplicationState(std::move(ac));
}

// Collects the event sources that should trigger an evaluation of the application state and
// subscribes to nothing itself. The maintenance and device-deleted events come from the ready
// events, the same type through which the stored error and the session's owner announce them.
AppStateEvents NewAppStateEvents(ReadyEvents& ready, backupapp::Backup& backup, account::AccountManager& accounts,
                                 workingtree::WorkWatcher& work, transfer::TransferBatchManager& transfers) {
  return AppStateEvents{.Maintenance = ready.Maintenance,
                        .Backup = backup,
                        .Accounts = accounts,
                        .DeviceDeleted = ready.DeviceDeleted,
                        .Work = work,
                        .Transfers = transfers};
}

Error BuildLoopModules(const Services& s, Modules& m, const config::RunTimeConfig& startup, LoopModuleParts parts,
                       const Options& o) {
  // Before anything is built on them: a service left out is named, not dereferenced.
  if (const char* missing = MissingService(s)) return errors::Errorf("qorsad.init: no {}", missing);
  for (auto [missing, name] : {std::pair{!parts.Proxy, "Proxy"}, std::pair{!parts.Support.Diagnostics, "Diagnostics"},
                               std::pair{!parts.Support.CheckFeature, "CheckFeature"},
                               std::pair{!parts.Support.SendFeedback, "SendFeedback"},
                               std::pair{!m.Gate, "Gate"}, std::pair{!m.Screenshots, "Screenshots"},
                               std::pair{!m.Events, "Events"}, std::pair{!m.ImportOutcome, "ImportOutcome"},
                               std::pair{!s.Listings.Files, "Listings.Files"}}) {
    if (missing) return errors::Errorf("qorsad.init: no {}", name);
  }
  m.SettingsStore = NewSettingsStore(
      s.rt, s.Settings, s.PasswordKey, m.Gate, m.Screenshots, *s.Backup, *s.Sync, *s.AccountManager, *s.Uploader,
      *s.Downloader, {*s.DownloadThrottler, *s.UploadThrottler, *s.ChecksumThrottler}, *s.Sentry, startup,
      parts.Proxy, o.CrashFlush);
  m.Pause = NewPause(*s.rt.clock, *s.Hooks, *s.Transfers, *s.Backup, *s.Sync, m.SettingsStore, s.Settings,
                     s.Session.Account, startup.Hostname, parts.Stats);
  m.SyncAreas = NewSyncAreas(*s.Sync, m.Gate, m.SettingsStore, m.ImportOutcome, s.Auth, *s.Device, *s.Sentry,
                             *s.rt.clock, *s.SyncRemoteTop, startup, std::move(parts.Proxy),
                             std::move(parts.Support));
  m.HookOps = NewHookOps(*s.Hooks, *s.rt.env, m.Gate, startup);
  m.AuthErrors = NewAuthErrors(m.Gate, m.Events, *s.Auth, *s.Hooks, s.Sync, s.Backup, *s.Device, s.Transfers,
                               m.Screenshots, s.Session.Connections, startup.IsDesktopApp);
  m.LoginSession = NewSession(s.rt, m.Gate, m.Events, *s.Auth, *s.AccountManager, *s.Device, *s.Database, *s.Backup,
                              *s.Sync, *s.Hooks, *s.Transfers, *s.Cloud, *s.Sentry, *s.Identity, s.Session.Devices,
                              s.Session.Cache, s.Session.Connections, s.Session.Log, s.Session.Activity,
                              s.Session.LoggedIn, s.Session.Account, s.LocalFiles, s.Cache, s.Translator, s.Work,
                              s.Listings, m.SyncAreas, m.AuthErrors, m.SettingsStore, m.Screenshots,
                              NewStatusSources(*s.Auth, *s.AccountManager, s.Session.Account, *s.Device, *s.Backup,
                                               *s.Sync, *s.Transfers, *s.Work, s.Settings, startup),
                              startup, o);
  m.Observe = NewObserveCalls(s.Observer.get(), s.Transfers, s.Backup, *s.RemotePathEvents, *s.rt.clock, m.Gate,
                              m.LoginSession);
  m.AccountState = NewAccountState(*s.AccountManager, m.Gate, m.LoginSession, s.Session.Account, s.Settings, *s.Hooks,
                                   *s.Sync, s.Backup, *s.Uploader, s.Session.Cache, s.Identity, s.Database,
                                   s.Device, *s.rt.executor);
  m.Importer = NewSettingsImporter(*s.Auth, *s.Cloud, *s.Backup, *s.Sync, *s.rt.clock, m.Gate, m.LoginSession,
                                   m.SettingsStore, m.SyncAreas, s.Sentry, m.ImportOutcome, startup, o);
  m.AppState = NewAppState(NewStatusSources(*s.Auth, *s.AccountManager, s.Session.Account, *s.Device, *s.Backup,
                                            *s.Sync, *s.Transfers, *s.Work, s.Settings, startup),
                           s.Settings, m.AuthErrors, m.LoginSession, s.Sync, s.Device, s.Auth, s.AccountManager,
                           s.Work, s.Connection, s.Inbox.StateWatchers);
  return {};
}

}  // namespace qorsa::daemon

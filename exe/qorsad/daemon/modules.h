// The Daemon's own modules, built by the service run on the services and on each other in
// dependency order and handed to the Daemon finished; they meet through the ready events, the
// published snapshots and their ports, never through the Daemon.
#pragma once

#include <memory>

#include "exe/qorsad/daemon/accountstate.h"
#include "exe/qorsad/daemon/areas.h"
#include "exe/qorsad/daemon/appstate.h"
#include "exe/qorsad/daemon/autherrors.h"
#include "exe/qorsad/daemon/config/runtimeconfig.h"
#include "exe/qorsad/daemon/observecalls/observecalls.h"
#include "exe/qorsad/daemon/services.h"
#include "exe/qorsad/daemon/settingsimport.h"
#include "exe/qorsad/daemon/session/session.h"
#include "exe/qorsad/daemon/status.h"
#include "pkg/concurrent/ready/ready.h"

namespace qorsa::daemon {

// What the modules fire and the logged-in work waits on: a login (or the end of an
// authentication error), the device found deleted, maintenance beginning or ending.
struct ReadyEvents {
  ready::OnEvent LoggedIn;
  ready::OnEventBool DeviceDeleted, Maintenance;
};

// The stored authentication error over the gate's loop and its published error, firing the ready
// events; the errors the facade auth reports reach it through the gate. While it stands, the
// screenshots, the push events (the login's connections), the transfers, sync and backups stop.
std::shared_ptr<AuthErrors> NewAuthErrors(std::shared_ptr<Gate> gate, std::shared_ptr<ReadyEvents> events,
                                          auth::Auth& auth, hook::Manager& hooks, std::shared_ptr<syncapp::Sync> sync,
                                          std::shared_ptr<backupapp::Backup> backup, device::Device& device,
                                          std::shared_ptr<transfer::TransferBatchManager> transfers,
                                          std::shared_ptr<Screenshots> shots,
                                          std::shared_ptr<session::LoginConnections> connections, bool desktop);

// Where the status records are read from: the services, the session's account feed and the
// settings feed (the settings store's).
StatusSources NewStatusSources(auth::Auth& auth, account::AccountManager& accounts,
                               std::shared_ptr<loop::Feed<account::Account>> account, device::Device& device,
                               backupapp::Backup& backup, syncapp::Sync& sync,
                               transfer::TransferBatchManager& transfers, workingtree::WorkWatcher& work,
                               std::shared_ptr<config::SettingsFeed> settings,
                               const config::RunTimeConfig& startup);

// The session over the gate's loop, publishing into the session feeds (required) and firing the ready
// events: a login on the loop, a deleted device at once; the gate guards its device calls. A
// logout closes the local-file index and the cache file, empties the translator's device names
// and the busy paths and resets sync through the sync areas (required: built before the session);
// the settings are the store's, the authentication error the module's, the user's status that of
// the status sources.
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
    const config::RunTimeConfig& startup, const Options& o);

// The observe streams over the transfer observer (none outside a transfer side), the transfer
// manager and the remote-path subscriptions: a backup's stream finds its folder in the backup
// service's status, guarded by the gate (a passing call is a use), and the device names come from
// the session.
std::shared_ptr<observecalls::ObserveCalls> NewObserveCalls(observe::Observer* observer,
                                                            std::shared_ptr<transfer::TransferBatchManager> transfers,
                                                            std::shared_ptr<backupapp::Backup> backup,
                                                            eventsubscriber::EventManager& remotePaths,
                                                            concurrent::Clock& clock, std::shared_ptr<Gate> gate,
                                                            std::shared_ptr<session::Session> session);

// Schedules a scan of paths (none: every backed-up folder) on the gate's loop as a use of the API,
// unless the gate or the account's lock refuses it; a refusal is logged and answered.
Error ScanBackups(Gate& gate, const account::Account& acc, backupapp::Backup& backup,
                  const std::vector<localpath::LPath>& paths);

// The reactions to the account manager's snapshots, subscribed to it: the snapshot reaches the
// session's account feed on the gate's loop, the account cache and the cloud client's
// identity; locks and their end reach the hooks, sync, backups and uploads, and the end of a lock
// scans every backed-up folder from a task of the executor.
std::shared_ptr<AccountState> NewAccountState(account::AccountManager& accounts, std::shared_ptr<Gate> gate,
                                              std::shared_ptr<session::Session> session,
                                              std::shared_ptr<loop::Feed<account::Account>> account,
                                              std::shared_ptr<config::SettingsFeed> settings, hook::Manager& hooks,
                                              syncapp::Sync& sync, std::shared_ptr<backupapp::Backup> backup,
                                              qftp::Uploader& uploader,
                                              std::shared_ptr<session::AccountCache> cache,
                                              std::shared_ptr<qftp::Identity> identity,
                                              std::shared_ptr<database::Database> db,
                                              std::shared_ptr<device::Device> device, concurrent::Executor& executor);

// The settings import over the session, the settings store, the sync operations and the crash
// reporter, writing the import outcome; what it changes of the loop's state changes on the gate's
// loop, from the import's own task.
std::shared_ptr<SettingsImporter> NewSettingsImporter(auth::Auth& auth, qftp::Devices& cloud, backupapp::Backup& backup,
                                                      syncapp::Sync& sync, concurrent::Clock& clock,
                                                      std::shared_ptr<Gate> gate,
                                                      std::shared_ptr<session::Session> session,
                                                      std::shared_ptr<SettingsStore> store,
                                                      std::shared_ptr<SyncAreas> syncAreas,
                                                      std::shared_ptr<crash::CrashReporter> sentry,
                                                      std::shared_ptr<ImportOutcome> outcome,
                                                      const config::RunTimeConfig& startup, const Options& o);

// The application state over the snapshots of the settings feed, the stored authentication error,
// the session's device check, the status records, the sync service's errors and the connection
// state, telling the state watchers; and the events its run subscribes to: the ready events and the
// reports of the services.
std::shared_ptr<ApplicationState> NewAppState(StatusSources sources, std::shared_ptr<config::SettingsFeed> settings,
                                              std::shared_ptr<AuthErrors> authErrors,
                                              std::shared_ptr<session::Session> session,
                                              std::shared_ptr<syncapp::Sync> sync,
                                              std::shared_ptr<device::Device> device,
                                              std::shared_ptr<auth::Auth> auth,
                                              std::shared_ptr<account::AccountManager> accounts,
                                              std::shared_ptr<workingtree::WorkWatcher> work,
                                              std::shared_ptr<connectionstate::State> connection,
                                              std::shared_ptr<AppStateWatchers> watchers);
AppStateEvents NewAppStateEvents(ReadyEvents& events, backupapp::Backup& backup, account::AccountManager& accounts,
                                 workingtree::WorkWatcher& work, transfer::TransferBatchManager& transfers);

// What the modules on the gate's loop take beyond the services and the modules before them: the
// process-wide proxy choice, the input/output statistics whose tag groups a pause clears, and the
// support calls' parts.
struct LoopModuleParts {
  std::shared_ptr<ProxyOwner> Proxy;
  iostats::IOStats& Stats;
  SupportParts Support;
};

// Builds the modules on the gate's loop into m, each after the ones it stands on: the settings
// store, the pauses, the sync areas, the web-hook calls, the stored authentication error, the
// session, the observe streams, the account's reactions, the settings import and the application
// state. The services of s and the modules of m before them must be set; without the proxy choice,
// the diagnostic reports, the gate or the screenshot flow the build is refused with its name.
Error BuildLoopModules(const Services& s, Modules& m, const config::RunTimeConfig& startup, LoopModuleParts parts,
                      const Options& o);

}  // namespace qorsa::daemon

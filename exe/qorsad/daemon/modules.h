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
// events of m; the errors the facade reports reach it through the gate. The gate, the events and
// the screenshots of m and the hook, sync, backup, device and transfer services of s are set.
std::shared_ptr<AuthErrors> NewAuthErrors(const Services& s, const Modules& m, bool desktop);

// Where the status records are read from: the services of s, the session's account feed and the
// settings store of m, which must be set.
StatusSources NewStatusSources(const Services& s, const Modules& m, const config::RunTimeConfig& startup);

// The session over the gate's loop, publishing into the session feeds of s and firing the ready
// events of m: a login on the loop, a deleted device at once. The stores a logout closes and the
// tables it empties are those of s; the settings are the store's, the authentication error the
// module's of m.
std::shared_ptr<session::Session> NewSession(const Services& s, const Modules& m,
                                             const config::RunTimeConfig& startup, const Options& o);

// The observe streams over the observer and the remote-path subscriptions of s: a backup's stream
// finds its folder in the backup service's status, guarded by the gate (a passing call is a use),
// and the device names come from the session of m, which must be set.
std::shared_ptr<observecalls::ObserveCalls> NewObserveCalls(const Services& s, const Modules& m);

// Schedules a scan of paths (none: every backed-up folder) on the gate's loop as a use of the API,
// unless the gate or the account's lock refuses it; a refusal is logged and answered.
Error ScanBackups(Gate& gate, const account::Account& acc, backupapp::Backup& backup,
                  const std::vector<localpath::LPath>& paths);

// The reactions to the account manager's snapshots, subscribed to it: the snapshot reaches the
// session's account feed on the gate's loop, the cache and the cloud client; locks and their end
// reach the services of s. The session of m, its ports and the settings store of m are set.
std::shared_ptr<AccountState> NewAccountState(const Services& s, const Modules& m);

// The settings import over the session, the settings store and the sync operations of m and the
// crash reporter of s, writing the import outcome of m; what it changes of the loop's state changes on
// the gate's loop, from the import's own task.
std::shared_ptr<SettingsImporter> NewSettingsImporter(const Services& s, const Modules& m,
                                                      const config::RunTimeConfig& startup, const Options& o);

// The application state over the snapshots of the settings store, the stored authentication error
// and the session's device check of m and the connection state of s, telling the state watchers of
// s; and the events its run subscribes to: the ready events of m and the reports of the services.
std::shared_ptr<ApplicationState> NewAppState(const Services& s, const Modules& m,
                                              const config::RunTimeConfig& startup);
AppStateEvents NewAppStateEvents(const Services& s, const Modules& m);

// What the modules on the gate's loop take beyond the services and the modules before them: the
// process-wide proxy choice, the clearing of the input/output statistics kept under a tag, and
// the support calls' parts.
struct LoopModuleParts {
  ProxyChoice Proxy;
  std::function<void(std::string_view tag)> ClearStats;
  SupportParts Support;
};

// Builds the modules on the gate's loop into m, each after the ones it stands on: the settings
// store, the pauses, the sync areas, the web-hook calls, the stored authentication error, the
// session, the observe streams, the account's reactions, the settings import and the application
// state. The services of s and the modules of m before them must be set.
void BuildLoopModules(const Services& s, Modules& m, const config::RunTimeConfig& startup, LoopModuleParts parts,
                      const Options& o);

}  // namespace qorsa::daemon

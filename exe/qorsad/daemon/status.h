// Status snapshots: the records of the local API's status calls, assembled from the services.
// The builders only read; each service call takes that service's own lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "exe/qorsad/daemon/account/port.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/errors/errors.h"
#include "pkg/proto/status/status.pb.h"

namespace qorsa::auth {
class Auth;
}
namespace qorsa::device {
class Device;
}
namespace qorsa::backupapp {
class Backup;
}
namespace qorsa::syncapp {
class Sync;
}
namespace qorsa::transfer {
class TransferBatchManager;
}
namespace qorsa::workingtree {
class WorkWatcher;
}

namespace qorsa::daemon {

// Where the builders read from; every pointer is set (stand-ins where a service is missing), and
// the account and the settings are the feeds their owners publish.
struct StatusSources {
  auth::Auth* Auth = nullptr;
  account::AccountManager* AccountManager = nullptr;
  std::shared_ptr<const loop::Feed<account::Account>> Account;  // the daemon's current account snapshot
  device::Device* Device = nullptr;
  backupapp::Backup* Backup = nullptr;
  syncapp::Sync* Sync = nullptr;
  transfer::TransferBatchManager* Transfers = nullptr;
  workingtree::WorkWatcher* Work = nullptr;
  std::shared_ptr<const config::SettingsFeed> Settings;
  std::string Hostname;    // of the run-time configuration
  std::string DeviceType;  // "CLI", "WORKSTATION", ...
};

// Exact, case-sensitive; any other text is Unknown.
status::DeviceType DeviceTypeFromText(std::string_view text);
// A known quota, some usage, no unlimited plan, and usage at or above the quota.
bool AccountFull(const account::Account& acc);

// With forceRefresh the account is refreshed first, blocking the caller until the manager answers.
status::User getUserStatus(const StatusSources& s, bool forceRefresh);
status::State getDaemonStatus(const StatusSources& s);
// A verbose status waits for a fresh account and asks the backups for their details.
status::Status getStatus(const StatusSources& s, bool verbose);

// The daemon state that decides whether a status call is answered at all.
struct StatusGate {
  bool LoggedIn = false;
  Error AuthError;      // the last authentication error
  Error DeviceDeleted;  // refuses only the full status
};

// The request loop's handlers: "Not logged in", else the stored authentication error (the full
// status then also the device-deleted error), else the built record.
Result<status::Status> handleStatusRequest(const StatusSources& s, const StatusGate& gate, bool verbose);
Result<status::User> handleUserStatusRequest(const StatusSources& s, const StatusGate& gate, bool forceRefresh);
Result<status::State> handleDaemonStatusRequest(const StatusSources& s, const StatusGate& gate);

}  // namespace qorsa::daemon

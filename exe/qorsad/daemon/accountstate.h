// The daemon's reactions to a new account snapshot: a new account stores the device record,
// locks stop sync and the backup schedulers, an unlock starts them again, and the web hooks
// hear of each change. They run on the task that took the snapshot.
#pragma once

#include <string>

#include "exe/qorsad/daemon/account/port.h"
#include "exe/qorsad/daemon/backup/app/port.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "exe/qorsad/daemon/hook/hook.h"
#include "exe/qorsad/daemon/syncapp/port.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/network/qftp/port.h"

namespace qorsa::daemon {

// Where a new snapshot goes and what its reactions ask of the daemon beyond the services.
class AccountStatePorts {
 public:
  virtual ~AccountStatePorts() = default;
  // The snapshot's customer record to the cloud client, then the snapshot to the daemon's copy
  // and to the cache.
  virtual void Publish(const account::Account& next) = 0;
  // Stores the device record in the backup database (a new account).
  virtual void SaveDeviceConfig() = 0;
  // Asks for a scan of every backed-up folder, on a task of its own.
  virtual void ScanAll() = 0;
};

struct AccountStateDeps {
  hook::Manager& Hooks;
  syncapp::Sync& Sync;
  backupapp::Backup& Backup;
  qftp::Uploader& Uploader;
  // Sync enabled and paused, as the settings store publishes them.
  const config::SettingsFeed& Settings;
  // The daemon's copy of the snapshot, as the session publishes it.
  const loop::Feed<account::Account>& Current;
  AccountStatePorts& Ports;
};

class AccountState {
 public:
  explicit AccountState(AccountStateDeps deps) : d_(std::move(deps)) {}

  // The subscription to the account manager; always true.
  bool UpdateAccount(const account::Account& next, account::AccountUpdate update);

  void ReadLocked(const std::string& cause);
  void WriteLocked(const std::string& cause);
  void Unlocked();
  void Full();
  void NoLongerFull();

 private:
  void locked();
  AccountStateDeps d_;
};

}  // namespace qorsa::daemon

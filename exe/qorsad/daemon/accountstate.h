// The daemon's reactions to a new account snapshot: a new account stores the device record,
// locks stop sync and the backup schedulers, an unlock starts them again, and the web hooks
// hear of each change. They run on the task that took the snapshot.
#pragma once

#include <functional>
#include <string>

#include "exe/qorsad/daemon/account/port.h"
#include "exe/qorsad/daemon/backup/app/port.h"
#include "exe/qorsad/daemon/hook/hook.h"
#include "exe/qorsad/daemon/syncapp/port.h"
#include "pkg/network/qftp/port.h"

namespace qorsa::daemon {

// Every member is set.
struct AccountStateDeps {
  hook::Manager* Hooks = nullptr;
  syncapp::Sync* Sync = nullptr;
  backupapp::Backup* Backup = nullptr;
  qftp::Uploader* Uploader = nullptr;
  std::function<bool()> SyncEnabled;
  std::function<bool()> Paused;
  // The daemon's copy of the snapshot: read, replaced, and stored in the cache.
  std::function<account::Account()> Current;
  std::function<void(const account::Account&)> SetCurrent;
  std::function<Error(const account::Account&)> Store;
  // Gives the customer record to the cloud client.
  std::function<void(const account::Customer&)> SetCustomer;
  // Stores the device record in the backup database (a new account).
  std::function<void()> SaveDeviceConfig;
  // Asks for a scan of every backed-up folder, on a task of its own.
  std::function<void()> ScanAll;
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

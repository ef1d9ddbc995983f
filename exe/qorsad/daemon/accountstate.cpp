/*
 * Turns an account snapshot and the kind of its change into calls on sync, backup, the uploader
 * and the web hooks. UpdateAccount is the entry: it publishes the snapshot first, then picks one
 * reaction by the kind of change. Read and write locks share one stop path in locked(). An unlock
 * and the end of a full account clear the uploader's error in any case, but restart work only
 * while the user has not paused.
 */
#include "exe/qorsad/daemon/accountstate.h"

#include "pkg/log/log.h"
#include "pkg/measure/measure.h"

namespace qorsa::daemon {

namespace customer = net::qorsa::openapi::customer::v2;

namespace {

std::string CauseOf(const account::Customer& c) {
  return customer::LockCause_Name(c.account_lock().cause());
}

}  // namespace

bool AccountState::UpdateAccount(const account::Account& next, account::AccountUpdate update) {
  // A copy taken before Publish, which can replace what Current holds; the lock case below needs
  // the earlier flags.
  const account::Customer old = d_.Current.Get()->Info;
  d_.Ports.Publish(next);
  switch (update) {
    case account::AccountNew:
      d_.Ports.SaveDeviceConfig();
      break;
    case account::AccountNowFull:
      Full();
      break;
    case account::AccountNoLongerFull:
      NoLongerFull();
      break;
    case account::AccountLockChanged: {
      // The new state as a whole: a read lock wins, then a write lock, and only a snapshot
      // with neither is unlocked.
      const auto& o = old.account_lock();
      const auto& n = next.Info.account_lock();
      // Equal flags mean no reaction, even when the cause differs.
      if (o.is_read_locked() == n.is_read_locked() && o.is_write_locked() == n.is_write_locked()) break;
      if (n.is_read_locked()) {
        if (!o.is_read_locked()) ReadLocked(CauseOf(next.Info));
      } else if (n.is_write_locked()) {
        // Going from both locks to the write lock alone, the old write flag is already set, so the
        // second test is what still reports it.
        if (!o.is_write_locked() || o.is_read_locked()) WriteLocked(CauseOf(next.Info));
      } else {
        Unlocked();
      }
      break;
    }
    case account::AccountSpaceIncreased:
      (void)d_.Sync.StartIfNotDisabled();
      break;
    default:
      break;
  }
  return true;
}

void AccountState::locked() {
  if (d_.Settings.Get()->sync().enabled()) {
    if (Error err = d_.Sync.Stop()) log::Printf("unable to stop sync {}", err.Message());
  }
  d_.Backup.StopAll();
  d_.Hooks.Post("Account has been locked");
}

void AccountState::ReadLocked(const std::string& cause) {
  log::Printf("account readlock detected due to: {}", cause);
  locked();
}

void AccountState::WriteLocked(const std::string& cause) {
  log::Printf("account writelock detected due to: {}", cause);
  locked();
}

void AccountState::Unlocked() {
  log::Print("account no longer locked");
  if (!d_.Settings.Get()->user().paused()) {
    if (Error err = d_.Sync.StartIfNotDisabled()) log::Printf("unable to restart sync {}", err.Message());
    // The scan needs a resumed backup, whereas a failed sync start holds back neither.
    if (Error err = d_.Backup.Resume()) {
      log::Printf("unable to restart backup: {}", err.Message());
    } else {
      d_.Ports.ScanAll();
    }
  }
  d_.Uploader.ClearLockError();
  d_.Hooks.Post("Account is no longer locked!");
}

void AccountState::Full() {
  d_.Hooks.Post("Account is full");
  log::Print("Account is now full");
}

void AccountState::NoLongerFull() {
  d_.Uploader.ClearAccountFullError();
  d_.Hooks.Post("Account is no longer full!");
  log::Printf("Account is no longer full: new quota: {}", measure::SizeCalc(d_.Current.Get()->Info.quota_bytes()));
  if (!d_.Settings.Get()->user().paused()) {
    if (Error err = d_.Sync.StartIfNotDisabled()) log::Printf("unable to restart sync {}", err.Message());
    d_.Ports.ScanAll();
  }
}

}  // namespace qorsa::daemon

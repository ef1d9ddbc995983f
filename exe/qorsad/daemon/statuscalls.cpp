// Status snapshots and the state streams.
#include "exe/qorsad/daemon/appstate.h"
#include "exe/qorsad/daemon/autherrors.h"
#include "exe/qorsad/daemon/daemon.h"
#include "exe/qorsad/daemon/modules.h"
#include "exe/qorsad/daemon/session/session.h"
#include "exe/qorsad/daemon/notifications.h"
#include "exe/qorsad/daemon/status.h"

namespace qorsa::daemon {

// Rebuilt for each request from the services the daemon holds. They are passed dereferenced, so
// each of them must be set by then.
StatusSources Daemon::statusSources() {
  return NewStatusSources(*s_.Auth, *s_.AccountManager, s_.Session.Account, *s_.Device, *s_.Backup, *s_.Sync,
                          *s_.Transfers, *s_.Work, s_.Settings, startup_);
}

// Read afresh for each request instead of being stored, so a change of login or device state shows
// from the next status call on.
StatusGate Daemon::statusGate() {
  StatusGate gate;
  gate.LoggedIn = session_->LoggedIn();
  gate.AuthError = m_.AuthErrors->Current();
  gate.DeviceDeleted = session_->DeviceDeleted();
  return gate;
}

Result<api::StatusResponse> Daemon::Status(const api::StatusRequest& r) {
  // guard runs before the loop is entered, so a request it refuses takes up no loop task.
  if (Error err = guard()) return errors::Fail(err);
  // The lambda can capture by reference because Run hands back its result: r and this outlive it.
  return loop_.Run([&]() -> Result<api::StatusResponse> {
    // Called before the gate is read, so it also happens for a request that the gate then refuses.
    apiUsed();
    auto st = handleStatusRequest(statusSources(), statusGate(), r.backupverbose());
    if (!st) return errors::Fail(st.error());
    api::StatusResponse out;
    *out.mutable_status() = std::move(*st);
    return out;
  });
}

Result<api::UserStatusResponse> Daemon::UserStatus(const api::UserStatusRequest& r) {
  if (Error err = guard()) return errors::Fail(err);
  return loop_.Run([&]() -> Result<api::UserStatusResponse> {
    apiUsed();
    // A forced refresh waits for the account manager inside this loop task, and the gate is
    // checked before that wait begins.
    auto st = handleUserStatusRequest(statusSources(), statusGate(), r.forcerefresh());
    if (!st) return errors::Fail(st.error());
    api::UserStatusResponse out;
    *out.mutable_status() = std::move(*st);
    return out;
  });
}

Result<api::BackupStatusResponse> Daemon::BackupStatus(const api::BackupStatusRequest& r) {
  // Unlike the other status calls, this one asks its service directly, outside the loop and
  // without the status gate.
  if (Error err = guard(true)) return errors::Fail(err);
  api::BackupStatusResponse out;
  *out.mutable_backups() = s_.Backup->Status(r.verbose());
  return out;
}

Result<api::SyncStatusResponse> Daemon::SyncStatus(const api::SyncStatusRequest&) {
  if (Error err = guard()) return errors::Fail(err);
  return loop_.Run([&]() -> Result<api::SyncStatusResponse> {
    apiUsed();
    api::SyncStatusResponse out;
    *out.mutable_status() = s_.Sync->Status();
    return out;
  });
}

Result<api::DaemonStatusResponse> Daemon::DaemonStatus(const api::DaemonStatusRequest&) {
  if (Error err = guard()) return errors::Fail(err);
  return loop_.Run([&]() -> Result<api::DaemonStatusResponse> {
    apiUsed();
    // This handler does not look at the gate's deleted-device error, so that error alone does not
    // refuse the call here.
    auto st = handleDaemonStatusRequest(statusSources(), statusGate());
    if (!st) return errors::Fail(st.error());
    api::DaemonStatusResponse out;
    *out.mutable_state() = std::move(*st);
    return out;
  });
}

Error Daemon::StreamAppState(const concurrent::Context& ctx, const api::StreamAppStateRequest&,
                             const localapi::Sender<api::StreamAppStateResponse>& send) {
  return m_.AppState->StreamAppState(ctx, send);
}

Error Daemon::StreamBackupState(const concurrent::Context& ctx, const api::StreamBackupStateRequest&,
                                const localapi::Sender<api::StreamBackupStateResponse>& send) {
  // The increment comes first, so the stream gets the new number. Backup and sync streams draw
  // their ids from this one counter.
  return s_.Backup->StreamBackupState(ctx, ++streamIDSeed_, send);
}

Error Daemon::StreamSyncState(const concurrent::Context& ctx, const api::StreamSyncStateRequest&,
                              const localapi::Sender<api::StreamSyncStateResponse>& send) {
  return s_.Sync->StreamSyncState(ctx, ++streamIDSeed_, send);
}

Error Daemon::GetUserNotifications(const concurrent::Context& ctx, const api::GetUserNotificationsRequest&,
                                   const localapi::Sender<api::GetUserNotificationsResponse>& send) {
  return s_.UserNotifications->Stream(ctx, send);
}

}  // namespace qorsa::daemon

// What the session asks of the objects around it, each implemented by the real object or a thin
// adapter in the composition root, and by a fake in tests.
#pragma once

#include <memory>

#include "exe/qorsad/daemon/account/port.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "pkg/errors/errors.h"
#include "pkg/proto/status/status.pb.h"

namespace qorsa::session {

// The account's record in the cache file, which each fetch of the account writes, and the cache
// itself, which a login of another user empties.
class AccountCache {
 public:
  virtual ~AccountCache() = default;
  virtual Error Store(const account::Account& a) = 0;
  virtual Error Reset() = 0;
};

// No cache file here: the record is not kept, and a login says so.
class UnavailableAccountCache final : public AccountCache {
 public:
  Error Store(const account::Account&) override { return errors::New("cache not available"); }
  Error Reset() override { return errors::New("cache not available"); }
};

// The process's log file, which a full logout empties.
class LogFile {
 public:
  virtual ~LogFile() = default;
  virtual Error Clean() = 0;
};

// No log file here (the process logs to its standard error): a full logout says so.
class NoLogFile final : public LogFile {
 public:
  Error Clean() override { return errors::New("no log file"); }
};

// The connections to the service that live as long as a login: the push events, started with
// each login and stopped when the session ends, and the connection state's loops.
class LoginConnections {
 public:
  virtual ~LoginConnections() = default;
  virtual void StartPushEvents() = 0;
  virtual void StopPushEvents() = 0;
  virtual void LoggedOut() = 0;
};

// The stores of the data directory and the tables that logins and logouts close, reopen and
// reset.
class LoginStores {
 public:
  virtual ~LoginStores() = default;
  virtual Error StoreAccount(const account::Account& a) = 0;
  virtual Error ResetCache() = 0;
  virtual Error ResetLogfile() = 0;
  // The local-file index and the cache: closed before a logout deletes them, so that nothing
  // writes on into the deleted files, and opened anew at the next login.
  virtual Error CloseStores() = 0;
  virtual Error ReopenStores() = 0;
  // Empties the device-name table of the path translator (a login of another user, a full logout).
  virtual void ResetDeviceNames() = 0;
  // Removes every root of the busy-path registry: a full logout only, since the backups that a
  // logout keeps hold theirs.
  virtual void ResetBusyPaths() = 0;
  // Deactivates sync and clears its enabled and triggered settings.
  virtual Error ResetSync() = 0;
};

// The stored authentication error, the owner's: changed on its loop, read by any task.
class StoredAuthError {
 public:
  virtual ~StoredAuthError() = default;
  virtual Error Current() = 0;
  virtual void Set(Error err) = 0;
  // A login succeeded.
  virtual void LoggedIn() = 0;
};

// The settings record: read by any task, reset on the owner's loop.
class SettingsRecord {
 public:
  virtual ~SettingsRecord() = default;
  virtual std::shared_ptr<const config::UserConfig> Get() = 0;
  virtual void ResetToDefault() = 0;
};

// The session's owner: the guard of the local API's device calls, and the events it fires.
class SessionOwner {
 public:
  virtual ~SessionOwner() = default;
  virtual Error Guard() = 0;
  // A login completed: the logged-in work starts (called on a task of the executor).
  virtual void LoggedIn() = 0;
  // The device was found deleted (called on the owner's loop).
  virtual void DeviceGone() = 0;
};

// The screen capture, which the logged-out state stops.
class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  virtual void Stop() = 0;
};

// The account activity report: a login and a use of the local API ask for one, which goes out on
// a task of its own.
class ActivityReport {
 public:
  virtual ~ActivityReport() = default;
  virtual void Push() = 0;
};

// The user's status as a finished browser login reports it.
class UserStatusSource {
 public:
  virtual ~UserStatusSource() = default;
  virtual status::User Get() = 0;
};

}  // namespace qorsa::session

// What the daemon core needs of the backup manager, and a stand-in until it exists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "exe/qorsad/daemon/config/userconfig.h"
#include "exe/qorsad/daemon/localapi/localapi.h"
#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/settingsimport/folderrecord.h"
#include "pkg/proto/qorsad/qorsad.pb.h"
#include "pkg/proto/status/status.pb.h"

namespace qorsa::backupapp {

// The fields of a request to add a backed-up folder.
struct AddBackupPathRequest {
  localpath::LPath Path;
  std::string Override;
  bool ConfirmExistingFilesystemID = false;
  bool IgnoreMountableFilesystemWarning = false;
};

// One backed-up folder as its pause and resume see it.
class BackupFolder {
 public:
  virtual ~BackupFolder() = default;
  // 120 "backup %s already paused" when paused; marks, saves and stops the scheduler.
  virtual Error Pause() = 0;
  // 121 "backup %s already running" when not paused; clears the mark and, with start, starts the
  // scheduler and a scan of the root.
  virtual Error Resume(bool start) = 0;
};

using FolderRecord = settingsimport::FolderRecord;

using BackupStateSender = std::function<Error(const api::StreamBackupStateResponse&)>;

// The daemon drives the manager through these; the local API's own backup calls reach it
// straight through its BackupManagerApi face.
class Backup : public localapi::BackupManagerApi {
 public:
  virtual Error Load() = 0;
  // Starts the schedulers when the account is logged in; later calls resume them and give the
  // backups that a logout took them from new ones.
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
  // A login that does not keep the stored configuration: forgets every backup and the device's
  // name and remote identifier, and empties the backup database.
  virtual void Login() = 0;
  // Takes every scheduler out, announcing the removals.
  virtual void Logout() = 0;
  // Forgets the backups in memory and reloads the ignore rules.
  virtual void Reset() = 0;
  // The device was made again at the service: every backup gets its new identifier and a repair.
  virtual void HandleRestoreLocalDevice() = 0;
  // Removes every backup, then forgets the device identity.
  virtual Error HandleResetLocalDevice() = 0;
  // Applies the schedule to every backup and to the schedulers shared settings.
  virtual void SchedulerModeChanged(const config::BackupSettings& s) = 0;
  // More backups than file-system events can follow switch the schedule to scan intervals.
  virtual void EnsureSupportedBackupFolderCountState() = 0;
  // Starts every scheduler again and scans the folders that are due.
  virtual Error Resume() = 0;
  virtual void StopAll() = 0;
  // Stops every scheduler for a whole-daemon pause.
  virtual Error Pause() = 0;
  virtual Error SetIgnoreHiddenFiles(bool on) = 0;
  virtual Error AddBackup(const AddBackupPathRequest& req) = 0;
  virtual Error RemoveBackup(const localpath::LPath& path) = 0;
  virtual Error Scan(const std::vector<localpath::LPath>& paths) = 0;
  virtual Error Repair(const std::vector<localpath::LPath>& paths) = 0;
  // The enabled form with one record per folder, or the disabled form while the device has no name.
  virtual status::BackupStatus Status(bool verbose) = 0;
  // The folder whose root is path or a parent of it; null when there is none.
  virtual std::shared_ptr<BackupFolder> GetBackupForPath(const localpath::LPath& path) = 0;
  // Whether p is the remote folder of a backup root, or of a folder inside one that the backup
  // database holds. Such a folder may not exist remotely yet: an empty root is never created.
  virtual bool KnowsRemoteFolder(const remotepath::RPath& p) = 0;
  // Serves one state stream until a send fails, a newer stream replaces it ("replaced") or ctx
  // is done.
  virtual Error StreamBackupState(const concurrent::Context& ctx, int64_t streamID, const BackupStateSender& send) = 0;
  // Called with the name of each hint of the backup observer ("BackupScanning", ...).
  virtual void AddUpdateListener(std::function<void(std::string_view hint)> listener) = 0;
  virtual Error ImportBackup(const std::string& name, const localpath::LPath& folder,
                             const std::vector<FolderRecord>& folders, const std::vector<std::string>& excludes,
                             bool ignoreHiddenFiles) = 0;
  // Starts the manager and every imported backup.
  virtual Error FinishSettingsImport() = 0;
};

// The folder lies on a file system that may be unmounted; the user must confirm adding it.
inline const Error& ErrMountableFilesystem() {
  static const Error e = errors::NewSentinel("Warning: Mountable filesystem");
  return e;
}

// Marked not implemented, so a call of the local API that needs it answers so.
inline Error NotAvailable() { return errors::WithInner("backup manager not available", errors::ErrNotImplemented()); }

class Unavailable : public Backup {
 public:
  Error Load() override { return NotAvailable(); }
  Error Start() override { return NotAvailable(); }
  Error Stop() override { return NotAvailable(); }
  void Login() override {}
  void Logout() override {}
  void Reset() override {}
  void HandleRestoreLocalDevice() override {}
  Error HandleResetLocalDevice() override { return NotAvailable(); }
  void SchedulerModeChanged(const config::BackupSettings&) override {}
  void EnsureSupportedBackupFolderCountState() override {}
  Error Resume() override { return NotAvailable(); }
  void StopAll() override {}
  Error Pause() override { return NotAvailable(); }
  Error SetIgnoreHiddenFiles(bool) override { return NotAvailable(); }
  Error AddBackup(const AddBackupPathRequest&) override { return NotAvailable(); }
  Error RemoveBackup(const localpath::LPath&) override { return NotAvailable(); }
  Error Scan(const std::vector<localpath::LPath>&) override { return NotAvailable(); }
  Error Repair(const std::vector<localpath::LPath>&) override { return NotAvailable(); }
  // Without a manager no device is set up for backups.
  status::BackupStatus Status(bool) override {
    status::BackupStatus s;
    s.mutable_disabled();
    return s;
  }
  std::shared_ptr<BackupFolder> GetBackupForPath(const localpath::LPath&) override { return nullptr; }
  bool KnowsRemoteFolder(const remotepath::RPath&) override { return false; }
  Error StreamBackupState(const concurrent::Context&, int64_t, const BackupStateSender&) override {
    return errors::ErrNotImplemented();
  }
  void AddUpdateListener(std::function<void(std::string_view)>) override {}
  Error ImportBackup(const std::string&, const localpath::LPath&, const std::vector<FolderRecord>&,
                     const std::vector<std::string>&, bool) override {
    return NotAvailable();
  }
  Error FinishSettingsImport() override { return NotAvailable(); }

  Result<api::RelocateBackupResponse> RelocateBackup(const api::RelocateBackupRequest&) override {
    return errors::Fail(NotAvailable());
  }
  Result<api::BackupHistoryResponse> BackupHistory(const api::BackupHistoryRequest&) override {
    return errors::Fail(NotAvailable());
  }
  Result<api::ListRootsResponse> ListRoots(const api::ListRootsRequest&) override {
    return errors::Fail(NotAvailable());
  }
  Error StreamBackupErrors(const concurrent::Context&, const api::BackupErrorsRequest&,
                           const localapi::Sender<api::BackupErrorsResponse>&) override {
    return NotAvailable();
  }
  Result<api::AddIgnorePatternResponse> AddIgnorePattern(const api::AddIgnorePatternRequest&) override {
    return errors::Fail(NotAvailable());
  }
  Result<api::RemoveIgnorePatternResponse> RemoveIgnorePattern(const api::RemoveIgnorePatternRequest&) override {
    return errors::Fail(NotAvailable());
  }
  Result<api::ListIgnorePatternResponse> ListIgnorePattern(const api::ListIgnorePatternRequest&) override {
    return errors::Fail(NotAvailable());
  }
};

inline std::shared_ptr<Backup> NewUnavailable() { return std::make_shared<Unavailable>(); }

}  // namespace qorsa::backupapp

// What the daemon core needs of the backup manager, and a stand-in until it exists.
#pragma once

#include <memory>
#include <string>

#include "exe/qorsad/daemon/config/userconfig.h"
#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::backupapp {

// The fields of a request to add a backed-up folder.
struct AddBackupPathRequest {
  localpath::LPath Path;
  std::string Override;
  bool ConfirmExistingFilesystemID = false;
  bool IgnoreMountableFilesystemWarning = false;
};

class Backup {
 public:
  virtual ~Backup() = default;
  virtual Error Load() = 0;
  virtual Error Stop() = 0;
  // Applies the schedule to every backup and to the schedulers shared settings.
  virtual void SchedulerModeChanged(const config::BackupSettings& s) = 0;
  virtual Error Resume() = 0;
  virtual void StopAll() = 0;
  virtual Error SetIgnoreHiddenFiles(bool on) = 0;
  virtual Error AddBackup(const AddBackupPathRequest& req) = 0;
  virtual Error RemoveBackup(const localpath::LPath& path) = 0;
};

inline Error NotAvailable() { return errors::New("backup manager not available"); }

class Unavailable final : public Backup {
 public:
  Error Load() override { return NotAvailable(); }
  Error Stop() override { return NotAvailable(); }
  void SchedulerModeChanged(const config::BackupSettings&) override {}
  Error Resume() override { return NotAvailable(); }
  void StopAll() override {}
  Error SetIgnoreHiddenFiles(bool) override { return NotAvailable(); }
  Error AddBackup(const AddBackupPathRequest&) override { return NotAvailable(); }
  Error RemoveBackup(const localpath::LPath&) override { return NotAvailable(); }
};

inline std::shared_ptr<Backup> NewUnavailable() { return std::make_shared<Unavailable>(); }

}  // namespace qorsa::backupapp

// Import sources: earlier installations or auto-installer packages whose settings, device,
// backups and sync folder a fresh installation can take over. A source registers here and, once
// started, drives the import through the callbacks it is handed; the daemon itself reads no
// foreign installation.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/auth/port.h"
#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/settingsimport/folderrecord.h"
#include "pkg/proto/settings/settings.pb.h"
#include "pkg/proto/status/status.pb.h"

namespace qorsa::settingsimport {

using ConsentType = status::SettingsImportConsentType;

// Called once the source has logged in (or failed to): the source's own login error or none.
using OnLoggedInFunc = std::function<Error(const Error& loginErr)>;
using ImportUserSettingsFunc = std::function<Error(const settings::UserSettings& user)>;
// An empty name stands for this computer's host name.
using ImportDeviceFunc =
    std::function<Error(const std::string& name, const std::string& installationID, bool create)>;
using ImportBackupFunc =
    std::function<Error(const std::string& name, const localpath::LPath& folder,
                        const std::vector<FolderRecord>& folders, const std::vector<std::string>& excludes)>;
using ImportSyncFunc = std::function<Error(const localpath::LPath& folder, const std::vector<std::string>& relativePaths,
                                           bool rootNotPresent)>;
using ProgressFunc = std::function<void(double progress, const settings::UserSettings& user,
                                        const std::vector<localpath::LPath>& folders)>;

struct Overrides {
  localpath::LPath SyncFolderLocation;  // empty when not given
  bool DisableSync = false;
};

class Import {
 public:
  virtual ~Import() = default;
  virtual status::SettingsImportConsentType ConsentType() const = 0;
  virtual Error Start(const Overrides& overrides, auth::Auth* auth, OnLoggedInFunc onLoggedIn,
                      ImportUserSettingsFunc importUserSettings, ImportDeviceFunc importDevice,
                      ImportBackupFunc importBackup, ImportSyncFunc importSync,
                      const std::vector<ProgressFunc>& progress) = 0;
  virtual std::string String() const = 0;
};

class RegisteredImport : public Import {
 public:
  // argument is the import argument of the process: empty, or the auto-setup data
  // (qftp::AutoSetupData) that an auto-installer code stood for.
  virtual bool HasImportableSettings(const std::any& argument) = 0;
};

// Import sources by name.
class Registry {
 public:
  // A source registered again under the same name replaces the earlier one.
  void Register(const std::string& name, std::shared_ptr<RegisteredImport> source);
  void Unregister(const std::string& name);
  // The sources that have importable settings for argument; order unspecified.
  std::vector<std::shared_ptr<Import>> GetImports(const std::any& argument) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<RegisteredImport>> sources_;
};

// The process's registry; empty at start, and nothing in this program registers a source.
Registry& ProcessRegistry();
std::vector<std::shared_ptr<Import>> GetImports(const std::any& argument);

// The consent type's rank: lower is preferred; 100 is never chosen.
int Rank(ConsentType type);
// The import of the strictly lowest rank below 100, the first of a tie; null when none ranks
// below 100.
std::shared_ptr<Import> preferredSettingsImport(const std::vector<std::shared_ptr<Import>>& imports);

// What one process allows: one import at a time, and only one that succeeds.
class ProcessState {
 public:
  // The value handed to every HasImportableSettings.
  std::any Argument() const;
  void SetArgument(std::any argument);

  // Takes the busy flag; false when another import holds it.
  bool TryBegin() { return !busy_.exchange(true); }
  void End() { busy_.store(false); }
  bool Busy() const { return busy_.load(); }

  // Spends the allowance of one successful import; false once it is spent. Call only while
  // holding the busy flag.
  bool TakeAllowance() { return --allowance_ >= 0; }

 private:
  mutable std::mutex mu_;
  std::any argument_;
  std::atomic<bool> busy_{false};
  int allowance_ = 1;
};

ProcessState& ProcessWideState();

}  // namespace qorsa::settingsimport

// The daemon's side of a settings import: finding a registered import source, announcing that
// it waits for the user's consent, running it through the callbacks, and starting backups and
// sync once it is over.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exe/qorsad/daemon/backup/app/port.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "exe/qorsad/daemon/localapi/localapi.h"
#include "exe/qorsad/daemon/syncapp/port.h"
#include "pkg/auth/port.h"
#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/network/qftp/port.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/proto/qorsad/qorsad.pb.h"
#include "pkg/proto/settings/settings.pb.h"
#include "pkg/proto/status/status.pb.h"
#include "pkg/report/crash/crash.h"
#include "pkg/settingsimport/settingsimport.h"

namespace qorsa::daemon {

// The outcome of the last settings import: the importer writes it, the sync calls report it.
class ImportOutcome {
 public:
  Error Get() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  void Set(Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }

 private:
  mutable std::mutex mu_;
  Error err_;
};

// What an import does to the login and the device: the session's work, on the request loop where
// it changes the loop's state.
class ImportSession {
 public:
  virtual ~ImportSession() = default;
  // Records whether Auth reports a login.
  virtual void SetLoggedIn(bool loggedIn) = 0;
  virtual std::pair<bool, Error> DoLogin(bool reuseConfig) = 0;
  virtual Error CreateDevice(const std::string& name) = 0;
  virtual Error LinkToDevice(const qftp::Device& device) = 0;
};

// The settings record as the import reads and writes it, committed on the request loop.
class ImportSettings {
 public:
  virtual ~ImportSettings() = default;
  // A copy of the current record.
  virtual config::UserConfig Current() = 0;
  virtual Error Commit(config::UserConfig next) = 0;
  // Sets Paused without saving it; returns the previous value.
  virtual bool SetPausedInMemory(bool paused) = 0;
};

// The sync set-up of an imported sync folder, with an empty selective list.
class ImportSyncSetup {
 public:
  virtual ~ImportSyncSetup() = default;
  virtual Error Setup(const localpath::LPath& root) = 0;
  virtual Error SetupWithNonExistingRoot(const localpath::LPath& root) = 0;
};

struct SettingsImportDeps {
  auth::Auth& Auth;
  qftp::Devices& Cloud;
  backupapp::Backup& Backup;
  syncapp::Sync& Sync;
  concurrent::Clock& Clock;  // the 2 s waits between attempts
  ImportSession& Session;
  ImportSettings& Settings;
  ImportSyncSetup& SyncSetup;
  crash::CrashReporter& Reporter;  // the failures, flushed at once, and the success breadcrumb
  std::string Hostname;
  std::string DevDiscoveryURL;  // development identity provider
  // Where the outcome is kept, which the sync calls read too (required).
  std::shared_ptr<ImportOutcome> Outcome;
};

using SettingsImportProgress = std::function<void(double progress, const settings::UserSettings&,
                                                   const std::vector<localpath::LPath>& folders)>;

class SettingsImporter final : public localapi::SettingsImportApi {
 public:
  // Without registry or state the process-wide ones are used.
  explicit SettingsImporter(SettingsImportDeps deps, settingsimport::Registry* registry = nullptr,
                            settingsimport::ProcessState* state = nullptr);

  // Sets the consent type when nobody is logged in and an import waits for consent; always
  // returns no error.
  Error checkSettingsImports();
  // Resolves an auto-installer code into set-up data, which becomes the import argument.
  Error StartAutoInstallerImport(const std::string& code, bool keycloakDev);
  // Runs the preferred import on the calling task; its outcome is kept for LastError.
  Error StartSettingsImport(const api::StartSettingsImportRequest& req, const SettingsImportProgress& progress);
  // Starts the backups and sync that an import set up; failures are only logged.
  void FinishSettingsImport();

  // The same three as the local API calls them.
  Result<api::StartAutoInstallerImportResponse> StartAutoInstallerImport(
      const api::StartAutoInstallerImportRequest& r) override;
  Error StartSettingsImport(const api::StartSettingsImportRequest& r,
                            const localapi::Sender<api::StartSettingsImportResponse>& progress) override;
  Result<api::FinishSettingsImportResponse> FinishSettingsImport(const api::FinishSettingsImportRequest& r) override;

  status::SettingsImportConsentType ConsentType() const;
  // The outcome of the last StartSettingsImport; none after a success.
  Error LastError() const;

 private:
  Error startSettingsImport(const api::StartSettingsImportRequest& req, const SettingsImportProgress& progress);
  std::shared_ptr<settingsimport::Import> chooseImport();
  Error importDevice(std::string name, const std::string& installationID, bool create);

  SettingsImportDeps d_;
  settingsimport::Registry* registry_;
  settingsimport::ProcessState* state_;
  std::atomic<int> consent_{status::NoImportConsentRequired};
};

}  // namespace qorsa::daemon

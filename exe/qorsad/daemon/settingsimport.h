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

struct SettingsImportDeps {
  auth::Auth* Auth;
  qftp::Devices* Cloud;
  backupapp::Backup* Backup;
  syncapp::Sync* Sync;
  concurrent::Clock* Clock;  // the 2 s waits between attempts
  std::string Hostname;
  std::string DevDiscoveryURL;  // development identity provider
  std::function<void(bool loggedIn)> SetLoggedIn;  // record whether Auth reports a login
  std::function<std::pair<bool, Error>(bool reuseConfig)> DoLogin;
  std::function<config::UserConfig()> CurrentConfig;  // a copy of the current settings
  std::function<Error(config::UserConfig)> CommitSettings;
  std::function<bool(bool paused)> SetPausedInMemory;  // returns the previous value
  std::function<Error(const std::string& name)> CreateDevice;
  std::function<Error(const qftp::Device&)> LinkToDevice;
  std::function<Error(const localpath::LPath& root)> SyncSetup;  // empty selective list
  std::function<Error(const localpath::LPath& root)> SyncSetupWithNonExistingRoot;
  std::function<void(std::string_view category, std::string_view message)> Breadcrumb;
  std::function<void(const Error&)> ReportError;  // to the crash-report client
  std::function<void(std::chrono::milliseconds)> FlushReports;
  // Where the outcome is kept; none: a place of the importer's own.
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

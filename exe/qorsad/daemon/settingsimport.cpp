/*
 * Picks one import source from the registry, tells clients through a consent type that it waits
 * for an answer, and runs it once consent arrives. An auto-installer code is first turned into the
 * process state's argument, which the registry lookup then reads. The running source works through
 * callbacks that log in, commit the user settings, create or link a device, and set up backup and
 * sync. Process state admits one import at a time, and the shared outcome object keeps the last
 * result for other readers. Backups and sync are started by a separate finishing call, made after
 * the import.
 */
#include "exe/qorsad/daemon/settingsimport.h"

#include <exception>
#include <memory>
#include <optional>

#include "pkg/crypto/md5/md5.h"
#include "pkg/log/log.h"
#include "pkg/system/debug/debug.h"

namespace qorsa::daemon {
namespace {

// Five attempts have four waits between them, so a link that keeps failing spends 4 x 2 s = 8 s
// sleeping, plus the time of the calls themselves.
constexpr int kDeviceAttempts = 5;
constexpr auto kDeviceRetryWait = std::chrono::seconds(2);
constexpr auto kReportFlushLimit = std::chrono::milliseconds(2000);

// Clears the busy flag however the import ends, a thrown failure included.
class BusyGuard {
 public:
  explicit BusyGuard(settingsimport::ProcessState* s) : s_(s) {}
  ~BusyGuard() { s_->End(); }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  settingsimport::ProcessState* s_;
};

// Puts Paused back however the backup step ends.
class PausedGuard {
 public:
  // Pausing happens as a side effect of initialising previous_. Because the old value is kept, a
  // record that was already paused stays paused afterwards.
  explicit PausedGuard(ImportSettings& settings) : settings_(settings), previous_(settings.SetPausedInMemory(true)) {}
  ~PausedGuard() { settings_.SetPausedInMemory(previous_); }
  PausedGuard(const PausedGuard&) = delete;
  PausedGuard& operator=(const PausedGuard&) = delete;

 private:
  ImportSettings& settings_;
  bool previous_;
};

}  // namespace

// After construction registry_ and state_ are non-null, which is why the methods use them
// unchecked. Neither is owned, and the deps hold mostly references, so what they refer to must
// outlive the importer.
SettingsImporter::SettingsImporter(SettingsImportDeps deps, settingsimport::Registry* registry,
                                   settingsimport::ProcessState* state)
    : d_(std::move(deps)),
      registry_(registry ? registry : &settingsimport::ProcessRegistry()),
      state_(state ? state : &settingsimport::ProcessWideState()) {}

status::SettingsImportConsentType SettingsImporter::ConsentType() const {
  return static_cast<status::SettingsImportConsentType>(consent_.load());
}

Error SettingsImporter::LastError() const { return d_.Outcome->Get(); }

// Looks the sources up afresh on each call, using the argument set at that moment; null means
// there was nothing to choose. The check and the later start each call it, so no chosen import is
// carried from one to the other.
std::shared_ptr<settingsimport::Import> SettingsImporter::chooseImport() {
  auto imports = registry_->GetImports(state_->Argument());
  auto chosen = settingsimport::preferredSettingsImport(imports);
  if (chosen && imports.size() > 1) {
    log::Printf("Multiple settings imports found. Selecting preferred import: {}",
                status::SettingsImportConsentType_Name(chosen->ConsentType()));
  }
  return chosen;
}

Error SettingsImporter::checkSettingsImports() {
  if (d_.Auth.LoggedIn()) return {};
  // An import that ranks too low to be chosen counts as none.
  auto chosen = chooseImport();
  if (!chosen) {
    log::Print("No settings imports found");
    return {};
  }
  log::Print("Found importable settings. Checking consent type...");
  // Just three types are stored in consent_; the others leave it at its earlier value. Start is
  // not called from here: the source runs when StartSettingsImport is called.
  switch (chosen->ConsentType()) {
    case status::NoImportConsentRequired:
      log::Print("no consent required. Starting import");
      break;
    case status::ImportFromOldDesktopApp:
      log::Print("Waiting for app to start import...");
      consent_.store(status::ImportFromOldDesktopApp);
      break;
    case status::OldAppWasInstalledButNotLoggedIn:
      log::Print("Settings import found installed app");
      consent_.store(status::OldAppWasInstalledButNotLoggedIn);
      break;
    case status::ImportFromAutoInstallerApp:
      log::Print("Desktop auto-installer-data detected. Starting import directly..");
      consent_.store(status::ImportFromAutoInstallerApp);
      break;
    default:
      break;
  }
  return {};
}

// A failed lookup returns before the argument is touched, so an earlier argument survives.
Error SettingsImporter::StartAutoInstallerImport(const std::string& code, bool keycloakDev) {
  auto data = d_.Cloud.GetAutoSetupData(code);
  if (!data) {
    log::Printf("Could not get GetAutoSetupData {}", data.error().Message());
    return data.error();
  }
  if (keycloakDev) data->WellKnownConfigUrlOverride = d_.DevDiscoveryURL;
  // Must precede the check, because chooseImport reads this argument to find the sources.
  state_->SetArgument(std::move(*data));
  return checkSettingsImports();
}

// Turns whatever startSettingsImport throws into an ordinary Error, so callers and LastError see
// one kind of failure. By the time a handler runs, unwinding has already released the busy flag.
Error SettingsImporter::StartSettingsImport(const api::StartSettingsImportRequest& req,
                                            const SettingsImportProgress& progress) {
  Error result;
  std::optional<std::string> failure;
  std::string stack;
  try {
    result = startSettingsImport(req, progress);
  } catch (const std::exception& e) {
    // Copied into a string because the exception object, and the text it owns, may be gone once
    // the handler ends.
    failure = e.what();
    stack = debug::Stack();
  } catch (...) {
    failure = "unknown failure";
    stack = debug::Stack();
  }
  if (!failure && result) {
    log::Printf("Settingsimport failed with error => {}", result.Message());
    d_.Reporter.Capture(result.Message(), "");
    d_.Reporter.Flush(kReportFlushLimit);
  }
  if (failure) {
    log::Printf("SettingsImportPanic: {}\n{}", *failure, stack);
    result = errors::New(*failure);
  }
  if (result) {
    d_.Reporter.Capture(result.Message(), "");
    d_.Reporter.Flush(kReportFlushLimit);
  }
  // Reached on each path that returns, so a success or a declined consent also clears the error of
  // an earlier run.
  d_.Outcome->Set(result);
  return result;
}

Error SettingsImporter::startSettingsImport(const api::StartSettingsImportRequest& req,
                                            const SettingsImportProgress& progress) {
  // Declining is a normal answer, not an error. It is handled before TryBegin, so it neither needs
  // the busy flag nor disturbs an import that is running.
  if (!req.consentaccepted()) {
    log::Print("Settingsimport rejected by client");
    consent_.store(status::NoImportConsentRequired);
    return {};
  }
  if (!state_->TryBegin()) return errors::New("Already importing/imported settings");
  // Created after TryBegin has succeeded; a guard made earlier would, on a refused start, clear
  // the flag belonging to the other import.
  BusyGuard busy(state_);

  auto chosen = chooseImport();
  if (!chosen) return errors::New("ErrInvalidNumberOfSettingsImportsAvailable");

  settingsimport::Overrides overrides;
  overrides.DisableSync = req.disablesync();
  // An empty location leaves the override at its default. One that cannot be parsed ends the
  // import here, before the source has done anything.
  if (!req.syncfolderlocation().empty()) {
    auto location = localpath::NewFromPublicString(req.syncfolderlocation());
    if (!location) return location.error();
    overrides.SyncFolderLocation = *location;
  }

  // The callbacks may run on the source's own tasks.
  auto ignoreHiddenFiles = std::make_shared<std::atomic<bool>>(false);

  // A login error from the source is handed back to it, whereas a DoLogin failure is just logged
  // and the callback still reports success.
  settingsimport::OnLoggedInFunc onLoggedIn = [this](const Error& loginErr) -> Error {
    if (loginErr) return loginErr;
    bool loggedIn = d_.Auth.LoggedIn();
    d_.Session.SetLoggedIn(loggedIn);
    if (loggedIn) {
      auto [ok, err] = d_.Session.DoLogin(false);
      if (err) {
        log::Printf("d.doLogin => {} {}", ok, err.Message());
      } else {
        log::Printf("d.doLogin => {}", ok);
      }
    }
    return {};
  };

  settingsimport::ImportUserSettingsFunc importUserSettings =
      [this, ignoreHiddenFiles](const settings::UserSettings& user) -> Error {
    // Works on a copy: the user part is replaced whole, the rest of the record is kept, and
    // logignores is forced on whatever the imported settings say.
    config::UserConfig cfg = d_.Settings.Current();
    *cfg.mutable_user() = user;
    cfg.mutable_user()->set_logignores(true);
    // Handed to importBackup through the shared flag. A source that imports a backup before the
    // user settings gets the initial false.
    ignoreHiddenFiles->store(user.ignorehiddenfiles());
    return d_.Settings.Commit(std::move(cfg));
  };

  settingsimport::ImportDeviceFunc importDevice = [this](const std::string& name, const std::string& installationID,
                                                          bool create) -> Error {
    return this->importDevice(name, installationID, create);
  };

  settingsimport::ImportBackupFunc importBackup =
      [this, ignoreHiddenFiles](const std::string& name, const localpath::LPath& folder,
                                const std::vector<backupapp::FolderRecord>& folders,
                                const std::vector<std::string>& excludes) -> Error {
    // Holds the in-memory pause for the whole ImportBackup call, and the early value returns when
    // the callback exits, by error or exception too.
    PausedGuard paused(d_.Settings);
    log::Printf("backupimport: {} {} {} folders {}", folder.String(), name, folders.size(), excludes.size());
    return d_.Backup.ImportBackup(name, folder, folders, excludes, ignoreHiddenFiles->load());
  };

  // The unnamed list of strings is ignored; the flag alone decides which set-up call receives the
  // folder.
  settingsimport::ImportSyncFunc importSync = [this](const localpath::LPath& folder, const std::vector<std::string>&,
                                                     bool rootNotPresent) -> Error {
    if (rootNotPresent) {
      log::Printf("syncimport(root not present): {}", folder.String());
      return d_.SyncSetup.SetupWithNonExistingRoot(folder);
    }
    log::Printf("syncimport: {}", folder.String());
    return d_.SyncSetup.Setup(folder);
  };

  std::vector<settingsimport::ProgressFunc> progressFuncs;
  if (progress) progressFuncs.push_back(progress);

  // An error returns before consent_ is reset, so the import is still announced as waiting and can
  // be started again.
  if (Error err = chosen->Start(overrides, &d_.Auth, onLoggedIn, importUserSettings, importDevice, importBackup,
                                importSync, progressFuncs)) {
    log::Printf("StartSettingsImport completed with error => {}", err.Message());
    return err;
  }
  log::Print("settings import done");
  if (!state_->TakeAllowance()) return errors::New("Nope. Computer says no");
  consent_.store(status::NoImportConsentRequired);
  d_.Reporter.Breadcrumb("settingsimport", "import ok ", "info");
  return {};
}

// The name is taken by value so that an empty one can be replaced by the host name. Creating a
// device is tried once; the retries below apply to linking.
Error SettingsImporter::importDevice(std::string name, const std::string& installationID, bool create) {
  if (name.empty()) name = d_.Hostname;
  if (create) return d_.Session.CreateDevice(name);

  log::Printf("Attempting to link to device {} {} {}", name, installationID, md5::Checksum(installationID));
  Error last;
  for (int attempt = 1; attempt <= kDeviceAttempts; ++attempt) {
    auto devices = d_.Cloud.MatchDevice(installationID, name);
    if (!devices) {
      last = devices.error();
      log::Printf("Could not match device. attempt: {} error: {}", attempt, last.Message());
    } else if (devices->empty()) {
      // An empty list is a definite answer from the cloud, so it ends the loop at once instead of
      // being retried like an error.
      return errors::Errorf("Could not match device with remote device list: {}", name);
    } else {
      // The first match is the fallback, and an exact display name wins over it: for the name
      // "desk" and the matches "desk-2", "desk", the second is linked.
      const qftp::Device* device = &devices->front();
      for (const auto& candidate : *devices) {
        if (candidate.DisplayName == name) {
          device = &candidate;
          break;
        }
      }
      last = d_.Session.LinkToDevice(*device);
      if (!last) return {};
      log::Printf("Could not link device. attempt: {} error: {}", attempt, last.Message());
    }
    // No wait follows the last attempt, since nothing would come after it.
    if (attempt < kDeviceAttempts) d_.Clock.Sleep(kDeviceRetryWait);
  }
  // Reporting success here would leave the computer without a device while the import goes on.
  return last;
}

// The two starts are independent: a backup failure does not keep sync from starting.
void SettingsImporter::FinishSettingsImport() {
  if (Error err = d_.Backup.FinishSettingsImport()) {
    log::Printf("Unable to start backup after settings import {}", err.Message());
  }
  if (Error err = d_.Sync.StartIfNotDisabled()) {
    log::Printf("Unable to start sync after settingsImport => {}", err.Message());
  }
}

Result<api::StartAutoInstallerImportResponse> SettingsImporter::StartAutoInstallerImport(
    const api::StartAutoInstallerImportRequest& r) {
  if (Error err = StartAutoInstallerImport(r.code(), r.keycloakdev())) return errors::Fail(err);
  return api::StartAutoInstallerImportResponse();
}

Error SettingsImporter::StartSettingsImport(const api::StartSettingsImportRequest& r,
                                            const localapi::Sender<api::StartSettingsImportResponse>& progress) {
  // The lambda refers to progress by reference, so the source must not report progress after this
  // call has returned.
  return StartSettingsImport(
      r, [&](double share, const settings::UserSettings& user, const std::vector<localpath::LPath>& folders) {
        // One message per report, with backupcount equal to the number of paths added. The result
        // of sending is dropped, so a failed send does not by itself stop the import.
        api::StartSettingsImportResponse m;
        m.set_progress(share);
        *m.mutable_settings() = user;
        m.set_backupcount(static_cast<int64_t>(folders.size()));
        for (const auto& folder : folders) m.add_backuppaths(folder.String());
        (void)progress(m);
      });
}

Result<api::FinishSettingsImportResponse> SettingsImporter::FinishSettingsImport(
    const api::FinishSettingsImportRequest&) {
  // Returns nothing to check, so the client gets a plain response even when backup or sync could
  // not be started.
  FinishSettingsImport();
  return api::FinishSettingsImportResponse();
}

}  // namespace qorsa::daemon

/*
 * Carries out sync requests by pairing a call to the sync service with a change to the saved
 * settings. Set-up and reset call the service first and touch the settings only if it agreed,
 * while a start and a new diagnostics level are saved first and reach the service only if the save
 * succeeded. Two flags tell the stages apart: set-up sets enabled and triggered, and a start
 * clears triggered. Log upload and export leave the service alone and let a pending import error
 * stand in for the usual reason.
 */
#include "exe/qorsad/daemon/syncapp/calls/synccalls.h"

#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"

namespace qorsa::synccalls {

namespace {

void logSaveFailure(const Error& err) {
  if (err) log::Printf("error saving sync-enabled setting :S {}", err.Message());
}

}  // namespace

// The service has already answered when this runs, so a failed save is only logged and the caller
// still gets success.
Error SyncOps::markSetUp(Error setup, bool warnWithoutRecord) {
  if (setup) return setup;
  // Saved in the same step so that a commit never meets the change halfway.
  logSaveFailure(d_.Settings.Edit(
      [&](config::UserConfig* cfg) {
        // Has to be asked before mutable_sync, which creates a missing record.
        if (!cfg->has_sync() && warnWithoutRecord) log::Print("WARNING: sync settings were nil on setup");
        cfg->mutable_sync()->set_enabled(true);
        cfg->mutable_sync()->set_triggered(true);
      },
      true));
  return {};
}

Error SyncOps::Setup(const localpath::LPath& root, const std::vector<std::string>& excluded) {
  return markSetUp(d_.Sync.Setup(root, excluded), true);
}

Error SyncOps::SetupWithNonExistingRoot(const localpath::LPath& root) {
  return markSetUp(d_.Sync.SetupWithNonExistingRoot(root), false);
}

Error SyncOps::Start(bool force) {
  if (force) d_.Sync.ConfirmMassDeletion();
  Error err = d_.Settings.Update([](config::UserConfig* cfg) {
    // With triggered already clear there is nothing to change; a missing record goes on and is
    // created with triggered false.
    if (cfg->has_sync() && !cfg->sync().triggered()) return false;
    cfg->mutable_sync()->set_triggered(false);
    return true;
  });
  if (err) return err;
  return d_.Sync.Start();
}

Error SyncOps::Reset() {
  if (Error err = d_.Sync.Deactivate()) return err;
  logSaveFailure(d_.Settings.Edit(
      [](config::UserConfig* cfg) {
        // Calling mutable_sync without this check would add a record where there was none.
        if (!cfg->has_sync()) return;
        cfg->mutable_sync()->set_enabled(false);
        cfg->mutable_sync()->set_triggered(false);
      },
      true));
  return {};
}

Error SyncOps::SetDebugUploadFlags(settings::DebugUploadFlags flags) {
  const settings::DebugUploadFlags old = d_.Settings.Get()->diagnosticupload();
  // A failed save leaves the new level in the settings held in memory, so the old one, read
  // beforehand, is put back.
  if (Error err = d_.Settings.Edit([&](config::UserConfig* cfg) { cfg->set_diagnosticupload(flags); }, true)) {
    (void)d_.Settings.Edit([&](config::UserConfig* cfg) { cfg->set_diagnosticupload(old); }, false);
    return err;
  }
  Error err = d_.Sync.SetSyncDebugUploadFlags(flags);
  if (err && errors::Is(err, syncapp::ErrNotSetup())) {
    log::Printf("sync diagnostics level {} saved for the next sync set-up", settings::DebugUploadFlags_Name(flags));
    return {};
  }
  return err;
}

void SyncOps::EnsureDesktopSyncIsRunning() {
  if (!d_.IsDesktopApp) return;
  auto cfg = d_.Settings.Get();
  // Set-up leaves both flags set and Start clears triggered, so finding both here points to a
  // start that did not get through.
  if (!cfg->sync().enabled() || !cfg->sync().triggered()) return;
  d_.Crash.CaptureTagged("sync", "desktop", "Sync suddenly not enabled", "");
  Error err = d_.Settings.Update([](config::UserConfig* c) {
    c->mutable_sync()->set_triggered(false);
    return true;
  });
  if (err) log::Printf("sync.ensure-running: {}", err.Message());
}

Error SyncOps::UploadLogs() {
  Error uploading = errors::New("Uploading logs");
  if (Error imported = d_.Import.Pending()) {
    return d_.Reports.Upload(imported, "NOTLOGGEDIN_" + d_.Device.Get().DeviceID, d_.Appdata);
  }
  const std::string when = datetime::LocalTimeString(d_.Clock.Now());
  Error reason = errors::WithInner("user initiated upload of diagnostic data @ " + when + " " + uploading.Message(),
                                   uploading);
  return d_.Reports.Upload(reason, d_.Auth.Username(), d_.Appdata);
}

Error SyncOps::ExportLogsZip(const std::string& path) {
  Error requested = errors::New("User requested exporting logs");
  auto target = localpath::NewFromPublicString(path);
  if (!target) return target.error();
  Error imported = d_.Import.Pending();
  return d_.Reports.Write(*target, d_.Appdata, imported ? imported : requested);
}

Result<localpath::LPath> ExecutableOf(const std::string& path) {
  if (path.empty() || path.front() != '/') return errors::Fail(errors::New("the program's own path is unknown"));
  return localpath::NewFromAbsolute(path);
}

// For /opt/Qorsa.app/Contents/MacOS/qorsad the two Dir steps give MacOS and then Contents, and the
// result is Contents/Resources/SharedFolderIcon.icns. A failed step gives an empty path.
localpath::LPath SharedFolderIconPathOf(const Result<localpath::LPath>& executable) {
  if (!executable) return {};
  auto folder = executable->Dir();
  if (!folder) return {};
  auto above = folder->Dir();
  if (!above) return {};
  return above->Join("Resources", "SharedFolderIcon.icns");
}

localpath::LPath SyncOps::SharedFolderIconPath() {
  if (!d_.IsDesktopApp) return {};
  return SharedFolderIconPathOf(d_.Executable);
}

void SyncOps::AccountSpaceIncreased() { (void)d_.Sync.StartIfNotDisabled(); }

}  // namespace qorsa::synccalls

#include "exe/qorsad/daemon/servicerun/backupwiring.h"

#include "exe/qorsad/daemon/backup/app/cloud.h"
#include "exe/qorsad/daemon/backup/app/manager.h"
#include "exe/qorsad/daemon/backup/qftpremote.h"
#include "exe/qorsad/daemon/backupexternal.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "exe/qorsad/daemon/filebrowser/backupside.h"
#include "exe/qorsad/daemon/localcalls/localcalls.h"
#include "pkg/log/log.h"
#include "pkg/network/qftp/transport.h"

namespace qorsa::servicerun {

Result<std::shared_ptr<filebrowser::BackupSide>> WireBackup(const config::RunTimeConfig& startup, const runtime::Runtime& rt, iostats::IOStats& stats,
                 daemon::Services& services, daemon::Modules& modules,
                 std::shared_ptr<qftp::FilesClient> files, std::shared_ptr<workingtree::WorkWatcherImpl> work,
                 std::shared_ptr<backup::Missing> missing) {
  // The backups share the daemon's one upload pipeline, built with the transfers.
  if (!services.Uploader || !services.Settings) return errors::Fail(errors::New("backup wiring needs the transfer services first"));
  const std::shared_ptr<const config::UserConfig> held = services.Settings->Get();
  const config::UserConfig& cfg = *held;
  const daemon::DaemonInbox& inbox = services.Inbox;
  if (!services.Session.LoggedIn || !services.Session.Account || !inbox.StateWatchers || !inbox.SettingsEdits ||
      !inbox.BackupRoots) {
    return errors::Fail(
        errors::New("backup wiring needs the session feeds, the state watchers and the daemon's mailboxes first"));
  }
  auto external = std::make_shared<daemon::BackupExternal>(
      services.Settings, inbox.SettingsEdits, services.Session.LoggedIn, services.AccountManager,
      services.Session.Account, services.Auth, inbox.StateWatchers, inbox.BackupRoots,
      std::make_shared<backupapp::QftpBackupCloud>(files), services.Watcher, *services.rt.env, startup.IsDesktopApp);

  backupapp::BackupConfig c;
  c.rt = rt;
  c.Database = services.Database;
  c.External = external;
  c.Appdata = startup.AppdataPath;
  c.Observer = services.Observer;
  c.Remote = std::make_shared<backup::QftpRemote>(files, services.Uploader, *services.rt.clock);
  c.IsDesktop = startup.IsDesktopApp;
  c.LocalFilesDB = services.LocalFiles;
  c.Device = services.Device;
  c.Missing = std::move(missing);
  c.Settings = config::BackupSettingsFrom(cfg);
  c.WorkWatcher = std::move(work);
  c.IgnoreHiddenFiles = cfg.user().ignorehiddenfiles();
  c.IOStats = &stats;
  c.Crash = services.Sentry;
  c.Identity = services.Identity;
  auto m = backupapp::SetupBackup(std::move(c));
  if (!m) {
    log::Printf("qorsad.init.backup => {}", m.error().Message());
    return errors::Fail(m.error());
  }
  std::shared_ptr<backupapp::Manager> manager = std::move(*m);
  modules.LocalTree = std::make_shared<localcalls::LocalCalls>(localcalls::LocalCallsDeps{
      [manager](const localpath::LPath& p, const std::function<bool(const measure::Count&)>& progress) {
        return manager->CountTree(p, progress);
      },
      services.rt.env});
  std::shared_ptr<filebrowser::BackupSide> side = filebrowser::NewManagerSide(manager);
  services.Backup = std::move(manager);
  return side;
}

}  // namespace qorsa::servicerun

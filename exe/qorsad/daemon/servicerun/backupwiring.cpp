#include "exe/qorsad/daemon/servicerun/backupwiring.h"

#include "exe/qorsad/daemon/backup/app/cloud.h"
#include "exe/qorsad/daemon/backup/app/manager.h"
#include "exe/qorsad/daemon/backup/qftpremote.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "exe/qorsad/daemon/filebrowser/backupside.h"
#include "exe/qorsad/daemon/localcalls/localcalls.h"
#include "pkg/log/log.h"
#include "pkg/network/qftp/transport.h"

namespace qorsa::servicerun {

Error WireBackup(const config::RunTimeConfig& startup, const runtime::Runtime& rt, iostats::IOStats& stats,
                 daemon::Services& services,
                 std::shared_ptr<qftp::QorsaApi> api, std::shared_ptr<workingtree::WorkWatcherImpl> work,
                 std::shared_ptr<backup::Missing> missing) {
  // The backups share the daemon's one upload pipeline, built with the transfers.
  if (!services.Uploader || !services.Settings) return errors::New("backup wiring needs the transfer services first");
  const std::shared_ptr<const config::UserConfig> held = services.Settings->Get();
  const config::UserConfig& cfg = *held;
  services.BackupCloud = std::make_shared<backupapp::QftpBackupCloud>(api);
  services.BackupRelay = std::make_shared<backupapp::ExternalRelay>();

  backupapp::BackupConfig c;
  c.rt = rt;
  c.Database = services.Database;
  c.External = services.BackupRelay;
  c.Appdata = startup.AppdataPath;
  c.Observer = services.Observer;
  c.Remote = std::make_shared<backup::QftpRemote>(api, services.Uploader, *services.rt.clock);
  c.IsDesktop = startup.IsDesktopApp;
  c.LocalFilesDB = services.LocalFiles;
  c.Device = services.Device;
  c.Missing = std::move(missing);
  c.Settings = config::BackupSettingsFrom(cfg);
  c.WorkWatcher = std::move(work);
  c.IgnoreHiddenFiles = cfg.user().ignorehiddenfiles();
  std::weak_ptr<backupapp::ExternalRelay> relay = services.BackupRelay;
  c.OutOfSpace = [relay] {
    auto r = relay.lock();
    return r && r->OutOfSpace();
  };
  c.IOStats = &stats;
  c.ClearDeviceName = [] { qftp::SetDeviceName(""); };
  auto m = backupapp::SetupBackup(std::move(c));
  if (!m) {
    log::Printf("qorsad.init.backup => {}", m.error().Message());
    return m.error();
  }
  std::shared_ptr<backupapp::Manager> manager = std::move(*m);
  services.LocalTree = std::make_shared<localcalls::LocalCalls>(localcalls::LocalCallsDeps{
      [manager](const localpath::LPath& p, const std::function<bool(const measure::Count&)>& progress) {
        return manager->CountTree(p, progress);
      },
      services.rt.env});
  services.BrowserBackup = filebrowser::NewManagerSide(manager);
  services.Backup = std::move(manager);
  return {};
}

}  // namespace qorsa::servicerun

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

namespace {

// The local API counts a tree as the backup manager's scan would.
class ManagerCounter final : public localcalls::TreeCounter {
 public:
  explicit ManagerCounter(std::shared_ptr<backupapp::Manager> m) : m_(std::move(m)) {}
  Error CountTree(const localpath::LPath& p, const std::function<bool(const measure::Count&)>& progress) override {
    return m_->CountTree(p, progress);
  }

 private:
  std::shared_ptr<backupapp::Manager> m_;
};

}  // namespace

Result<BackupWired> WireBackup(const config::RunTimeConfig& startup, const runtime::Runtime& rt,
                               iostats::IOStats& stats, const BackupSources& src,
                               std::shared_ptr<qftp::FilesClient> files,
                               std::shared_ptr<workingtree::WorkWatcherImpl> work,
                               std::shared_ptr<backup::Missing> missing) {
  // The backups share the daemon's one upload pipeline, built with the transfers.
  if (!src.Uploader || !src.Settings) return errors::Fail(errors::New("backup wiring needs the transfer services first"));
  const std::shared_ptr<const config::UserConfig> held = src.Settings->Get();
  const config::UserConfig& cfg = *held;
  if (!src.LoggedIn || !src.Account || !src.StateWatchers || !src.SettingsEdits || !src.BackupRoots) {
    return errors::Fail(
        errors::New("backup wiring needs the session feeds, the state watchers and the daemon's mailboxes first"));
  }
  for (auto [missing, name] : {std::pair{!src.Accounts, "account manager"}, std::pair{!src.Auth, "authentication"},
                               std::pair{!src.Database, "database"}, std::pair{!src.Device, "device"},
                               std::pair{!src.LocalFiles, "local-file index"}, std::pair{!src.Observer, "observer"},
                               std::pair{!src.Watcher, "file-system watcher"}, std::pair{!work, "busy-path registry"},
                               std::pair{!files, "files client"}}) {
    if (missing) return errors::Fail(errors::Errorf("backup wiring needs the {} first", name));
  }
  auto external = std::make_shared<daemon::BackupExternal>(
      src.Settings, src.SettingsEdits, src.LoggedIn, src.Accounts, src.Account, src.Auth, src.StateWatchers,
      src.BackupRoots, std::make_shared<backupapp::QftpBackupCloud>(files), src.Watcher, *rt.env,
      startup.IsDesktopApp);

  backupapp::BackupConfig c;
  c.rt = rt;
  c.Database = src.Database;
  c.External = external;
  c.Appdata = startup.AppdataPath;
  c.Observer = src.Observer;
  c.Remote = std::make_shared<backup::QftpRemote>(files, src.Uploader, *rt.clock);
  c.IsDesktop = startup.IsDesktopApp;
  c.LocalFilesDB = src.LocalFiles;
  c.Device = src.Device;
  c.Missing = std::move(missing);
  c.Settings = config::BackupSettingsFrom(cfg);
  c.WorkWatcher = std::move(work);
  c.IgnoreHiddenFiles = cfg.user().ignorehiddenfiles();
  c.IOStats = &stats;
  c.Crash = src.Crash;
  c.Identity = src.Identity;
  c.StartScan = backup::EngineScanStarter();
  auto m = backupapp::SetupBackup(std::move(c));
  if (!m) {
    log::Printf("qorsad.init.backup => {}", m.error().Message());
    return errors::Fail(m.error());
  }
  std::shared_ptr<backupapp::Manager> manager = std::move(*m);
  BackupWired out;
  out.LocalTree = std::make_shared<localcalls::LocalCalls>(std::make_shared<ManagerCounter>(manager), *rt.env);
  out.Side = filebrowser::NewManagerSide(manager);
  out.Manager = std::move(manager);
  return out;
}

}  // namespace qorsa::servicerun

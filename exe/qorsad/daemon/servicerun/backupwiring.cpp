#include "exe/qorsad/daemon/servicerun/backupwiring.h"

#include "exe/qorsad/daemon/backup/app/cloud.h"
#include "exe/qorsad/daemon/backup/app/manager.h"
#include "exe/qorsad/daemon/backup/qftpremote.h"
#include "exe/qorsad/daemon/backupexternal.h"
#include "exe/qorsad/daemon/status.h"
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
  daemon::BackupExternalDeps bx;
  bx.Settings = [feed = services.Settings] { return feed->Get(); };
  bx.SetScheduleMode = [edits = services.Inbox.SettingsEdits](settings::ScheduleMode mode) {
    edits->Post([mode](config::UserConfig* cfg) {
      if (cfg->user().backupschedulemode() == mode) return false;
      cfg->mutable_user()->set_backupschedulemode(mode);
      return true;
    });
  };
  bx.Watcher = services.Watcher;
  bx.LoggedIn = [in = services.Session.LoggedIn] { return *in->Get(); };
  bx.OutOfSpace = [accounts = services.AccountManager, current = services.Session.Account] {
    accounts->UpdateAndWait();
    auto acc = accounts->Get();
    return daemon::AccountFull(acc ? *acc : *current->Get());
  };
  bx.Cloud = std::make_shared<backupapp::QftpBackupCloud>(files);
  bx.Username = [a = services.Auth] { return a->Username(); };
  bx.IsDesktopApp = startup.IsDesktopApp;
  bx.Env = services.rt.env;
  bx.AddRootToWatchers = [roots = services.Inbox.BackupRoots](const localpath::LPath& root,
                                                        std::shared_ptr<workingtree::WorkingTree> tree) {
    roots->Post({root, std::move(tree)});
  };
  bx.WatchForChange = [watchers = services.Inbox.StateWatchers](backupapp::AppStateFilter filter,
                                                          backupapp::AppStateCallback callback) {
    (void)watchers->Add(std::move(filter),
                        [callback = std::move(callback)](daemon::AppState old, daemon::AppState now,
                                                         const std::string& text, const std::optional<qerror::Error>& err) {
                          return callback(old, now, text, err ? &*err : nullptr);
                        });
  };
  auto external = std::make_shared<daemon::BackupExternal>(std::move(bx));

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
  c.OutOfSpace = [external] { return external->OutOfSpace(); };
  c.IOStats = &stats;
  c.Crash = services.Sentry;
  c.ClearDeviceName = [identity = services.Identity] { identity->SetDeviceName(""); };
  auto m = backupapp::SetupBackup(std::move(c));
  if (!m) {
    log::Printf("qorsad.init.backup => {}", m.error().Message());
    return errors::Fail(m.error());
  }
  std::shared_ptr<backupapp::Manager> manager = std::move(*m);
  modules.LocalTree = std::make_shared<localcalls::LocalCalls>(std::make_shared<ManagerCounter>(manager), *services.rt.env);
  std::shared_ptr<filebrowser::BackupSide> side = filebrowser::NewManagerSide(manager);
  services.Backup = std::move(manager);
  return side;
}

}  // namespace qorsa::servicerun

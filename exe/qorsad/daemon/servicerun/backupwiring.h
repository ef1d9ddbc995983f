// The backup side of the daemon as the service run builds it: the engine's remote operations
// over the cloud client, and the backup manager.
#pragma once

#include <memory>

#include "exe/qorsad/daemon/account/port.h"
#include "exe/qorsad/daemon/appstate.h"
#include "exe/qorsad/daemon/backup/app/manager.h"
#include "exe/qorsad/daemon/backupexternal.h"
#include "exe/qorsad/daemon/config/runtimeconfig.h"
#include "exe/qorsad/daemon/db/port.h"
#include "exe/qorsad/daemon/filebrowser/backupside.h"
#include "exe/qorsad/daemon/localapi/localapi.h"
#include "pkg/auth/port.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/events/fswatch/fswatch.h"
#include "pkg/localfiles/port.h"
#include "pkg/network/qftp/files.h"
#include "pkg/network/qftp/identity.h"
#include "pkg/network/qftp/port.h"
#include "pkg/report/crash/crash.h"
#include "pkg/report/iostats/iostats.h"
#include "pkg/report/observe/observe.h"
#include "pkg/report/workingtree/workingtree.h"
#include "pkg/runtime/runtime.h"

namespace qorsa::servicerun {

// What the backup side stands on, all built before it: the settings as they stand and the
// mailboxes of the daemon's loop, the session's feeds, the account, the transfers' upload
// pipeline, the stores of the data directory, and the crash reporter and identity.
struct BackupSources {
  std::shared_ptr<config::SettingsFeed> Settings;
  std::shared_ptr<daemon::SettingsEditBox> SettingsEdits;
  std::shared_ptr<daemon::BackupRootBox> BackupRoots;
  std::shared_ptr<daemon::AppStateWatchers> StateWatchers;
  std::shared_ptr<loop::Feed<bool>> LoggedIn;
  std::shared_ptr<loop::Feed<account::Account>> Account;
  std::shared_ptr<account::AccountManager> Accounts;
  std::shared_ptr<auth::Auth> Auth;
  std::shared_ptr<qftp::Uploader> Uploader;
  std::shared_ptr<database::Database> Database;
  std::shared_ptr<device::Device> Device;
  std::shared_ptr<localfiles::LocalFileDB> LocalFiles;
  std::shared_ptr<observe::Observer> Observer;
  std::shared_ptr<fswatch::FSWatch> Watcher;
  std::shared_ptr<crash::CrashReporter> Crash;
  std::shared_ptr<qftp::Identity> Identity;
};

// The backup manager, the local folder calls over it, and the manager as the file manager's
// calls see it.
struct BackupWired {
  std::shared_ptr<backupapp::Manager> Manager;
  std::shared_ptr<localapi::LocalFilesApi> LocalTree;
  std::shared_ptr<filebrowser::BackupSide> Side;
};

// Fails when a source is missing or the manager cannot be set up (a null missing-file manager
// among them).
Result<BackupWired> WireBackup(const config::RunTimeConfig& startup, const runtime::Runtime& rt,
                               iostats::IOStats& stats, const BackupSources& src,
                               std::shared_ptr<qftp::FilesClient> files,
                               std::shared_ptr<workingtree::WorkWatcherImpl> work,
                               std::shared_ptr<backup::Missing> missing);

}  // namespace qorsa::servicerun

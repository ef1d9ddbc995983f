// What the backup manager needs of the daemon core, and of the cloud service's background jobs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "exe/qorsad/daemon/backup/backup.h"
#include "exe/qorsad/daemon/filesysteminfo/filesysteminfo.h"
#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/proto/qerror/qerror.pb.h"
#include "pkg/proto/qorsad/qorsad.pb.h"

namespace qorsa::backupapp {

struct StatResult {
  bool Exists = false;
  std::optional<filesysteminfo::Filesystem> Info;
};

// The service's answer about a background job.
enum class JobStatus { NotFound, InProgress, Success, Failed, Unknown };

using AppState = api::StreamAppStateResponse::State;
using AppStateFilter = std::function<bool(AppState, AppState)>;
using AppStateCallback = std::function<Error(AppState, AppState, const std::string&, const qerror::Error*)>;

class External {
 public:
  virtual ~External() = default;
  virtual bool AllBackupsPaused() = 0;
  // Exists is meaningful also beside an error; the mountable-file-system warning is
  // ErrMountableFilesystem.
  virtual std::pair<StatResult, Error> BackupStat(const localpath::LPath& path, bool ignoreWarning) = 0;
  // The file-system watcher, as each backup's watch of its root.
  virtual backup::WatchFactory Events() = 0;
  virtual bool LoggedIn() = 0;
  virtual bool OutOfSpace() = 0;
  virtual Result<JobStatus> QueryBackgroundJobStatus(const std::string& id) = 0;
  // The job identifier; empty when the service deleted the folder at once.
  virtual Result<std::string> RemoveRemoteBackup(const remotepath::RPath& path) = 0;
  virtual Result<std::string> RenameRemoteBackup(const concurrent::Context& ctx, const remotepath::RPath& from,
                                                 const remotepath::RPath& to) = 0;
  virtual void ScheduleRevertedToInterval() = 0;
  virtual std::string Username() = 0;
  virtual void WatchForChange(AppStateFilter filter, AppStateCallback callback) = 0;
  // A backup root was put in place (added, imported, moved, or back after a failed move): the
  // file manager's open watches of it follow its tree.
  virtual void AddBackupRootToWatchers(const localpath::LPath& root, std::shared_ptr<workingtree::WorkingTree> tree) = 0;
};

// The cloud calls behind the three job operations of External.
class BackupCloud {
 public:
  virtual ~BackupCloud() = default;
  virtual Result<JobStatus> QueryBackgroundJobStatus(const std::string& id) = 0;
  virtual Result<std::string> RemoveRemoteBackup(const remotepath::RPath& path) = 0;
  virtual Result<std::string> RenameRemoteBackup(const concurrent::Context& ctx, const remotepath::RPath& from,
                                                 const remotepath::RPath& to) = 0;
};

class UnavailableBackupCloud final : public BackupCloud {
 public:
  Result<JobStatus> QueryBackgroundJobStatus(const std::string&) override { return errors::Fail(err()); }
  Result<std::string> RemoveRemoteBackup(const remotepath::RPath&) override { return errors::Fail(err()); }
  Result<std::string> RenameRemoteBackup(const concurrent::Context&, const remotepath::RPath&,
                                         const remotepath::RPath&) override {
    return errors::Fail(err());
  }

 private:
  static Error err() { return errors::New("cloud service not available"); }
};

}  // namespace qorsa::backupapp

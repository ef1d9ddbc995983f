// What the file-browser calls need of the backup manager, the manager's side of it, and a stand-in
// for a daemon without one.
#pragma once

#include <memory>
#include <optional>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/proto/qorsad/qorsad.pb.h"
#include "pkg/report/workingtree/workingtree.h"

namespace qorsa::backupapp {
class Manager;
}  // namespace qorsa::backupapp

namespace qorsa::filebrowser {

using localpath::LPath;

// What one local path is to the backups.
struct BackupPathStatus {
  api::NodeStatus Status = api::NoNodeStatus;
  LPath Root;               // of the covering backup, when the path is known to it
  bool IsRoot = false;
  bool NotInBackup = false;  // no backup covers the path, or the covering one does not know it
  bool Paused = false;       // the covering root is paused
};

// The backup whose root is a path or a parent of it.
struct CoveringBackup {
  LPath Root;
  std::shared_ptr<workingtree::WorkingTree> Tree;  // none while the root is not in place
  bool Busy = false;  // a background delete or rename of the root is pending or under way
};

class BackupSide {
 public:
  virtual ~BackupSide() = default;
  virtual std::optional<CoveringBackup> Covering(const LPath& path) = 0;
  // Whether the covering backup's ignore rules exclude the path.
  virtual bool Ignored(const LPath& path, const LPath& root, const fsenv::FileInfo& info) = 0;
  // Whether the covering backup holds a folder or file error for the path.
  virtual bool HasError(const LPath& path) = 0;
  virtual Result<BackupPathStatus> QueryPathBackupStatus(const LPath& path, bool isFolder) = 0;
  // The remote path inside the backup named by root's backupPath; "could not find backup %s".
  virtual Result<remotepath::RPath> RemotePathFromRoot(const LPath& path, const api::ContextMenuRoot& root) = 0;
};

// No backup manager in this daemon: nothing is covered, and the questions only it can answer fail.
class NoBackups final : public BackupSide {
 public:
  std::optional<CoveringBackup> Covering(const LPath&) override { return std::nullopt; }
  bool Ignored(const LPath&, const LPath&, const fsenv::FileInfo&) override { return false; }
  bool HasError(const LPath&) override { return false; }
  Result<BackupPathStatus> QueryPathBackupStatus(const LPath&, bool) override { return errors::Fail(err()); }
  Result<remotepath::RPath> RemotePathFromRoot(const LPath&, const api::ContextMenuRoot&) override {
    return errors::Fail(err());
  }

 private:
  static Error err() { return errors::New("backup manager not available"); }
};

std::shared_ptr<BackupSide> NewManagerSide(std::shared_ptr<backupapp::Manager> manager);

}  // namespace qorsa::filebrowser

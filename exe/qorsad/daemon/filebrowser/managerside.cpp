// The backup manager as the file-browser calls see it.
#include "exe/qorsad/daemon/backup/app/manager.h"
#include "exe/qorsad/daemon/filebrowser/backupside.h"

namespace qorsa::filebrowser {

namespace {

// Turns the manager's results into the types the file-browser calls use, so callers need not know
// the backup class. It holds a share of the manager, which therefore lives at least as long as it
// does.
class ManagerSide final : public BackupSide {
 public:
  explicit ManagerSide(std::shared_ptr<backupapp::Manager> m) : m_(std::move(m)) {}

  std::optional<CoveringBackup> Covering(const LPath& path) override {
    auto b = m_->BackupForPath(path);
    // No backup over the path is an ordinary answer here, not an error.
    if (!b) return std::nullopt;
    return CoveringBackup{b->Path(), b->WorkingTree(), b->IsBusy()};
  }
  bool Ignored(const LPath& path, const LPath& root, const fsenv::FileInfo& info) override {
    return m_->IsIgnored(path, root, info);
  }
  bool HasError(const LPath& path) override {
    auto b = m_->BackupForPath(path);
    // A path that no backup holds has no error; b is tested first because IsError is called
    // through it.
    return b && b->IsError(path);
  }
  Result<BackupPathStatus> QueryPathBackupStatus(const LPath& path, bool isFolder) override {
    auto s = m_->QueryPathBackupStatus(path, isFolder);
    // The manager's error passes on unchanged; only a success is copied field by field.
    if (!s) return errors::Fail(s.error());
    return BackupPathStatus{s->Status, s->BackupPath, s->IsRoot, s->NotInBackup, s->Paused};
  }
  Result<remotepath::RPath> RemotePathFromRoot(const LPath& path, const api::ContextMenuRoot& root) override {
    return m_->RemotePathFromRoot(path, root);
  }

 private:
  std::shared_ptr<backupapp::Manager> m_;
};

}  // namespace

std::shared_ptr<BackupSide> NewManagerSide(std::shared_ptr<backupapp::Manager> manager) {
  return std::make_shared<ManagerSide>(std::move(manager));
}

}  // namespace qorsa::filebrowser

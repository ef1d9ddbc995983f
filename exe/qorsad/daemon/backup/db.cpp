#include "exe/qorsad/daemon/backup/db.h"

namespace qorsa::backup {

namespace {

class databaseDB final : public DB {
 public:
  explicit databaseDB(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}
  Result<measure::Count> CountRoot(std::string_view id) override { return db_->CountRoot(id); }
  Result<std::optional<model::Folder>> GetFolder(std::string_view id, const LPath& path) override {
    return db_->GetFolder(id, path);
  }
  Result<database::HistoryMap> LoadBackupHistory() override { return db_->LoadBackupHistory(); }
  Error MarkDirty(std::string_view id, const LPath& path) override { return db_->MarkDirty(id, path); }
  Result<model::Count> RemoveFolder(std::string_view id, const LPath& path) override {
    return db_->RemoveFolder(id, path);
  }
  Error SaveBackupHistory(const database::HistoryMap& history) override { return db_->SaveBackupHistory(history); }
  Error SaveFolder(std::string_view id, const model::Folder& folder) override { return db_->SaveFolder(id, folder); }
  Error SaveRoot(const model::Root& root) override { return db_->SaveRoot(root); }
  Result<std::vector<model::Root>> GetRoots() override { return db_->GetRoots(); }

 private:
  std::shared_ptr<database::Database> db_;
};

}  // namespace

std::shared_ptr<DB> FromDatabase(std::shared_ptr<database::Database> db) {
  return std::make_shared<databaseDB>(std::move(db));
}

}  // namespace qorsa::backup

/*
 * Provides two implementations of DB: one passes calls straight to the database, the other sits on
 * top of any DB and groups folder records into batches. In the batching one, SaveFolder and
 * SaveFolderAndLog collect encoded records under a mutex, and flushLocked hands them on as one
 * group. Its other writes, and the reads that cover many records, flush first and then call the
 * store under the same lock, so no record can slip in between. GetFolder instead looks among the
 * held records before it asks the store.
 */
#include "exe/qorsad/daemon/backup/db.h"

#include "pkg/log/log.h"

namespace qorsa::backup {

namespace {

// Inherits SaveFolderAndLog from DB, so here each record is saved at once and its lines are logged
// right after.
class databaseDB final : public DB {
 public:
  explicit databaseDB(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}
  Result<measure::Count> CountRoot(std::string_view id) override { return db_->CountRoot(id); }
  Result<std::optional<backupmodel::Folder>> GetFolder(std::string_view id, const LPath& path) override {
    return db_->GetFolder(id, path);
  }
  Result<database::HistoryMap> LoadBackupHistory() override { return db_->LoadBackupHistory(); }
  Error MarkDirty(std::string_view id, const LPath& path) override { return db_->MarkDirty(id, path); }
  Result<backupmodel::Count> RemoveFolder(std::string_view id, const LPath& path) override {
    return db_->RemoveFolder(id, path);
  }
  Error SaveBackupHistory(const database::HistoryMap& history) override { return db_->SaveBackupHistory(history); }
  Error SaveFolder(std::string_view id, const backupmodel::Folder& folder) override { return db_->SaveFolder(id, folder); }
  Error SaveFolderRecords(std::string_view id, const std::vector<database::KeyValuePair>& records) override {
    return db_->SaveFolderRecords(id, records);
  }
  Error SaveRoot(const backupmodel::Root& root) override { return db_->SaveRoot(root); }
  Result<std::vector<backupmodel::Root>> GetRoots() override { return db_->GetRoots(); }

 private:
  std::shared_ptr<database::Database> db_;
};

}  // namespace

std::shared_ptr<DB> FromDatabase(std::shared_ptr<database::Database> db) {
  return std::make_shared<databaseDB>(std::move(db));
}

Error DB::SaveFolderRecords(std::string_view id, const std::vector<database::KeyValuePair>& records) {
  for (const auto& r : records) {
    backupmodel::Folder f = backupmodel::NewFolder(localpath::FromBytes(r.Key));
    // The key carries the folder's path and the value its encoded contents. The loop stops at the
    // first failure, and records saved before it stay stored.
    if (Error e = f.Load(r.Value)) return e;
    if (Error e = SaveFolder(id, f)) return e;
  }
  return {};
}

Error DB::SaveFolderAndLog(std::string_view id, const backupmodel::Folder& folder, std::vector<std::string> lines) {
  if (Error e = SaveFolder(id, folder)) return e;
  for (const auto& l : lines) log::Print(l);
  return {};
}

BatchDB::~BatchDB() {
  // A destructor cannot return the error, so it is only logged; a caller that must know whether
  // the last records were stored calls Flush first.
  if (Error e = Flush()) log::Printf("Error saving folders: {}", e);
}

bool BatchDB::Holding() const {
  std::lock_guard lock(mu_);
  return !held_.empty();
}

Error BatchDB::Flush() {
  std::lock_guard lock(mu_);
  return flushLocked();
}

// The caller must hold mu_. The batch is moved out and the state reset before the store is called,
// so a failure leaves an empty batch that is not tried again, and its log lines go with it.
Error BatchDB::flushLocked() {
  if (held_.empty()) return {};
  std::vector<database::KeyValuePair> records = std::move(held_);
  std::vector<std::string> lines = std::move(lines_);
  // A moved-from vector has no guaranteed contents, so it is cleared explicitly. index_ must be
  // emptied along with held_, because it stores positions in it.
  held_.clear();
  lines_.clear();
  index_.clear();
  bytes_ = 0;
  if (Error e = db_->SaveFolderRecords(id_, records)) return e;
  for (const auto& l : lines) log::Print(l);
  return {};
}

Error BatchDB::SaveFolder(std::string_view id, const backupmodel::Folder& folder) {
  return SaveFolderAndLog(id, folder, {});
}

Error BatchDB::SaveFolderAndLog(std::string_view id, const backupmodel::Folder& folder, std::vector<std::string> lines) {
  // Encoding happens before the lock is taken, so other tasks do not wait for it.
  database::KeyValuePair rec{std::string(folder.Path.ToBytes()), folder.JSON()};
  std::lock_guard lock(mu_);
  // All held records share the single id_, so a record for another id forces out the batch first.
  // If that fails, the new record is not held either.
  if (!held_.empty() && id_ != id) {
    if (Error e = flushLocked()) return e;
  }
  lines_.insert(lines_.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
  id_ = std::string(id);
  // A replaced record's size is not subtracted, so bytes_ is an upper bound: saving one folder of
  // about 1 MiB four times reaches the 4 MiB limit with one record held.
  bytes_ += rec.Key.size() + rec.Value.size();
  // A folder saved again takes over its old slot, so a batch has one record per key, the latest.
  if (auto it = index_.find(rec.Key); it != index_.end()) {
    held_[it->second] = std::move(rec);
  } else {
    // The index entry comes first: held_.size() is the position the record is about to get, and
    // rec.Key is still intact before the move.
    index_.emplace(rec.Key, held_.size());
    held_.push_back(std::move(rec));
  }
  // An error returned here concerns the whole batch, not just the folder passed in.
  if (held_.size() >= kBatchRecords || bytes_ >= kBatchBytes) return flushLocked();
  return {};
}

Error BatchDB::SaveFolderRecords(std::string_view id, const std::vector<database::KeyValuePair>& records) {
  std::lock_guard lock(mu_);
  if (Error e = flushLocked()) return e;
  return db_->SaveFolderRecords(id, records);
}

Result<std::optional<backupmodel::Folder>> BatchDB::GetFolder(std::string_view id, const LPath& path) {
  {
    std::lock_guard lock(mu_);
    if (id == id_) {
      // A held record is newer than the stored one, so it wins. A flush keeps mu_ until the store
      // has answered, so a record absent here is not still on its way to the store.
      if (auto it = index_.find(std::string(path.ToBytes())); it != index_.end()) {
        backupmodel::Folder f = backupmodel::NewFolder(path);
        if (Error e = f.Load(held_[it->second].Value)) return errors::Fail(e);
        return std::optional<backupmodel::Folder>(std::move(f));
      }
    }
  }
  return db_->GetFolder(id, path);
}

Result<measure::Count> BatchDB::CountRoot(std::string_view id) {
  std::lock_guard lock(mu_);
  // Without this the count would miss the held folders.
  if (Error e = flushLocked()) return errors::Fail(e);
  return db_->CountRoot(id);
}

Error BatchDB::MarkDirty(std::string_view id, const LPath& path) {
  std::lock_guard lock(mu_);
  if (Error e = flushLocked()) return e;
  return db_->MarkDirty(id, path);
}

Result<backupmodel::Count> BatchDB::RemoveFolder(std::string_view id, const LPath& path) {
  std::lock_guard lock(mu_);
  // Held records go first; otherwise one for a folder being removed could be written after the
  // removal and bring it back.
  if (Error e = flushLocked()) return errors::Fail(e);
  return db_->RemoveFolder(id, path);
}

Error BatchDB::SaveBackupHistory(const database::HistoryMap& history) {
  std::lock_guard lock(mu_);
  if (Error e = flushLocked()) return e;
  return db_->SaveBackupHistory(history);
}

Error BatchDB::SaveRoot(const backupmodel::Root& root) {
  std::lock_guard lock(mu_);
  if (Error e = flushLocked()) return e;
  return db_->SaveRoot(root);
}

Result<std::vector<backupmodel::Root>> BatchDB::GetRoots() {
  std::lock_guard lock(mu_);
  if (Error e = flushLocked()) return errors::Fail(e);
  return db_->GetRoots();
}

}  // namespace qorsa::backup

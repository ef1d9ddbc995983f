// The backup database as the scans and the scheduler use it.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include "exe/qorsad/daemon/db/db.h"
#include "exe/qorsad/daemon/model/model.h"
#include "pkg/errors/errors.h"
#include "pkg/measure/measure.h"

namespace qorsa::backup {

using localpath::LPath;

class DB {
 public:
  virtual ~DB() = default;
  virtual Result<measure::Count> CountRoot(std::string_view id) = 0;
  // nullopt when the folder has no record.
  virtual Result<std::optional<backupmodel::Folder>> GetFolder(std::string_view id, const LPath& path) = 0;
  virtual Result<database::HistoryMap> LoadBackupHistory() = 0;
  virtual Error MarkDirty(std::string_view id, const LPath& path) = 0;
  // The entries and bytes the removed records held.
  virtual Result<backupmodel::Count> RemoveFolder(std::string_view id, const LPath& path) = 0;
  virtual Error SaveBackupHistory(const database::HistoryMap& history) = 0;
  virtual Error SaveFolder(std::string_view id, const backupmodel::Folder& folder) = 0;
  // SaveFolder, and once the record is stored, each line to the log: a line means it is stored.
  virtual Error SaveFolderAndLog(std::string_view id, const backupmodel::Folder& folder, std::vector<std::string> lines);
  // Encoded folder records (Database::SaveFolderRecords) in one commit where the store can; by
  // default each is decoded and saved on its own.
  virtual Error SaveFolderRecords(std::string_view id, const std::vector<database::KeyValuePair>& records);
  virtual Error SaveRoot(const backupmodel::Root& root) = 0;
  virtual Result<std::vector<backupmodel::Root>> GetRoots() = 0;
};

// The daemon's backup database behind DB.
std::shared_ptr<DB> FromDatabase(std::shared_ptr<database::Database> db);

// One scan's view of a DB that stores folder records in groups, one commit each. SaveFolder
// holds the encoded record until Flush, or until kBatchRecords records or kBatchBytes are held.
// Every other write stores what is held first, so writes reach the store in the order they were
// made, and GetFolder sees held records. Safe to call from several tasks.
class BatchDB final : public DB {
 public:
  static constexpr size_t kBatchRecords = 64;
  static constexpr size_t kBatchBytes = 4 << 20;

  explicit BatchDB(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  ~BatchDB() override;
  // Stores what is held; on failure the held records are dropped (the next scan finds their
  // folders again).
  Error Flush();
  bool Holding() const;

  Result<measure::Count> CountRoot(std::string_view id) override;
  Result<std::optional<backupmodel::Folder>> GetFolder(std::string_view id, const LPath& path) override;
  Result<database::HistoryMap> LoadBackupHistory() override { return db_->LoadBackupHistory(); }
  Error MarkDirty(std::string_view id, const LPath& path) override;
  Result<backupmodel::Count> RemoveFolder(std::string_view id, const LPath& path) override;
  Error SaveBackupHistory(const database::HistoryMap& history) override;
  Error SaveFolder(std::string_view id, const backupmodel::Folder& folder) override;
  // The lines go to the log after the commit that stores the record, and are dropped with it.
  Error SaveFolderAndLog(std::string_view id, const backupmodel::Folder& folder, std::vector<std::string> lines) override;
  Error SaveFolderRecords(std::string_view id, const std::vector<database::KeyValuePair>& records) override;
  Error SaveRoot(const backupmodel::Root& root) override;
  Result<std::vector<backupmodel::Root>> GetRoots() override;

 private:
  Error flushLocked();

  std::shared_ptr<DB> db_;
  mutable std::mutex mu_;
  std::string id_;  // of the held records
  std::vector<database::KeyValuePair> held_;
  std::unordered_map<std::string, size_t> index_;  // key -> position in held_
  std::vector<std::string> lines_;                  // logged once held_ is stored
  size_t bytes_ = 0;
};

}  // namespace qorsa::backup

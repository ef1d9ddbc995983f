// The backup database as the scans and the scheduler use it.
#pragma once

#include <memory>
#include <optional>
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
  virtual Result<std::optional<model::Folder>> GetFolder(std::string_view id, const LPath& path) = 0;
  virtual Result<database::HistoryMap> LoadBackupHistory() = 0;
  virtual Error MarkDirty(std::string_view id, const LPath& path) = 0;
  // The entries and bytes the removed records held.
  virtual Result<model::Count> RemoveFolder(std::string_view id, const LPath& path) = 0;
  virtual Error SaveBackupHistory(const database::HistoryMap& history) = 0;
  virtual Error SaveFolder(std::string_view id, const model::Folder& folder) = 0;
  virtual Error SaveRoot(const model::Root& root) = 0;
  virtual Result<std::vector<model::Root>> GetRoots() = 0;
};

// The daemon's backup database behind DB.
std::shared_ptr<DB> FromDatabase(std::shared_ptr<database::Database> db);

}  // namespace qorsa::backup

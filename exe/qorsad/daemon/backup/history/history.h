// The backup history: per backed-up folder, its last 10 finished scans (when, what was queued
// and uploaded, how large the folder was), kept in memory and in the backup database.
//
// A scan opens a session at its start and feeds it; finishing the session makes it an entry.
// Only finished sessions are kept, so a scan cut off by a stop leaves nothing.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "exe/qorsad/daemon/db/db.h"
#include "pkg/concurrent/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/measure/measure.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/proto/backuphistory/backuphistory.pb.h"

namespace qorsa::backuphistory {

using History = ::backuphistory::History;
using HistoryMap = database::HistoryMap;

inline constexpr size_t kKept = 10;

class Database {
 public:
  virtual ~Database() = default;
  virtual Result<HistoryMap> LoadBackupHistory() = 0;
  virtual Error SaveBackupHistory(const HistoryMap& history) = 0;
};

// The history part of the backup database.
std::shared_ptr<Database> FromBackupDatabase(std::shared_ptr<database::Database> db);

class Session {
 public:
  virtual ~Session() = default;
  // Files and bytes queued for upload.
  virtual void Add(const measure::Count& c) = 0;
  // Files and bytes uploaded.
  virtual void Complete(const measure::Count& c) = 0;
  // Failed uploads; sessions keep no error counts, so this records nothing.
  virtual void Error(const measure::Count& c) = 0;
  // Replaces the folder's total.
  virtual void SetTotal(const measure::Count& c) = 0;
  virtual void Finish() = 0;
};

class StoryStore : public std::enable_shared_from_this<StoryStore> {
 public:
  // The store and the error of loading; on an error the store starts empty.
  static std::pair<std::shared_ptr<StoryStore>, qorsa::Error> Setup(std::shared_ptr<Database> db,
                                                                   concurrent::Clock& clock);

  // A new session for the path, replacing any running one.
  std::shared_ptr<Session> Start(const localpath::LPath& path);
  // Oldest first; empty when none.
  std::vector<::backuphistory::History> History(const localpath::LPath& path);
  HistoryMap All();
  void Clear(const localpath::LPath& path);

 private:
  friend class session;
  StoryStore(std::shared_ptr<Database> db, concurrent::Clock& clock) : db_(std::move(db)), clock_(clock) {}
  void finish(::backuphistory::History record);
  void save();
  int64_t now();

  std::mutex mu_;
  std::shared_ptr<Database> db_;
  concurrent::Clock& clock_;
  std::map<std::string, std::shared_ptr<Session>> started_;
  HistoryMap completed_;
};

}  // namespace qorsa::backuphistory

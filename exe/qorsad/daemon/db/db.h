// The backup database: the file "db" in the data directory, one key/value store holding the
// backed-up roots, the folder records of each root, the device identity, the backup history and
// the ignore-pattern data of every root.
//
// Layout (P is kPrefix):
//   P+"config_data"    P+"config_data" -> device identity (compact JSON); "VERSION" -> 1 byte
//   P+"backup_data"    root path -> Root record (JSON)
//   <root path>        folder path -> Folder record (JSON, one-space indent)
//   P+"history_data"   "backup_history" -> the history as protobuf Storage
//   P+"excludes.data"  root path -> ignore-pattern data; P+"excludes.key" -> version, 4 bytes BE
//
// One lock serialises every transaction, reads included. A write that fails with "bad file
// descriptor" reopens the file (version check included) and tries again, three attempts in all.
// Callbacks run inside the transaction, under the lock, and must not call the database.
// Opening brings an older file up to the current format (see patch.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exe/qorsad/daemon/config/deviceconfig.h"
#include "exe/qorsad/daemon/model/model.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/kv/kv.h"
#include "pkg/measure/measure.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/proto/backuphistory/backuphistory.pb.h"
#include "pkg/strings/stringset/stringset.h"

namespace qorsa::database {

using localpath::LPath;

inline constexpr std::string_view kPrefix = "34o5723o48572983.";
inline constexpr std::string_view kConfigBucket = "34o5723o48572983.config_data";
inline constexpr std::string_view kBackupBucket = "34o5723o48572983.backup_data";
inline constexpr std::string_view kHistoryBucket = "34o5723o48572983.history_data";
inline constexpr std::string_view kExcludesBucket = "34o5723o48572983.excludes.data";
inline constexpr std::string_view kExcludesVersionKey = "34o5723o48572983.excludes.key";
inline constexpr std::string_view kHistoryKey = "backup_history";
inline constexpr std::string_view kVersionKey = "VERSION";
inline constexpr uint8_t kCurrentVersion = 5;

// Compared by identity, also when wrapped.
const Error& ErrNoSuchBucket();   // "No such bucket"
const Error& ErrNoValueForKey();  // "No value for key"

// A root's bucket name: the bytes of its path.
using BucketID = std::string;
// The bytes in lower-case hexadecimal.
std::string BucketIDString(std::string_view id);

struct KeyValuePair {
  std::string Key;
  std::string Value;
};

using HistoryMap = std::map<std::string, std::vector<::backuphistory::History>>;

struct Options {
  std::chrono::milliseconds lock_timeout = std::chrono::seconds(60);
  // Commits are not flushed (for throw-away files only).
  bool no_sync = false;
};

class Database {
 public:
  // Opens the file read-write (mode 0600), waiting for its lock, and brings it to the current
  // format. Logs "Error opening database <err>" on failure.
  static Result<std::shared_ptr<Database>> Open(fsenv::Env& env, const LPath& path, const Options& options = {});
  virtual ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  virtual Error Close();
  const LPath& Path() const { return path_; }

  // --- roots ---
  // Needs Device and Name; stores the root compactly and gives it an empty bucket. The id is
  // returned also on failure.
  std::pair<BucketID, Error> AddRoot(const backupmodel::Root& root);
  Error SaveRoot(const backupmodel::Root& root);
  Result<std::vector<backupmodel::Root>> GetRoots();
  Error RemoveRoot(const backupmodel::Root& root);

  // --- folders of one root ---
  // nullopt when the folder has no record.
  Result<std::optional<backupmodel::Folder>> GetFolder(std::string_view id, const LPath& path);
  Error SaveFolder(std::string_view id, const backupmodel::Folder& folder);
  // Folder records already encoded (key: the folder path's bytes, value: its JSON), stored in
  // one commit: all of them or none.
  Error SaveFolderRecords(std::string_view id, const std::vector<KeyValuePair>& records);
  // Removes the record and every record below it reachable through Folders; the entries and
  // bytes they held.
  Result<backupmodel::Count> RemoveFolder(std::string_view id, const LPath& path);
  Error ForEachFolder(std::string_view id, const std::function<Error(backupmodel::Folder&)>& fn);
  Result<measure::Count> CountRoot(std::string_view id);
  // Marks a file entry, or every entry of a folder tree, for remote verification.
  Error MarkDirty(std::string_view id, const LPath& path);
  Error ImportBackupFolders(const backupmodel::Root& root, const std::vector<backupmodel::Folder>& folders);
  // Moves the root, its records and its pattern data from old to new in one transaction;
  // progress(done, total) after each record.
  Result<backupmodel::Root> RelocateBackup(std::string_view id, const LPath& oldPath, const LPath& newPath,
                                     const std::function<void(int64_t, int64_t)>& progress);
  // fn(checksum, file path, root path) for the first stored entry of each checksum in set,
  // which loses the checksums found.
  Error FindChecksums(stringset::StringSet& set,
                      const std::function<void(const std::string&, const LPath&, const LPath&)>& fn);
  // One compact JSON record per folder of every root, completed entries only.
  Error Dump(const std::function<Error(std::string_view)>& fn);

  // --- device identity ---
  Result<config::DeviceConfigData> LoadConfig();
  Error SaveConfig(const config::DeviceConfigData& data);

  // --- backup history ---
  // Marks Finished on every entry whose started and completed file counts are equal.
  Result<HistoryMap> LoadBackupHistory();
  Error SaveBackupHistory(const HistoryMap& history);

  // --- ignore-pattern data ---
  Error SetupExcludes();
  Result<uint32_t> GetExcludeVersion();
  Error SetExcludeVersion(uint32_t v);
  Error SaveExcludes(std::string_view key, std::string_view data);
  Error RemoveExcludes(std::string_view key);
  // nullopt when missing.
  Result<std::optional<std::string>> GetExcludes(std::string_view key);
  Result<std::vector<KeyValuePair>> GetAllExcludes();

  // Deletes every bucket, then stamps the current version.
  Error Reset();

  // The transaction wrappers every operation runs in.
  Error View(const std::function<Error(kv::ReadTx&)>& step);
  Error Update(const std::function<Error(kv::WriteTx&)>& step);

 protected:
  // An unopened database: every operation fails with "database not open".
  Database() = default;

 private:
  Error openLocked();
  Error viewLocked(const std::function<Error(kv::ReadTx&)>& step);
  Error updateLocked(const std::function<Error(kv::WriteTx&)>& step);
  // The version check and its patches, with the lock held.
  Error patchToNewVersion();
  Error updateVersion();
  Error fixMissingParents();
  Error normalizePatterns();

  std::mutex mu_;
  fsenv::Env* env_ = nullptr;  // set when opened
  LPath path_;
  Options options_;
  std::unique_ptr<kv::DB> db_;
};

// The compact JSON of the device identity, keys "DeviceName", "DeviceID", "DeviceRemoteID".
std::string DeviceConfigJSON(const config::DeviceConfigData& d);
// The stored identity read back: an empty value is an empty identity; missing or null keys stay
// empty, any other kind than text is an error.
Result<config::DeviceConfigData> DecodeDeviceConfig(std::string_view value);

// The stored backup history, as LoadBackupHistory and SaveBackupHistory read and write it.
Result<HistoryMap> DecodeBackupHistory(std::string_view value);
// Paths that are not UTF-8 are left out: the record would not read back.
Result<std::string> EncodeBackupHistory(const HistoryMap& history);

// "bad file descriptor" in any layer, as the store reports it.
bool IsBadFileDescriptor(const Error& err);

}  // namespace qorsa::database

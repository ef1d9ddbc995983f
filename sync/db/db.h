// The sync database: for each sync root, the last-synced record of every folder, plus the
// shared folders of the sync area and the schema version, in one key/value store file.
//
// Layout:
//   "SETTINGS"             "VERSION" -> one byte, the schema version (see patch.cpp)
//   <root name>            folder path ("/", "/Photos/2019") -> folder record (JSON, one-space indent)
//     "pending" (nested)   "up:" or "down:" + file path -> parent folder record holding only the file
//   kSharedFoldersBucket   "Folders" -> the shared-folder list (JSON array, one-space indent)
//
// A root name is the bytes of the sync root's absolute local path. Every transaction, reads
// included, runs under the object's lock. A write that fails with "bad file descriptor" reopens
// the file and tries again, three attempts in all. A file written by a newer program is refused,
// never relabelled. The store file and its lock sidecar are created 0600; a missing data folder
// is created 0700.
//
// Crash safety comes from the store: a commit is all or nothing. The store is opened through the
// Env (LMDB on the real disk, held in memory in a memory Env), which also serves the existence
// tests on the sync root and the creation of the data folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/kv/kv.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/relativepath/relativepath.h"
#include "sync/model/action.h"
#include "sync/model/context.h"
#include "sync/model/folder.h"
#include "sync/model/tree.h"

namespace qorsa::db {

using localpath::LPath;
using relativepath::Path;

// A sync root's bucket name: the bytes of its absolute local path.
using Root = std::string;

inline constexpr std::string_view kSettingsBucket = "SETTINGS";
inline constexpr std::string_view kVersionKey = "VERSION";
inline constexpr std::string_view kSharedFoldersBucket = "shared_folders:e991a763-ed9f-4d90-b036-ce4b87102ef6";
inline constexpr std::string_view kSharedFoldersKey = "Folders";
inline constexpr std::uint8_t kCurrentVersion = 2;

// Compared by identity, also when wrapped.
const Error& ErrMissingRoot();     // "Missing root"
const Error& ErrNoDataForKey();    // "No data for key"
const Error& ErrNoSuchBucket();    // "No such bucket"
const Error& ErrNewerVersion();    // the file was written by a newer program
// True when err is set and its text holds "No data for key".
bool IsNotExistError(const Error& err);

// Where the shared-folder manager keeps its list.
class SharedFolderDB {
 public:
  virtual ~SharedFolderDB() = default;
  virtual Result<model::SharedFolders> GetSharedFolders() = 0;
  virtual Error SetSharedFolders(const model::SharedFolders& folders) = 0;
};

// A transfer that started and may have finished without its record: the parent folder holding
// only the file as the record would store it.
struct PendingTransfer {
  bool upload = false;
  model::FolderRef folder;
};

// What the sync application holds.
class DB {
 public:
  virtual ~DB() = default;
  virtual Error Open() = 0;
  virtual bool IsOpen() const = 0;
  virtual Error Close() = 0;
  virtual Result<LPath> AttemptGetRoot() = 0;
  virtual Error EnsureRoot(const Root& root) = 0;
  // The tree also when the error is set: what loaded before the failure.
  virtual std::pair<model::Tree, Error> LoadTree(const Root& root) = 0;
  virtual Result<model::FolderRef> Get(const Root& root, const Path& path) = 0;
  // The record to read only, shared with other readers on any thread; where the database can,
  // the same object while nothing changed it, so that actions looking up one file each in a
  // large folder do not read and parse the folder again for every one.
  virtual Result<model::FolderRef> GetShared(const Root& root, const Path& path) { return Get(root, path); }
  virtual Error Save(const Root& root, model::Folder& folder) = 0;
  // Every folder in one transaction: all are stored or none.
  virtual Error SaveAll(const Root& root, const model::FolderSlice& folders) = 0;
  virtual Error Insert(const Root& root, model::Folder& folder) = 0;
  virtual Error Delete(const Root& root, const Path& path) = 0;
  // Removes every record of the root, so that it loads as an empty tree.
  virtual Error DropRoot(const Root& root) = 0;
  virtual Error RenameFolder(const Root& root, const Path& from, const Path& to) = 0;
  virtual Error RenameFile(const Root& root, const Path& from, const Path& to) = 0;
  // File renames (from, to) in one write, each folder record read and written once: the error
  // of each rename, in order, whose records stay as they were while the others are stored; the
  // outer error when nothing could be stored.
  virtual Result<std::vector<Error>> RenameFiles(const Root& root, const std::vector<std::pair<Path, Path>>& renames) = 0;
  virtual Error PersistBothKnownFiles(const Root& root, const model::ActionSlice& actions) = 0;
  virtual Error PersistBothKnownFolders(const Root& root, const model::ActionSlice& actions) = 0;
  virtual Error ApplyFilter(const Root& root, const model::FolderSlice& removed, const model::FolderSlice& updated) = 0;
  virtual Error MoveRoot(const Root& oldRoot, const Root& newRoot) = 0;
  // found(checksum, path) once for the first file of each wanted checksum, which leaves wanted.
  virtual Error FindChecksums(const Root& root, std::set<std::string>& wanted,
                              const std::function<void(const std::string&, const Path&)>& found) = 0;
  virtual Error ImportTree(const Root& root, const model::Tree& tree) = 0;
  // Transfers are noted before they start and forgotten once their batch has ended with every
  // result recorded, so that a round after a kill can tell a finished but unrecorded transfer
  // from a new file. Noting adds to what is noted.
  virtual Error NotePending(const Root& root, const model::ActionSlice& transfers) = 0;
  virtual Result<std::vector<PendingTransfer>> Pending(const Root& root) = 0;
  virtual Error ClearPending(const Root& root) = 0;
  virtual db::SharedFolderDB& SharedFolderDB() = 0;
  // A number that changes with every write, open and close, so that a tree read earlier can
  // be known to be current; none where the database cannot tell.
  virtual std::optional<std::uint64_t> ChangeStamp() const { return std::nullopt; }
  // Gives back the file pages that reads mapped into this process (a whole tree's worth after
  // a round) and the records held for reading again; later reads map and parse them again.
  virtual void ReleaseMappedPages() {}
};

struct Dependencies {
  // Existence tests on the sync root and the creation of the data folder.
  fsenv::Env& env;
  std::chrono::milliseconds lockTimeout = std::chrono::seconds(10);
  // Commits are not flushed: for throw-away files only.
  bool noSync = false;
};

class Database final : public DB, public db::SharedFolderDB {
 public:
  // Opens (creating when missing) the file and brings it to the current version. A failed
  // upgrade, a file of a newer version included, closes the file again and is the error: nothing
  // of the upgrade is stored.
  static Result<std::shared_ptr<Database>> New(const Dependencies& deps, const LPath& path);
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Error Open() override;
  bool IsOpen() const override;
  Error Close() override;
  Result<LPath> AttemptGetRoot() override;
  Error EnsureRoot(const Root& root) override;
  std::pair<model::Tree, Error> LoadTree(const Root& root) override;
  Result<model::FolderRef> Get(const Root& root, const Path& path) override;
  Result<model::FolderRef> GetShared(const Root& root, const Path& path) override;
  Error Save(const Root& root, model::Folder& folder) override;
  Error SaveAll(const Root& root, const model::FolderSlice& folders) override;
  Error Insert(const Root& root, model::Folder& folder) override;
  Error Delete(const Root& root, const Path& path) override;
  Error DropRoot(const Root& root) override;
  Error RenameFolder(const Root& root, const Path& from, const Path& to) override;
  Error RenameFile(const Root& root, const Path& from, const Path& to) override;
  Result<std::vector<Error>> RenameFiles(const Root& root, const std::vector<std::pair<Path, Path>>& renames) override;
  Error PersistBothKnownFiles(const Root& root, const model::ActionSlice& actions) override;
  Error PersistBothKnownFolders(const Root& root, const model::ActionSlice& actions) override;
  Error ApplyFilter(const Root& root, const model::FolderSlice& removed, const model::FolderSlice& updated) override;
  Error MoveRoot(const Root& oldRoot, const Root& newRoot) override;
  Error FindChecksums(const Root& root, std::set<std::string>& wanted,
                      const std::function<void(const std::string&, const Path&)>& found) override;
  Error ImportTree(const Root& root, const model::Tree& tree) override;
  Error NotePending(const Root& root, const model::ActionSlice& transfers) override;
  Result<std::vector<PendingTransfer>> Pending(const Root& root) override;
  Error ClearPending(const Root& root) override;
  db::SharedFolderDB& SharedFolderDB() override { return *this; }
  std::optional<std::uint64_t> ChangeStamp() const override { return changes_.load(); }
  void ReleaseMappedPages() override;
  Result<model::SharedFolders> GetSharedFolders() override;
  Error SetSharedFolders(const model::SharedFolders& folders) override;

  const LPath& FilePath() const { return path_; }

  // For tests of the retry: runs step as an ordinary write (lock, retries) would.
  Error UpdateForTest(const std::function<Error(kv::WriteTx&)>& step) { return update(step); }
  // Replaces the store call of every write attempt, for tests of the retry.
  void SetUpdateHookForTest(std::function<Error(kv::DB&, const std::function<Error(kv::WriteTx&)>&)> hook) {
    updateHook_ = std::move(hook);
  }

 private:
  Database(const Dependencies& deps, LPath path) : deps_(deps), path_(std::move(path)) {}
  Error openLocked();
  Error updateVersion();
  Error view(const std::function<Error(kv::ReadTx&)>& step);
  // Gives back the store's mapped pages without dropping the records held.
  void releaseMap();
  Error update(const std::function<Error(kv::WriteTx&)>& step);
  Error removeDuplicate(const Root& root, const std::string& key, const model::ErrDuplicateCaseErr& dup,
                        bool& repaired);

  Dependencies deps_;
  std::unique_ptr<kv::DB> store_;
  mutable std::mutex mu_;
  LPath path_;
  bool isopen_ = false;
  // Counted once a write, an open or a close has ended, under mu_: a stamp read before a read
  // transaction changes with anything that transaction could have missed.
  std::atomic<std::uint64_t> changes_{0};
  std::function<Error(kv::DB&, const std::function<Error(kv::WriteTx&)>&)> updateHook_;
  // Records read or saved since the last other write (changes_ == heldAt_), by root and path: a
  // round acting on one file at a time reads and writes the same folder for each, and parsing a
  // large folder again each time made its cost grow with the square of the folder's size.
  std::unordered_map<std::string, model::FolderRef> held_;
  std::uint64_t heldAt_ = 0;
};

// The upgrade inside one write transaction; exposed for the tests of the patches.
Error UpgradeInTx(kv::WriteTx& tx);
Error PatchToV1(kv::WriteTx& tx);
Error PatchToV2(kv::WriteTx& tx);

}  // namespace qorsa::db

// One connection to a SQLite database, opened through an Env (fsenv.h OpenSqlStore): a file on
// disk, or content held in memory for tests (OpenMemory). Callers run their statements on
// Handle(); what this adds is the commit check, the seam through which a test's file system
// fails a write, the same as a key/value store's (kv.h).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/kv/kv.h"

struct sqlite3;

namespace qorsa::sqlite {

struct Options {
  // Permission bits of a newly created file (before the file-mode mask).
  mode_t mode = 0600;
  // Asked before each commit, of an explicit transaction or of a statement outside one: an
  // error turns the commit into a rollback, and Failure gives it for the failed call. None:
  // every write commits unasked.
  std::shared_ptr<kv::CommitCheck> commit_check;
};

// The content of a database held in memory, kept between its opens as a file's is, and gone
// with the last reference to it and the last connection over it.
class MemoryFile;
std::shared_ptr<MemoryFile> NewMemoryFile();

class DB {
 public:
  // The database in the file at path, created with options.mode when missing (a link at the
  // path is refused then); its folder must exist.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, const Options& options = {});
  // A database over content held in memory, which it keeps; any number may be open over one.
  // path only names it.
  static Result<std::unique_ptr<DB>> OpenMemory(std::shared_ptr<MemoryFile> file, const std::string& path,
                                                const Options& options = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Serialised: the connection takes a lock of its own around every call.
  sqlite3* Handle() const { return db_; }
  // The error of a call on Handle() that failed with rc: the commit check's own error when it
  // refused the commit, else SQLite's message, "sqlite: <message> (<rc>)".
  Error Failure(int rc);
  // Runs statements with no parameters and no rows to read.
  Error Exec(const char* sql);
  // A statement still prepared keeps the connection open: the close then fails and the
  // connection stays usable. Later calls on Handle() are not allowed.
  Error Close();
  const std::string& Path() const { return path_; }

 private:
  DB(sqlite3* db, std::string path, std::shared_ptr<kv::CommitCheck> check, std::shared_ptr<MemoryFile> file);
  static Result<std::unique_ptr<DB>> Connect(const std::string& name, const char* vfs, std::string path,
                                             const Options& options, std::shared_ptr<MemoryFile> file);
  static int OnCommit(void* self);

  sqlite3* db_;
  const std::string path_;
  const std::shared_ptr<kv::CommitCheck> check_;
  const std::shared_ptr<MemoryFile> file_;  // null on disk
  std::mutex refusalMu_;
  Error refusal_;  // the check's error for the commit it refused last
};

}  // namespace qorsa::sqlite

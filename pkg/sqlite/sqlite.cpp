#include "pkg/sqlite/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace qorsa::sqlite {

namespace {

constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

Error Message(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return errors::Errorf("sqlite: {} ({})", msg ? msg : "unknown error", rc);
}

}  // namespace

// The memdb file system shares a database among the connections that open one name starting
// with "/"; the content lives while one of them is open, so the file keeps a connection of its
// own from its first open on.
class MemoryFile {
 public:
  explicit MemoryFile(std::string name) : name_(std::move(name)) {}
  ~MemoryFile() { sqlite3_close_v2(keep_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  static constexpr const char* kVfs = "memdb";
  const std::string& Name() const { return name_; }
  Error Keep() {
    std::lock_guard lock(mu_);
    if (keep_) return {};
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name_.c_str(), &db, kFlags, kVfs);
    if (rc != SQLITE_OK) {
      Error err = Message(db, rc);
      sqlite3_close(db);
      return err;
    }
    keep_ = db;
    return {};
  }

 private:
  const std::string name_;
  std::mutex mu_;
  sqlite3* keep_ = nullptr;
};

std::shared_ptr<MemoryFile> NewMemoryFile() {
  static std::atomic<std::uint64_t> next{0};
  return std::make_shared<MemoryFile>("/qorsa-memory-" + std::to_string(++next));
}

DB::DB(sqlite3* db, std::string path, std::shared_ptr<kv::CommitCheck> check, std::shared_ptr<MemoryFile> file)
    : db_(db), path_(std::move(path)), check_(std::move(check)), file_(std::move(file)) {}

DB::~DB() {
  if (db_) sqlite3_close_v2(db_);
}

Result<std::unique_ptr<DB>> DB::Connect(const std::string& name, const char* vfs, std::string path,
                                        const Options& options, std::shared_ptr<MemoryFile> file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, kFlags, vfs);
  if (rc != SQLITE_OK) {
    Error err = Message(db, rc);
    sqlite3_close(db);
    return errors::Fail(err);
  }
  std::unique_ptr<DB> out(new DB(db, std::move(path), options.commit_check, std::move(file)));
  if (out->check_) sqlite3_commit_hook(db, &DB::OnCommit, out.get());
  return out;
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const Options& options) {
  // SQLite would create the file with the process's default mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return errors::Fail(errors::PathError("open", path, errno));
  } else if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // SQLite would only say it cannot open it.
    return errors::Fail(errors::PathError("open", path, EISDIR));
  }
  return Connect(path, nullptr, path, options, nullptr);
}

Result<std::unique_ptr<DB>> DB::OpenMemory(std::shared_ptr<MemoryFile> file, const std::string& path,
                                           const Options& options) {
  if (Error err = file->Keep()) return errors::Fail(err);
  const std::string name = file->Name();
  return Connect(name, MemoryFile::kVfs, path, options, std::move(file));
}

int DB::OnCommit(void* self) {
  auto* db = static_cast<DB*>(self);
  Error err = db->check_->BeforeCommit();
  if (!err) return 0;
  std::lock_guard lock(db->refusalMu_);
  db->refusal_ = std::move(err);
  return 1;  // the commit becomes a rollback
}

Error DB::Failure(int rc) {
  if (db_ && sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_COMMITHOOK) {
    std::lock_guard lock(refusalMu_);
    if (refusal_) return std::exchange(refusal_, Error());
  }
  return Message(db_, rc);
}

Error DB::Exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  Error err = sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_COMMITHOOK
                  ? Failure(rc)
                  : errors::Errorf("sqlite: {} ({})", msg ? msg : sqlite3_errstr(rc), rc);
  sqlite3_free(msg);
  return err;
}

Error DB::Close() {
  if (!db_) return {};
  if (int rc = sqlite3_close(db_); rc != SQLITE_OK) return Message(db_, rc);
  db_ = nullptr;
  return {};
}

}  // namespace qorsa::sqlite

// The SQLite store of the change log.
#include <sqlite3.h>

#include <algorithm>

#include "pkg/changelist/changelist.h"
#include "pkg/log/log.h"

namespace qorsa::changelist {

namespace {

// These statements run at every open, so they make just the tables and index that are missing.
// AUTOINCREMENT keeps a deleted bucket's id from being given to a new one, and UNIQUE holds a root
// to one row.
constexpr const char* kSetup =
    // Automatic vacuum first: switching to WAL writes the header of a new file, after which the
    // vacuum mode no longer takes.
    "PRAGMA auto_vacuum=FULL;"
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS buckets (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT UNIQUE);"
    "CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY AUTOINCREMENT, bucket_id INTEGER, path TEXT,"
    " movepath TEXT, timestamp_unix_millis INTEGER, change_type INTEGER, size INTEGER,"
    " FOREIGN KEY (bucket_id) REFERENCES buckets(id));"
    // Every query filters by root and time and orders by time.
    "CREATE INDEX IF NOT EXISTS items_bucket_time ON items (bucket_id, timestamp_unix_millis);";

// A prepared statement, finalised when it goes.
class Stmt {
 public:
  Stmt(sqlite::DB& db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db.Handle(), sql, -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Error Prepared() const { return rc_ == SQLITE_OK ? Error() : db_.Failure(rc_); }
  Stmt& Bind(int i, int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& Bind(int i, const std::string& v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE, or an error code.
  int Step() {
    if (rc_ != SQLITE_OK) return rc_;
    return sqlite3_step(s_);
  }
  Error Done() {
    int rc = Step();
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? Error() : db_.Failure(rc);
  }
  void Reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    rc_ = SQLITE_OK;
  }
  int64_t Int(int col) { return sqlite3_column_int64(s_, col); }
  std::string Text(int col) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return t ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }
  int rc() const { return rc_; }

 private:
  sqlite::DB& db_;
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

int BindText(sqlite3_stmt* s, int i, const std::string& v) {
  return sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

// With equal sizes, finding each known type proves that the list is a reordering of AllTypes.
// Eight entries with Upload twice must lack another type, so they give false.
bool IsAllTypes(const std::vector<Type>& types) {
  if (types.size() != AllTypes().size()) return false;
  return std::all_of(AllTypes().begin(), AllTypes().end(),
                     [&](Type t) { return std::find(types.begin(), types.end(), t) != types.end(); });
}

}  // namespace

const std::vector<Type>& AllTypes() {
  static const std::vector<Type> all = {::changelist::Upload,       ::changelist::Download,
                                        ::changelist::RenameFile,   ::changelist::RenameFolder,
                                        ::changelist::DeleteFile,   ::changelist::DeleteFolder,
                                        ::changelist::CreateFolder, ::changelist::Finished};
  return all;
}

Result<std::unique_ptr<ItemStore>> ItemStore::New(const LPath& file, fsenv::Env& env) {
  log::Printf("cldb: Open {}", file.String());
  // A state file is 0600.
  auto db = env.OpenSqlStore(file, {.mode = 0600});
  if (!db) return errors::Fail(errors::Wrap(db.error(), "cldb: open"));
  sqlite3_busy_timeout((*db)->Handle(), 5000);
  if (Error err = (*db)->Exec(kSetup)) return errors::Fail(errors::Wrap(err, "cldb: create table"));
  return std::unique_ptr<ItemStore>(new ItemStore(std::move(*db), file));
}

ItemStore::~ItemStore() { sqlite3_finalize(insert_); }

Error ItemStore::Close() {
  std::lock_guard lock(mu_);
  if (!db_) return {};
  // A statement still prepared would keep the database open.
  sqlite3_finalize(insert_);
  insert_ = nullptr;
  if (Error err = db_->Close()) {
    log::Printf("Error closing DB: {}", err.Message());
    return err;
  }
  db_.reset();
  log::Printf("cldb: Close {}", path_.String());
  return {};
}

Result<int64_t> ItemStore::bucketIdLocked(const std::string& root) {
  if (auto it = bucketIds_.find(root); it != bucketIds_.end()) return it->second;
  Stmt sel(*db_, "SELECT id FROM buckets WHERE path = ?");
  sel.Bind(1, root);
  int rc = sel.Step();
  if (rc == SQLITE_ROW) return bucketIds_[root] = sel.Int(0);
  if (rc != SQLITE_DONE) return errors::Fail(db_->Failure(rc));
  Stmt ins(*db_, "INSERT INTO buckets (path) VALUES (?)");
  ins.Bind(1, root);
  if (Error err = ins.Done()) return errors::Fail(err);
  return bucketIds_[root] = static_cast<int64_t>(sqlite3_last_insert_rowid(db_->Handle()));
}

Error ItemStore::Add(const std::string& root, const std::vector<Item>& items) { return AddAll({{root, items}}); }

Error ItemStore::AddAll(const std::vector<std::pair<std::string, std::vector<Item>>>& byRoot) {
  std::lock_guard lock(mu_);
  if (!db_) return errors::New("cldb: nil store");
  std::vector<int64_t> ids;
  for (const auto& [root, items] : byRoot) {
    auto id = bucketIdLocked(root);
    if (!id) return id.error();
    ids.push_back(*id);
  }
  if (!insert_) {
    // Prepared once for the store's life: the log writes a few items at a time, often one.
    const char* sql =
        "INSERT INTO items (bucket_id, path, movepath, timestamp_unix_millis, change_type, size) "
        "VALUES (?, ?, ?, ?, ?, ?)";
    if (int rc = sqlite3_prepare_v2(db_->Handle(), sql, -1, &insert_, nullptr); rc != SQLITE_OK) {
      sqlite3_finalize(insert_);
      insert_ = nullptr;
      return db_->Failure(rc);
    }
  }
  if (Error err = db_->Exec("BEGIN")) return err;
  Error err;
  for (size_t r = 0; !err && r < byRoot.size(); ++r) {
    for (const auto& item : byRoot[r].second) {
      sqlite3_reset(insert_);
      int rc = sqlite3_bind_int64(insert_, 1, ids[r]);
      if (rc == SQLITE_OK) rc = BindText(insert_, 2, item.path());
      if (rc == SQLITE_OK) rc = BindText(insert_, 3, item.movepath());
      if (rc == SQLITE_OK) rc = sqlite3_bind_int64(insert_, 4, item.timestampunixmillis());
      if (rc == SQLITE_OK) rc = sqlite3_bind_int64(insert_, 5, static_cast<int64_t>(item.changetype()));
      if (rc == SQLITE_OK) rc = sqlite3_bind_int64(insert_, 6, item.size());
      if (rc == SQLITE_OK) rc = sqlite3_step(insert_);
      if (rc != SQLITE_DONE) {
        err = db_->Failure(rc);
        break;
      }
    }
  }
  // Nothing of the last row stays bound to the statement between writes.
  sqlite3_reset(insert_);
  sqlite3_clear_bindings(insert_);
  if (!err) err = db_->Exec("COMMIT");
  // A commit that failed may leave its transaction open (a busy database), and the next write
  // could not begin one.
  if (err && !sqlite3_get_autocommit(db_->Handle())) (void)db_->Exec("ROLLBACK");
  return err;
}

// The highest possible time cuts off no row and the full type list adds no condition, so this
// gives the n newest items.
Result<std::vector<Item>> ItemStore::Get(const std::string& root, int n) {
  return GetRange(root, INT64_MAX, n, AllTypes(), false);
}

Result<std::vector<Item>> ItemStore::GetRange(const std::string& root, int64_t startMillis, int limit,
                                              const std::vector<Type>& types, bool dedupe) {
  std::lock_guard lock(mu_);
  if (!db_) return errors::Fail(errors::New("cldb: nil store"));
  auto id = bucketIdLocked(root);
  if (!id) return errors::Fail(id.error());
  std::string sql =
      "SELECT path, movepath, timestamp_unix_millis, change_type, size FROM items "
      "WHERE bucket_id = ? AND timestamp_unix_millis <= ?";
  const bool filter = !IsAllTypes(types);
  if (filter) {
    sql += " AND change_type IN (";
    for (size_t i = 0; i < types.size(); ++i) sql += i ? ", ?" : "?";
    sql += ")";
  }
  sql += " ORDER BY timestamp_unix_millis DESC LIMIT ?";
  Stmt q(*db_, sql.c_str());
  int p = 1;
  q.Bind(p++, *id);
  q.Bind(p++, startMillis);
  if (filter)
    for (Type t : types) q.Bind(p++, static_cast<int64_t>(t));
  q.Bind(p++, static_cast<int64_t>(limit));
  if (Error err = q.Prepared()) return errors::Fail(err);
  std::vector<Item> out;
  for (;;) {
    int rc = q.Step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return errors::Fail(db_->Failure(rc));
    Item item;
    item.set_path(q.Text(0));
    item.set_movepath(q.Text(1));
    item.set_timestampunixmillis(q.Int(2));
    item.set_changetype(static_cast<Type>(q.Int(3)));
    item.set_size(q.Int(4));
    if (dedupe && !out.empty()) {
      const Item& prev = out.back();
      if (prev.changetype() == item.changetype() && prev.path() == item.path() && prev.movepath() == item.movepath())
        continue;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// The items are in memory and GetRange has released the lock before cb runs, so cb may call the
// store again.
Error ItemStore::QueryRange(const QuerySettings& q, const std::string& root, const ItemCallback& cb) {
  const int64_t start =
      std::chrono::duration_cast<std::chrono::milliseconds>(q.Start.time_since_epoch()).count();
  auto items = GetRange(root, start, q.Count, q.Types, q.OnlyMostRecentEvent);
  if (!items) return items.error();
  for (const auto& item : *items)
    if (Error err = cb(item)) return err;
  return {};
}

Result<std::vector<Bucket>> ItemStore::bucketsLocked() {
  Stmt q(*db_, "SELECT id,path FROM buckets");
  std::vector<Bucket> out;
  for (;;) {
    int rc = q.Step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return errors::Fail(db_->Failure(rc));
    out.push_back(Bucket{q.Text(1), q.Int(0)});
  }
  return out;
}

Result<std::vector<Bucket>> ItemStore::Buckets() {
  std::lock_guard lock(mu_);
  if (!db_) return errors::Fail(errors::New("cldb: nil store"));
  return bucketsLocked();
}

Error ItemStore::deleteLocked(const std::function<bool(const Bucket&)>& which) {
  if (!db_) return errors::New("cldb: nil store");
  // A deleted bucket's row is gone: the next item of its root makes a new one.
  bucketIds_.clear();
  auto buckets = bucketsLocked();
  if (!buckets) return buckets.error();
  for (const auto& b : *buckets) {
    if (!which(b)) continue;
    log::Printf("cldb: Deleting bucket {} {}", b.Path, b.Id);
    Stmt items(*db_, "DELETE FROM items WHERE bucket_id = ?");
    items.Bind(1, b.Id);
    Error err = items.Done();
    if (!err) {
      Stmt row(*db_, "DELETE FROM buckets WHERE id = ?");
      row.Bind(1, b.Id);
      err = row.Done();
    }
    if (err) log::Printf("cldb: error deleting data for bucket {}: {}", b.Path, err.Message());
  }
  return {};
}

Error ItemStore::Delete(const std::string& root) {
  std::lock_guard lock(mu_);
  return deleteLocked([&](const Bucket& b) { return b.Path == root; });
}

Error ItemStore::Reset() {
  log::Printf("cldb: Reset {}", path_.String());
  std::lock_guard lock(mu_);
  return deleteLocked([](const Bucket&) { return true; });
}

}  // namespace qorsa::changelist

/*
 * Collects the counts of running backup sessions and turns finished ones into history entries per
 * path. Start hands out a session that gathers counts under its own lock; its Finish passes a copy
 * of the record to the store, which stamps the end time, trims the path's list and writes the
 * whole map to the database. The database is read once, in Setup, and queries are answered from
 * memory.
 */
#include "exe/qorsad/daemon/backup/history/history.h"

#include <chrono>

#include "pkg/log/log.h"

namespace qorsa::backuphistory {
namespace {

class BackupDB : public Database {
 public:
  explicit BackupDB(std::shared_ptr<database::Database> db) : db_(std::move(db)) {}
  Result<HistoryMap> LoadBackupHistory() override { return db_->LoadBackupHistory(); }
  qorsa::Error SaveBackupHistory(const HistoryMap& h) override { return db_->SaveBackupHistory(h); }

 private:
  std::shared_ptr<database::Database> db_;
};

void AddTo(common::Count* c, const measure::Count& by) {
  c->set_files(c->files() + by.Files);
  c->set_bytes(c->bytes() + by.Bytes);
}

}  // namespace

class session : public Session {
 public:
  // The store's started_ map owns the session, so the session points back weakly; a strong pointer
  // would form a cycle.
  session(std::weak_ptr<StoryStore> store, const localpath::LPath& path, int64_t started) : store_(std::move(store)) {
    record_.set_path(path.String());
    record_.set_started(started);
    // Marks the submessages as present, so a session that never counts anything still carries them
    // with zeros.
    record_.mutable_upload()->mutable_started();
    record_.mutable_upload()->mutable_completed();
    record_.mutable_total();
  }
  void Add(const measure::Count& c) override {
    std::lock_guard lock(mu_);
    AddTo(record_.mutable_upload()->mutable_started(), c);
  }
  void Complete(const measure::Count& c) override {
    std::lock_guard lock(mu_);
    AddTo(record_.mutable_upload()->mutable_completed(), c);
  }
  void Error(const measure::Count&) override {}
  void SetTotal(const measure::Count& c) override {
    std::lock_guard lock(mu_);
    record_.mutable_total()->set_files(c.Files);
    record_.mutable_total()->set_bytes(c.Bytes);
  }
  void Finish() override {
    ::backuphistory::History copy;
    {
      // The session's lock is dropped before the store takes its own, so the two are never held
      // together. If the store is gone, the record is discarded.
      std::lock_guard lock(mu_);
      copy = record_;
    }
    if (auto store = store_.lock()) store->finish(std::move(copy));
  }

 private:
  std::mutex mu_;
  std::weak_ptr<StoryStore> store_;
  ::backuphistory::History record_;
};

std::shared_ptr<Database> FromBackupDatabase(std::shared_ptr<database::Database> db) {
  return std::make_shared<BackupDB>(std::move(db));
}

std::pair<std::shared_ptr<StoryStore>, qorsa::Error> StoryStore::Setup(std::shared_ptr<Database> db,
                                                                      concurrent::Clock& clock) {
  // The private constructor rules out make_shared. The shared_ptr must own the store before Start,
  // or weak_from_this would give sessions an empty pointer.
  std::shared_ptr<StoryStore> s(new StoryStore(std::move(db), clock));
  auto loaded = s->db_->LoadBackupHistory();
  if (!loaded) return {s, loaded.error()};
  s->completed_ = std::move(*loaded);
  return {s, {}};
}

int64_t StoryStore::now() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

std::shared_ptr<Session> StoryStore::Start(const localpath::LPath& path) {
  std::lock_guard lock(mu_);
  auto s = std::make_shared<session>(weak_from_this(), path, now());
  started_[path.String()] = s;
  return s;
}

void StoryStore::finish(::backuphistory::History record) {
  std::lock_guard lock(mu_);
  auto it = started_.find(record.path());
  // Cleared, or another session of the path finished first.
  if (it == started_.end()) {
    log::Printf("WARNING: backup session finish, but not in started {}", record.path());
    return;
  }
  // Compares file counts only: 3 queued and 2 uploaded gives false, 0 and 0 gives true.
  record.set_finished(record.upload().started().files() == record.upload().completed().files());
  record.set_ended(now());
  started_.erase(it);
  auto& list = completed_[record.path()];
  list.push_back(std::move(record));
  // With 11 entries, end() - 10 is the second one, so just the oldest goes.
  if (list.size() > kKept) list.erase(list.begin(), list.end() - kKept);
  save();
}

std::vector<::backuphistory::History> StoryStore::History(const localpath::LPath& path) {
  std::lock_guard lock(mu_);
  auto it = completed_.find(path.String());
  return it == completed_.end() ? std::vector<::backuphistory::History>{} : it->second;
}

HistoryMap StoryStore::All() {
  std::lock_guard lock(mu_);
  return completed_;
}

void StoryStore::Clear(const localpath::LPath& path) {
  std::lock_guard lock(mu_);
  // Without this, a session still running would bring an entry back when it finishes.
  started_.erase(path.String());
  completed_.erase(path.String());
  save();
}

// Callers hold mu_. The whole map is written each time, so an entry whose save failed goes out
// with the next save that succeeds.
void StoryStore::save() {
  if (qorsa::Error e = db_->SaveBackupHistory(completed_)) log::Printf("WARNING: backup history could not be saved: {}", e);
}

}  // namespace qorsa::backuphistory

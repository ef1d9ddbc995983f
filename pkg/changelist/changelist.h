// The change log of sync: what sync did to each file (uploads, downloads, renames, deletions,
// created folders), one Item each with a time stamp, kept in SQLite per sync root, with queries
// for the most recent items and live watchers of new ones.
//
// Add returns at once; one worker per log stores the items in transactions and then tells the
// watchers, in call order. With a gathering interval the worker lets items collect that long
// (on the log's clock) before it writes them, so that files synced one at a time do not cost a
// commit and its flush to disk each; WaitIdle, Close, a query and a large batch write at once.
// The items of a write that fails are kept, while the log lives, and go again with the next
// write, or the next WaitIdle, Close or query (at most kKeptItems of them, the newest); deleting
// a root, a reset and a logout drop them as they drop what was stored.
// An older log kept in a key/value file at the log's own path is imported once when the log is
// opened (oldlog.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/concurrent/chan.h"
#include "pkg/concurrent/clock.h"
#include "pkg/concurrent/context.h"
#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/proto/changelist/changelist.pb.h"
#include "pkg/sqlite/sqlite.h"

struct sqlite3_stmt;

namespace qorsa::changelist {

using localpath::LPath;
using Item = ::changelist::Item;
using Type = ::changelist::Type;
using ItemCallback = std::function<Error(const Item&)>;

// The eight kinds, in bit order.
const std::vector<Type>& AllTypes();

// The bits of the given kinds, for matching an item's kind against a query or a watcher.
uint32_t MaskOf(const std::vector<Type>& types);

struct QuerySettings {
  concurrent::Time Start;
  int Count = 0;
  std::vector<Type> Types;
  bool OnlyMostRecentEvent = false;
};

struct Bucket {
  std::string Path;
  int64_t Id = 0;
};

// The SQLite side. Every statement is prepared with parameters.
class ItemStore {
 public:
  // Opens (creating it 0600 when missing) the database file through env and sets up its tables.
  static Result<std::unique_ptr<ItemStore>> New(const LPath& file, fsenv::Env& env);
  ~ItemStore();
  ItemStore(const ItemStore&) = delete;
  ItemStore& operator=(const ItemStore&) = delete;

  // One transaction for the items of one root.
  Error Add(const std::string& root, const std::vector<Item>& items);
  // One transaction for the items of several roots.
  Error AddAll(const std::vector<std::pair<std::string, std::vector<Item>>>& byRoot);
  // The root's n most recent items, newest first.
  Result<std::vector<Item>> Get(const std::string& root, int n);
  // The newest items at or before startMillis, at most limit rows; with dedupe, a row equal to
  // the one kept before it (type, path, move path) is left out.
  Result<std::vector<Item>> GetRange(const std::string& root, int64_t startMillis, int limit,
                                     const std::vector<Type>& types, bool dedupe);
  Error QueryRange(const QuerySettings& q, const std::string& root, const ItemCallback& cb);
  Result<std::vector<Bucket>> Buckets();
  Error Delete(const std::string& root);
  Error Reset();
  Error Close();

 private:
  ItemStore(std::unique_ptr<sqlite::DB> db, LPath path) : db_(std::move(db)), path_(std::move(path)) {}
  Result<int64_t> bucketIdLocked(const std::string& root);
  Error deleteLocked(const std::function<bool(const Bucket&)>& which);
  Result<std::vector<Bucket>> bucketsLocked();

  std::mutex mu_;
  std::unique_ptr<sqlite::DB> db_;  // null once closed
  LPath path_;
  // Guarded by mu_: the bucket row of each root seen, and the prepared insert of items.
  std::unordered_map<std::string, int64_t> bucketIds_;
  sqlite3_stmt* insert_ = nullptr;
};

class IChangeList {
 public:
  virtual ~IChangeList() = default;
  virtual void Add(std::vector<Item> items) = 0;
  virtual Error Query(const QuerySettings& q, const ItemCallback& cb) = 0;
  virtual Error Watch(const std::vector<Type>& types, ItemCallback cb) = 0;
};

class CLDB;

// The log of one root.
class ChangeList final : public IChangeList {
 public:
  ChangeList(CLDB& cldb, LPath path) : cldb_(cldb), path_(std::move(path)) {}
  void Add(std::vector<Item> items) override;
  Error Query(const QuerySettings& q, const ItemCallback& cb) override;
  // Watches new items of every root, not only this one.
  Error Watch(const std::vector<Type>& types, ItemCallback cb) override;

 private:
  CLDB& cldb_;
  LPath path_;
};

class CLDB {
 public:
  // p names the log; the database is p's last component plus ".sqlite", beside it. A file at p
  // itself is an older log, imported once.
  // gather: how long items may wait for others before they are written; zero writes at once.
  static Result<std::unique_ptr<CLDB>> New(const LPath& p, fsenv::Env& env, concurrent::Clock& clock,
                                           concurrent::Duration gather = {});
  // Items that a gathering interval lets collect at most before they are written at once.
  static constexpr size_t kGatherItems = 2000;
  // Items of failed writes kept at most for the next; beyond, the oldest are lost.
  static constexpr size_t kKeptItems = 2000;
  ~CLDB();
  CLDB(const CLDB&) = delete;
  CLDB& operator=(const CLDB&) = delete;

  ChangeList ForPath(const LPath& root) { return ChangeList(*this, root); }
  bool IsOpen();
  bool Closed() { return !IsOpen(); }
  Error Open();
  // Stores what was added before it, then closes the database; watchers stay.
  Error Close();
  Error Reset();
  // Closes and deletes the database file.
  Error Logout();
  Error DeleteRoot(const LPath& root);
  // Blocks until cb returns an error, and returns it.
  Error Watch(const std::vector<Type>& types, ItemCallback cb);
  // The same, also ending with ctx's error once ctx is done; cb is not called after it returns.
  // watching, when set, is called once cb is registered, so a caller knows no later item is missed.
  Error Watch(const concurrent::Context& ctx, const std::vector<Type>& types, ItemCallback cb,
              const std::function<void()>& watching = {});
  // Returns once every item added so far is stored and reported; what failed writes kept goes
  // again first, and a write that fails keeps it again.
  void WaitIdle();
  const LPath& FilePath() const { return filepath_; }

 private:
  friend class ChangeList;
  struct Watcher {
    uint64_t id;
    concurrent::Chan<Error> done;
    uint32_t mask;
    ItemCallback callback;
  };
  struct Job {
    std::string root;
    std::vector<Item> items;
    bool reported = false;  // kept from a failed write, its watchers already told
  };
  // The queue of items not yet written; shared with the gathering timer, which may fire late.
  struct Queue {
    std::mutex mu;
    std::condition_variable cv, idleCv;
    std::deque<Job> jobs;
    size_t items = 0;     // in jobs
    int flushers = 0;     // WaitIdle calls under way: they want the queue written now
    uint64_t window = 0;  // the gathering window under way, counted
    bool due = false;     // that window has ended
    uint64_t added = 0;    // jobs ever queued
    uint64_t written = 0;  // of those, the ones written and reported
    bool stopping = false;
    std::deque<Job> kept;  // of failed writes, oldest first
    size_t keptItems = 0;  // in kept
  };
  CLDB(LPath filepath, std::unique_ptr<ItemStore> store, fsenv::Env& env, concurrent::Clock& clock,
       concurrent::Duration gather);
  void add(const LPath& root, std::vector<Item> items);
  Error query(const LPath& root, const QuerySettings& q, const ItemCallback& cb);
  void report(const Item& item);
  // Lets items collect for the gathering interval unless someone wants them written now.
  void gather(std::unique_lock<std::mutex>& lock);
  // Keeps the jobs whose write failed for the next one. Called with the queue's lock held.
  void keep(std::vector<Job> failed);
  // Drops what failed writes kept of the root, or of every root when null.
  void forgetKept(const std::string* root);
  void work();

  const LPath filepath_;
  fsenv::Env& env_;
  concurrent::Clock& clock_;
  std::mutex watchersMu_;
  std::vector<Watcher> watchers_;
  uint64_t nextWatcher_ = 0;

  std::mutex storeMu_;  // guards closed_ and sqlite_
  bool closed_ = false;
  std::shared_ptr<ItemStore> sqlite_;

  const concurrent::Duration gather_;
  const std::shared_ptr<Queue> q_ = std::make_shared<Queue>();
  std::thread worker_;
};

// "2024-03-05 14:07:09.5 +0100 CET :: Upload /a.txt", with " => " and the move path for renames.
std::string ItemToString(const Item& item);

}  // namespace qorsa::changelist

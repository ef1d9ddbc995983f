/*
 * Keeps the items of a transfer in a store on disk, so that an interrupted transfer can go on
 * after a restart. Root creates and loads queues, each in its own folder with three buckets: a
 * metadata header, the items under consecutive numbers, and a one-byte status under each item's
 * path. An item goes from Queued to Working when NextBatch hands it out, and then to Finished, or
 * to Failed and back to Queued, until its retries run out and it is GivenUp. Counts held in memory
 * under one mutex mirror those states and answer Finished and State without reading the store.
 */
#include "pkg/network/transfer/transferqueue/transferqueue.h"

#include <sys/stat.h>

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/datetime/datetime.h"
#include "pkg/encode/base64/base64.h"
#include "pkg/encode/jsondump/jsondump.h"
#include "pkg/kv/kv.h"
#include "pkg/log/log.h"
#include "pkg/path/files/files.h"

namespace qorsa::transferqueue {

namespace {

// Names both the bucket and the single key inside it.
constexpr std::string_view kMetadata = "metadata";
constexpr std::string_view kItems = "items";
constexpr std::string_view kStatus = "status";
// Folders and stores are open to their owner only, as they list the user's file paths.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kStoreMode = 0600;

// The status is stored as the raw byte of its number, not as a digit. StatusFromValue reads it
// back.
std::string StatusValue(Status s) { return std::string(1, char(s)); }

// Codes can come from a stored record, so a number the enum does not know is printed as it is.
std::string CodeName(int64_t code) {
  if (qerror::TransferError::Code_IsValid(int(code))) {
    return qerror::TransferError::Code_Name(qerror::TransferError::Code(code));
  }
  return std::to_string(code);
}

// Builds the text for the log: the entries are separated by blanks inside brackets, and an empty
// list gives "[]".
std::string ErrorsText(const std::vector<TransferError>& errs) {
  std::string out = "[";
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) out += " ";
    out += fmt::format("{{Code:{} Message:{}}}", CodeName(errs[i].Code), errs[i].Message);
  }
  return out + "]";
}

// Paths as the log shows them: the remote one when the item has one.
std::string ItemName(const Item& it) {
  if (!it.RemotePath.IsEmpty()) return it.RemotePath.String();
  return it.LocalPath.String();
}

// The queue's header record. It holds what the items cannot tell, such as the roots, the retry
// limit and the work completed outside the queue, which State adds to the total.
struct Metadata {
  std::string ID;
  int64_t MaxRetries = 0;
  bool IsFile = false;
  datetime::Time Started;
  RPath Remote;
  LPath Local;
  Count AlreadyCompleted;
  transferqueue::Selection Selection = Selection::SingleFile;
  Count SelectionCount;

  Result<std::string> Encode() const {
    nlohmann::ordered_json j;
    j["ID"] = ID;
    j["MaxRetries"] = MaxRetries;
    j["IsFile"] = IsFile;
    auto started = datetime::QorsaTime(Started).ToJSON();
    if (!started) return errors::Fail(started.error());
    j["Started"] = *started;
    j["Remote"] = Remote.ToJSON();
    j["Local"] = Local.ToJSON();
    j["AlreadyCompleted"] = AlreadyCompleted.ToJSON();
    j["Selection"] = int(Selection);
    j["SelectionCount"] = SelectionCount.ToJSON();
    return jsondump::Text(j);
  }

  // A key that is absent leaves its field at the default, while a value of the wrong type fails
  // the whole decode. The plain fields are read inside the try because the JSON library reports a
  // wrong type by throwing; the others return their own errors.
  static Result<Metadata> Decode(std::string_view bytes) {
    auto j = nlohmann::ordered_json::parse(bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return errors::Fail(errors::New("metadata: invalid JSON"));
    Metadata m;
    try {
      if (j.contains("ID")) m.ID = j["ID"].get<std::string>();
      if (j.contains("MaxRetries")) m.MaxRetries = JSONInteger<int64_t>(j["MaxRetries"]);
      if (j.contains("IsFile")) m.IsFile = j["IsFile"].get<bool>();
      if (j.contains("Selection")) m.Selection = transferqueue::Selection(JSONInteger<int>(j["Selection"]));
    } catch (const nlohmann::json::exception& e) {
      return errors::Fail(errors::Errorf("metadata: {}", e.what()));
    }
    if (j.contains("Started")) {
      datetime::QorsaTime t;
      if (Error err = t.FromJSON(j["Started"])) return errors::Fail(err);
      m.Started = t;
    }
    if (j.contains("Remote")) {
      auto r = RPath::FromJSON(j["Remote"]);
      if (!r) return errors::Fail(r.error());
      m.Remote = *r;
    }
    if (j.contains("Local")) {
      auto l = LPath::FromJSON(j["Local"]);
      if (!l) return errors::Fail(l.error());
      m.Local = *l;
    }
    if (j.contains("AlreadyCompleted")) {
      if (Error err = m.AlreadyCompleted.FromJSON(j["AlreadyCompleted"])) return errors::Fail(err);
    }
    if (j.contains("SelectionCount")) {
      if (Error err = m.SelectionCount.FromJSON(j["SelectionCount"])) return errors::Fail(err);
    }
    return m;
  }
};

// With required false, a store without the bucket is passed over silently; UpdateSelectionCount
// uses that, since its change only affects how the transfer is shown.
Error PutMetadata(kv::WriteTx& tx, const Metadata& m, bool required) {
  auto b = tx.GetBucket(kMetadata);
  if (!b) return required ? errors::New("can't find metadata bucket in DB") : Error();
  auto bytes = m.Encode();
  if (!bytes) return bytes.error();
  return b->Put(kMetadata, *bytes);
}

// One open queue. Public methods take mu_ themselves and private helpers, except finish, expect it
// to be held. The mutex is not recursive, so a method holding it must not call another public one.
class Queue final : public TransferQueue {
 public:
  Queue(fsenv::Env& fs, LPath path, std::unique_ptr<kv::DB> db, Metadata md)
      : fs_(fs), path_(std::move(path)), db_(std::move(db)), md_(std::move(md)) {}
  // Covers a queue dropped without Close. There is no caller left to take an error, so it is
  // discarded.
  ~Queue() override {
    if (db_) (void)db_->Close();
  }

  // Loading: walks the items in the order of adding and rebuilds the counts.
  Error load() {
    // A write transaction, because items found in Working are changed on the way. The mutex is not
    // taken: Root::Load calls this before anyone else has the queue.
    return db_->Update([&](kv::WriteTx& tx) -> Error {
      auto mb = tx.GetBucket(kMetadata);
      if (!mb) return errors::New("can't find metadata bucket");
      auto mv = mb->Get(kMetadata);
      if (!mv) return errors::New("metadata: missing header");
      auto md = Metadata::Decode(*mv);
      if (!md) return md.error();
      md_ = *md;
      auto items = tx.GetBucket(kItems);
      if (!items) return errors::New("can't find item bucket");
      auto status = tx.GetBucket(kStatus);
      if (!status) return errors::New("can't find status bucket");
      bool sawQueued = false;
      uint64_t n = 0;
      for (;; ++n) {
        auto v = items->Get(ItemKey(n));
        // Numbers are handed out without gaps, so the first missing one marks the end. The check
        // after the loop confirms it.
        if (!v) break;
        // An unreadable record must not end the walk: later items would be lost and written over.
        auto item = DecodeItem(*v);
        if (!item) return errors::Wrapf(item.error(), "item {}", n);
        total_.AddFile(item->Size);
        std::string key = item->StatusKey();
        auto st = StatusFromValue(status->Get(key));
        if (!st) return st.error();
        switch (*st) {
          case Status::Queued:
            // Remembers the first queued item, so that the first search need not read through the
            // finished ones before it.
            if (!sawQueued) {
              index_ = n;
              sawQueued = true;
            }
            pending_.AddFile(item->Size);
            break;
          // Nothing can be running right after loading, so this item was cut off when the queue
          // was last in use. As Failed it is tried again once the queued items are used up, and
          // Attempts is not raised for it.
          case Status::Working:
            log::Printf("warning: file {} found running", ItemName(*item));
            if (Error err = status->Put(key, StatusValue(Status::Failed))) {
              log::Printf("can't mark {} failed: {}", ItemName(*item), err);
            }
            failed_.AddFile(item->Size);
            break;
          case Status::Failed:
            failed_.AddFile(item->Size);
            break;
          // Both are final states: they count towards the total but not towards what remains.
          case Status::Finished:
          case Status::GivenUp:
            break;
        }
      }
      // A gap in the numbers is lost data as well: items after it would be written over.
      if (int64_t(n) != items->Stats().KeyN) {
        return errors::Errorf("items bucket holds {} records but only {} are numbered in sequence",
                              items->Stats().KeyN, n);
      }
      // The next item added continues after the last number found.
      idSeed_ = n;
      // Failed items may still be waiting here; NextBatch queues them again when its search comes
      // back empty.
      if (!sawQueued) {
        log::Print("queue done?");
        index_ = 0;
      }
      return Error();
    });
  }

  // Puts the items being worked on back among the failed ones, so a later NextBatch can offer them
  // again. Attempts stays as it is, because an abort is not a failure of the item.
  Error AbortAll() override {
    std::lock_guard lock(mu_);
    Error err = db_->Update([&](kv::WriteTx& tx) -> Error {
      auto status = tx.GetBucket(kStatus);
      if (!status) return errors::New("can't find status bucket");
      std::vector<std::string> working;
      Error walk = status->ForEach([&](const kv::Entry& e) -> Error {
        auto st = StatusFromValue(e.value);
        if (!st) return st.error();
        if (*st == Status::Working) working.push_back(e.key);
        return Error();
      });
      if (walk) return walk;
      // The keys are collected first and written afterwards, so the bucket is not modified while
      // it is being walked.
      for (const auto& k : working) {
        if (Error e = status->Put(k, StatusValue(Status::Failed))) return e;
      }
      // Assigned, not added, so that a repeated run of the transaction does not count twice. The
      // statistics take it over only after the transaction has succeeded.
      abortsPending_ = int64_t(working.size());
      return Error();
    });
    if (!err) {
      stats_.aborts += abortsPending_;
      failed_.Add(working_);
      working_ = Count{};
    }
    abortsPending_ = 0;
    return err;
  }

  // Appends items as Queued in one transaction. With idSeed_ at 5, three items get the numbers 5,
  // 6 and 7 and idSeed_ becomes 8. The member and the counts change only after success, so a
  // failed batch leaves its numbers free.
  Error AddBatch(const std::vector<Item>& items) override {
    std::lock_guard lock(mu_);
    uint64_t seed = idSeed_;
    Error err = db_->Update([&](kv::WriteTx& tx) -> Error {
      seed = idSeed_;  // the store may run the function again
      auto ib = tx.GetBucket(kItems);
      auto sb = tx.GetBucket(kStatus);
      if (!ib || !sb) return errors::New("can't find item bucket");
      for (const Item& it : items) {
        const std::string record = EncodeItem(it);
        if (Error e = ib->Put(ItemKey(seed), record)) return errors::Wrap(e, "items.put");
        ++seed;
        // The status is keyed as the record reads back, which is how every later step finds it.
        auto back = DecodeItem(record);
        if (!back) return errors::Wrap(back.error(), "items.put");
        if (Error e = sb->Put(back->StatusKey(), StatusValue(Status::Queued))) return errors::Wrap(e, "status.put");
      }
      return Error();
    });
    if (err) return err;
    idSeed_ = seed;
    for (const Item& it : items) {
      total_.AddFile(it.Size);
      pending_.AddFile(it.Size);
    }
    stats_.added += int64_t(items.size());
    return Error();
  }

  // A second call does nothing and returns no error. Afterwards db_ is null, so methods that use
  // the store must not be called any more; Remove still works.
  Error Close() override {
    std::lock_guard lock(mu_);
    if (!db_) return Error();
    Error err = db_->Close();
    db_.reset();
    return err;
  }

  // Gives up whatever is not Finished, so that Errors lists those items. The counter n restarts
  // inside the transaction because the function may be run again.
  Error ErrorAll() override {
    std::lock_guard lock(mu_);
    int64_t n = 0;
    Error err = db_->Update([&](kv::WriteTx& tx) -> Error {
      n = 0;
      auto status = tx.GetBucket(kStatus);
      if (!status) return errors::New("can't find status bucket");
      std::vector<std::string> keys;
      Error walk = status->ForEach([&](const kv::Entry& e) -> Error {
        auto st = StatusFromValue(e.value);
        if (!st) return st.error();
        if (*st != Status::Finished) keys.push_back(e.key);
        return Error();
      });
      if (walk) return walk;
      for (const auto& k : keys) {
        if (Error e = status->Put(k, StatusValue(Status::GivenUp))) return e;
        ++n;
      }
      return Error();
    });
    if (!err) stats_.fails += n;
    return err;
  }

  // Returns the items that were given up. Items in Failed are left out, because they are still due
  // for another try.
  Result<std::vector<Item>> Errors() override {
    std::lock_guard lock(mu_);
    std::vector<Item> out;
    Error err = db_->View([&](kv::ReadTx& tx) -> Error {
      auto ib = tx.GetBucket(kItems);
      auto sb = tx.GetBucket(kStatus);
      if (!ib || !sb) return errors::New("can't find item bucket");
      return ib->ForEach([&](const kv::Entry& e) -> Error {
        auto it = DecodeItem(e.value);
        if (!it) return it.error();
        auto st = StatusFromValue(sb->Get(it->StatusKey()));
        if (!st) return st.error();
        if (*st == Status::GivenUp) out.push_back(std::move(*it));
        return Error();
      });
    });
    if (err) return errors::Fail(err);
    return out;
  }

  // Moves working items to Failed without raising Attempts, so the retry limit plays no part here.
  // The items must come from Next or NextBatch: their id selects the record to rewrite, and their
  // size is taken from the working count.
  void FailItems(const std::vector<Item>& items) override {
    std::lock_guard lock(mu_);
    for (const Item& it : items) {
      ++stats_.fails;
      working_.SubFile(it.Size);
      failed_.AddFile(it.Size);
    }
    Error err = db_->Update([&](kv::WriteTx& tx) -> Error {
      auto ib = tx.GetBucket(kItems);
      auto sb = tx.GetBucket(kStatus);
      if (!ib || !sb) return errors::New("can't find item bucket");
      for (const Item& it : items) {
        // A failed status write is logged and the record is still saved, so the errors collected
        // in the item are kept.
        if (Error e = sb->Put(it.StatusKey(), StatusValue(Status::Failed))) {
          log::Printf("can't update status to failed in db: {}", e);
        }
        if (Error e = ib->Put(ItemKey(it.id), EncodeItem(it))) return e;
      }
      return Error();
    });
    if (err) log::Printf("unable to FailItems {}", err);
  }

  int Failed() override {
    std::lock_guard lock(mu_);
    return int(failed_.Files);
  }

  // Records one failed attempt and returns true when the item is given up. The caller's item is
  // updated too, since Attempts is raised in place.
  bool FailedItem(Item& item) override {
    std::lock_guard lock(mu_);
    ++item.Attempts;
    ++stats_.fails;
    working_.SubFile(item.Size);
    // MaxRetries counts the retries after the first attempt.
    if (item.Attempts > md_.MaxRetries) {
      log::Printf("Giving up download after {} retries. remotepath: {} errors: {}", item.Attempts,
                  item.RemotePath.String(), ErrorsText(item.Errors));
      // The final error and attempt go with the status, so the history shows why it was given up.
      Error err = db_->Update([&](kv::WriteTx& tx) -> Error {
        auto ib = tx.GetBucket(kItems);
        auto sb = tx.GetBucket(kStatus);
        if (!ib || !sb) return errors::New("can't find item bucket");
        if (Error e = sb->Put(item.StatusKey(), StatusValue(Status::GivenUp))) return e;
        return ib->Put(ItemKey(item.id), EncodeItem(item));
      });
      if (err) log::Printf("can't update status to error in db: {}", err);
      // A given-up item counts as finished work and is not added to failed_. Otherwise Finished
      // could not become true while it exists.
      ++stats_.finished;
      return true;
    }
    Error err = db_->Update([&](kv::WriteTx& tx) -> Error {
      auto ib = tx.GetBucket(kItems);
      auto sb = tx.GetBucket(kStatus);
      if (!ib || !sb) return errors::New("can't find item bucket");
      if (Error e = sb->Put(item.StatusKey(), StatusValue(Status::Failed))) {
        log::Printf("can't update status to failed in db: {}", e);
      }
      return ib->Put(ItemKey(item.id), EncodeItem(item));
    });
    if (err) log::Printf("unable to increase attempt count {}", err);
    // Waiting in failed_ is what later makes NextBatch queue the item again.
    failed_.AddFile(item.Size);
    return false;
  }

  Error FinishItems(const std::vector<Item>& items) override { return finish(items, working_); }
  // For items found complete while still queued: they leave the pending count, not the working
  // one, and search passes over them because their status is no longer Queued.
  Error FinishItemsBeforeTransferStarts(const std::vector<Item>& items) override { return finish(items, pending_); }

  // Given-up items are in none of the three counts, so a queue whose remaining items all failed
  // for good is finished too. So is a queue without items.
  bool Finished() override {
    std::lock_guard lock(mu_);
    return pending_.Files == 0 && working_.Files == 0 && failed_.Files == 0;
  }

  std::string ID() override {
    std::lock_guard lock(mu_);
    return md_.ID;
  }

  int MaxRetries() override {
    std::lock_guard lock(mu_);
    return int(md_.MaxRetries);
  }

  Result<Item> Next() override {
    auto items = NextBatch(1);
    if (!items) return errors::Fail(items.error());
    // A successful batch holds at least one item, since an empty search comes back as
    // ErrQueueEmpty, so front is valid.
    return std::move(items->front());
  }

  // Failed items get their next try only after the queued ones have all been handed out. If the
  // search finds nothing and failures are waiting, they are queued again and searched once more;
  // other errors go straight to the caller.
  Result<std::vector<Item>> NextBatch(size_t n) override {
    std::lock_guard lock(mu_);
    // A request for 0 items is treated as 1, because with 0 the search would find nothing and
    // report an empty queue.
    n = std::max<size_t>(n, 1);
    auto items = search(n);
    if (!items && errors::Is(items.error(), ErrQueueEmpty()) && failed_.Files > 0) {
      auto requeued = requeueFailed();
      if (!requeued) return errors::Fail(requeued.error());
      if (*requeued) return search(n);
    }
    return items;
  }

  int Queued() override {
    std::lock_guard lock(mu_);
    return int(pending_.Files);
  }

  // The store is closed before its folder is deleted. A close error is only logged, as the data is
  // about to go anyway. Calling this after Close is fine, since db_ is then null.
  Error Remove() override {
    std::lock_guard lock(mu_);
    if (db_) {
      if (Error err = db_->Close()) log::Printf("error closing queue db: {}", err);
      db_.reset();
    }
    return fsenv::RemoveAll(fs_, path_);
  }

  // This and the two setters below change the copy in memory first and then rewrite the whole
  // header, so the caller has to look at the returned error to know whether the change was stored.
  Error SetAlreadyCompleted(const Count& c) override {
    std::lock_guard lock(mu_);
    md_.AlreadyCompleted = c;
    return writeMetadata(true);
  }
  Error SetLocalPath(const LPath& p) override {
    std::lock_guard lock(mu_);
    md_.Local = p;
    return writeMetadata(true);
  }
  Error SetRemotePath(const RPath& p) override {
    std::lock_guard lock(mu_);
    md_.Remote = p;
    return writeMetadata(true);
  }

  QueueInformation State() override {
    std::lock_guard lock(mu_);
    QueueInformation s;
    s.Local = md_.Local;
    s.Remote = md_.Remote;
    s.SelectionCount = md_.SelectionCount;
    s.Selection = md_.Selection;
    // Work completed before the queue was filled counts towards the total but not the remainder:
    // with 10 files already complete, 5 added and 2 of those finished, Total is 15 and Remaining
    // is 3.
    s.Total = md_.AlreadyCompleted;
    s.Total.Add(total_);
    s.Remaining = pending_;
    s.Remaining.Add(working_);
    s.Remaining.Add(failed_);
    return s;
  }

  transferqueue::Stats Stats() override {
    std::lock_guard lock(mu_);
    // The names are padded to equal width for aligned output. AddStats matches entries by this
    // exact text, blanks included.
    return {{"Added   ", stats_.added}, {"Fails   ", stats_.fails}, {"Finished", stats_.finished},
            {"Aborts  ", stats_.aborts}};
  }

  // Narrows a MultiSelect once the real counts are known: 3 files and no folders make it
  // MultiFiles. A mixed or empty count leaves it as it is. After narrowing, further calls return
  // at the first test.
  void UpdateSelectionCount(const Count& c) override {
    std::lock_guard lock(mu_);
    if (md_.Selection != Selection::MultiSelect) return;
    md_.SelectionCount = c;
    if (c.Files > 0 && c.Folders == 0) {
      md_.Selection = Selection::MultiFiles;
    } else if (c.Folders > 0 && c.Files == 0) {
      md_.Selection = Selection::MultiFolder;
    }
    if (Error err = writeMetadata(false)) {
      log::Printf("warning: failed to update selection count for queue[{}] => {}", md_.ID, err);
    }
  }

 private:
  Error writeMetadata(bool required) {
    return db_->Update([&](kv::WriteTx& tx) { return PutMetadata(tx, md_, required); });
  }

  // Shared by the two Finish methods; from is the count the items leave. It takes the lock itself,
  // so callers must not hold it.
  Error finish(const std::vector<Item>& items, Count& from) {
    std::lock_guard lock(mu_);
    Error err = db_->Update([&](kv::WriteTx& tx) -> Error {
      auto sb = tx.GetBucket(kStatus);
      if (!sb) return errors::New("can't find status bucket");
      for (const Item& it : items) {
        // One failed write does not stop the others. An item whose write failed keeps its old
        // status in the store, although the counts below treat it as finished.
        if (Error e = sb->Put(it.StatusKey(), StatusValue(Status::Finished))) {
          log::Printf("queue => error writing done for {} : {}", it.RemotePath.String(), e);
        }
      }
      return Error();
    });
    for (const Item& it : items) {
      from.SubFile(it.Size);
      ++stats_.finished;
    }
    return err;
  }

  // Up to n queued items become working in one transaction; ErrQueueEmpty when there is none.
  Result<std::vector<Item>> search(size_t n) {
    std::vector<Item> found;
    uint64_t index = index_;
    Error err = db_->Update([&](kv::WriteTx& tx) -> Error {
      // Both results start afresh on each run of the transaction, so a repeated run does not
      // return an item twice.
      index = index_;
      found.clear();
      auto ib = tx.GetBucket(kItems);
      auto sb = tx.GetBucket(kStatus);
      if (!ib || !sb) return errors::New("can't find item bucket");
      for (; index < idSeed_ && found.size() < n; ++index) {
        auto v = ib->Get(ItemKey(index));
        if (!v) return errors::New("wtf? queued data not found");
        auto it = DecodeItem(*v);
        if (!it) return errors::Wrap(it.error(), "item.load");
        auto st = StatusFromValue(sb->Get(it->StatusKey()));
        if (!st) return errors::Wrap(st.error(), "fromValue");
        if (*st == Status::Queued) {
          // The number is not part of the stored record, so it is filled in here; FailItems and
          // FailedItem need it to write the item back.
          it->id = index;
          // Marked in the same transaction that hands the item out, so the next search passes over
          // it.
          if (Error e = sb->Put(it->StatusKey(), StatusValue(Status::Working))) return e;
          found.push_back(std::move(*it));
        }
      }
      // ErrQueueEmpty travels out as the transaction's error. Nothing is lost by that, because a
      // search without finds has written nothing.
      return found.empty() ? ErrQueueEmpty() : Error();
    });
    // After an empty search this equals idSeed_, so items added later are found without reading
    // the old ones again.
    index_ = index;
    if (err) return errors::Fail(err);
    for (const Item& it : found) {
      pending_.SubFile(it.Size);
      working_.AddFile(it.Size);
    }
    return found;
  }

  // Turns each Failed status back into Queued and reports whether there was one. Given-up items
  // keep their status, which is what ends the retries.
  Result<bool> requeueFailed() {
    bool changed = false;
    Error err = db_->Update([&](kv::WriteTx& tx) -> Error {
      changed = false;
      auto sb = tx.GetBucket(kStatus);
      if (!sb) return errors::New("can't find status bucket");
      std::vector<std::string> keys;
      Error walk = sb->ForEach([&](const kv::Entry& e) -> Error {
        auto st = StatusFromValue(e.value);
        if (!st) return st.error();
        if (*st == Status::Failed) keys.push_back(e.key);
        return Error();
      });
      if (walk) return walk;
      for (const auto& k : keys) {
        if (Error e = sb->Put(k, StatusValue(Status::Queued))) return e;
        changed = true;
      }
      return Error();
    });
    if (err) return errors::Fail(err);
    // Assigned, not added: NextBatch calls this only after a search found nothing queued, so the
    // failed items are now all that is pending.
    pending_ = failed_;
    failed_ = Count{};
    // Failed items can have any number, so the search has to start from the beginning again.
    index_ = 0;
    return changed;
  }

  // Counts events since this object was made. They are not stored, so they start at zero after
  // loading, and one item can add several failures.
  struct Counters {
    int64_t added = 0, fails = 0, aborts = 0, finished = 0;
  };

  std::mutex mu_;
  fsenv::Env& fs_;
  LPath path_;
  std::unique_ptr<kv::DB> db_;
  Metadata md_;
  Counters stats_;
  // Carries the number of aborted items out of AbortAll's transaction and is zero between calls.
  int64_t abortsPending_ = 0;
  // The number the next added item gets, and so also the end of the range that search looks
  // through.
  uint64_t idSeed_ = 0;
  // Where the next search starts. It moves forward as items are handed out and goes back to 0 when
  // failed items are queued again.
  uint64_t index_ = 0;
  // The first covers all items whatever their status. The other three cover Queued, Working and
  // Failed items, and together they are what State reports as remaining.
  Count total_, pending_, working_, failed_;
};

}  // namespace

std::string SelectionName(Selection s) {
  switch (s) {
    case Selection::SingleFile: return "Single File";
    case Selection::SingleFolder: return "Single Folder";
    case Selection::MultiSelect: return "Multi Select";
    case Selection::MultiFolder: return "Multi Folder";
    case Selection::MultiFiles: return "Multi Files";
  }
  // Reachable because the header's number is cast to the enum without a range check.
  return std::to_string(int(s));
}

// Turns a missing entry into an error, so an item without a status is not mistaken for one in
// state 0. Only the first byte is read, and values from 5 up are refused.
Result<Status> StatusFromValue(const std::optional<std::string>& value) {
  if (!value || value->empty()) return errors::Fail(errors::New("nil or empty status value"));
  auto b = uint8_t((*value)[0]);
  if (b >= 5) return errors::Fail(errors::Errorf("invalid status {}", int(b)));
  return Status(b);
}

// Eight bytes, lowest first: 258 becomes 02 01 followed by six zero bytes. The byte order of the
// keys is thus not the numeric order, which is why load and search count through the numbers
// instead of walking the bucket.
std::string ItemKey(uint64_t n) {
  std::string k(8, '\0');
  for (int i = 0; i < 8; ++i) k[i] = char((n >> (8 * i)) & 0xff);
  return k;
}

// An item with a content reference is a download and is known by its remote path; otherwise it is
// an upload known by its local one. Paths must be unique within a queue, as two items with the
// same path would share one status.
std::string Item::StatusKey() const {
  if (ContentRef || !EncodedContentRef.empty()) return RemotePath.String();
  return LocalPath.String();
}

// Reports the most recent error, since later attempts append to the list. An item without errors
// gives none.
std::optional<qerror::TransferError> Item::ToError(const std::string& remotePath) const {
  if (Errors.empty()) return std::nullopt;
  qerror::TransferError e;
  e.set_code(qerror::TransferError::Code(Errors.back().Code));
  e.set_message(Errors.back().Message);
  e.set_remotepath(remotePath);
  e.set_localpath(LocalPath.String());
  e.set_attempts(Attempts);
  e.set_size(Size);
  return e;
}

// Writes the form ItemFromJSON reads, so the key names must match there. The id is left out,
// because the key in the bucket already holds it.
nlohmann::ordered_json ItemToJSON(const Item& it) {
  nlohmann::ordered_json j;
  j["EncodedContentRef"] = it.EncodedContentRef;
  j["Checksum"] = it.Checksum;
  j["Size"] = it.Size;
  j["RemotePath"] = it.RemotePath.ToJSON();
  j["LocalPath"] = it.LocalPath.ToJSON();
  j["Attempts"] = it.Attempts;
  if (it.Errors.empty()) {
    j["Errors"] = nullptr;
  } else {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& e : it.Errors) {
      nlohmann::ordered_json r;
      r["Code"] = e.Code;
      r["Message"] = e.Message;
      arr.push_back(std::move(r));
    }
    j["Errors"] = std::move(arr);
  }
  j["Modified"] = it.Modified;
  j["Created"] = it.Created;
  j["MergeWithMetadata"] = it.MergeWithMetadata;
  if (it.ContentRef) {
    // The reference is a binary protobuf message, and JSON strings must be valid text, hence the
    // Base64.
    j["contentref"] = base64::Encode(it.ContentRef->SerializeAsString());
  } else {
    j["contentref"] = nullptr;
  }
  j["TransferFinished"] = it.TransferFinished;
  return j;
}

std::string EncodeItem(const Item& item) { return jsondump::Text(ItemToJSON(item), 1); }

// Missing or null plain fields keep their defaults, while a wrong type makes the whole item fail.
// Callers depend on that error, as a half-read item would lead to the wrong status key.
Result<Item> ItemFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return errors::Fail(errors::New("item: not a JSON object"));
  Item it;
  try {
    auto str = [&](const char* k, std::string& out) {
      if (j.contains(k) && !j[k].is_null()) out = j[k].get<std::string>();
    };
    auto num = [&](const char* k, int64_t& out) {
      if (j.contains(k) && !j[k].is_null()) out = JSONInteger<int64_t>(j[k]);
    };
    auto flag = [&](const char* k, bool& out) {
      if (j.contains(k) && !j[k].is_null()) out = j[k].get<bool>();
    };
    str("EncodedContentRef", it.EncodedContentRef);
    str("Checksum", it.Checksum);
    num("Size", it.Size);
    num("Attempts", it.Attempts);
    num("Modified", it.Modified);
    num("Created", it.Created);
    flag("MergeWithMetadata", it.MergeWithMetadata);
    flag("TransferFinished", it.TransferFinished);
    if (j.contains("Errors") && !j["Errors"].is_null()) {
      for (const auto& r : j["Errors"]) {
        TransferError e;
        if (r.contains("Code") && !r["Code"].is_null()) e.Code = JSONInteger<int64_t>(r["Code"]);
        if (r.contains("Message") && !r["Message"].is_null()) e.Message = r["Message"].get<std::string>();
        it.Errors.push_back(std::move(e));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::Errorf("item: {}", e.what()));
  }
  if (j.contains("RemotePath")) {
    auto r = RPath::FromJSON(j["RemotePath"]);
    if (!r) return errors::Fail(r.error());
    it.RemotePath = *r;
  }
  if (j.contains("LocalPath") && !j["LocalPath"].is_null()) {
    // Kept byte for byte: a backslash is part of a file name here, not a separator.
    if (!j["LocalPath"].is_string()) return errors::Fail(errors::New("item: LocalPath is not a string"));
    it.LocalPath = localpath::FromBytes(j["LocalPath"].get<std::string>());
  }
  // A null or empty reference means there is none, which is how ItemToJSON writes an item without
  // one. Text that is present but unreadable is an error.
  if (j.contains("contentref") && j["contentref"].is_string() && !j["contentref"].get<std::string>().empty()) {
    auto raw = base64::Decode(j["contentref"].get<std::string>());
    if (!raw) return errors::Fail(errors::New("item: contentref is not Base64"));
    net::qorsa::openapi::ContentRef ref;
    if (!ref.ParseFromString(*raw)) return errors::Fail(errors::New("item: contentref does not decode"));
    it.ContentRef = std::move(ref);
  }
  return it;
}

Result<Item> DecodeItem(std::string_view bytes) {
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return errors::Fail(errors::New("item: invalid JSON"));
  return ItemFromJSON(j);
}

namespace {
// Lets a code and message travel as an ordinary Error, so that NewError can take the same record
// out again instead of building a new one.
class TransferErrorNode final : public errors::Node {
 public:
  explicit TransferErrorNode(TransferError rec) : rec_(std::move(rec)) {}
  std::string Message() const override { return rec_.Message; }
  const TransferError& rec() const { return rec_; }

 private:
  TransferError rec_;
};
}  // namespace

Error TransferErrorValue(const TransferError& rec) { return Error(std::make_shared<TransferErrorNode>(rec)); }

// Chooses what to keep of an error: the record it already carries, a fixed advice text for storage
// hardware failures, or the innermost cause under code 1. For "a: b: c" made by wrapping, that is
// the message of the innermost error alone.
TransferError NewError(const Error& err) {
  if (auto* n = dynamic_cast<const TransferErrorNode*>(err.node())) return n->rec();
  Error cause = err;
  while (Error inner = errors::Unwrap(cause)) cause = inner;
  // Tested on the whole error rather than on the unwrapped cause, so what the outer layers carry
  // can still be recognised.
  if (files::IsStorageCrcError(err) || files::IsStorageTimeoutError(err)) {
    return {1,
            "The operating system reported a storage hardware I/O error (drive or connection issue). Please replug "
            "external drives, try another cable/port, or check the disk for errors."};
  }
  return {1, cause.Message()};
}

std::string StatsString(const Stats& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : s) j[k] = v;
  return jsondump::Text(j, 1);
}

void AddStats(Stats& into, const Stats& other) {
  for (const auto& [k, v] : other) into[k] += v;
}

// One shared instance, created on first use, so that errors::Is in NextBatch can recognise it.
const Error& ErrQueueEmpty() {
  static const Error e = errors::NewSentinel("Queue is empty");
  return e;
}

// Creates a missing folder and fails if access is denied. Other Stat errors do not stop the
// creation of the Root; they show up when a queue is made or loaded.
Result<std::shared_ptr<Root>> Root::New(const LPath& folder, fsenv::Env& fs, concurrent::Clock& clock) {
  auto info = fs.Stat(folder);
  if (!info) {
    if (files::IsNotExist(info.error())) {
      if (Error err = fsenv::MakeDirAll(fs, folder, kFolderMode)) return errors::Fail(err);
    } else if (errors::Is(info.error(), errors::ErrPermission())) {
      return errors::Fail(info.error());
    }
  }
  return std::make_shared<Root>(folder, fs, clock);
}

Result<std::shared_ptr<TransferQueue>> Root::NewQueue(const std::string& id, const RPath& remote, const LPath& local,
                                                      int maxRetries, transferqueue::Selection selection,
                                                      const Count& selectionCount) {
  // The identifier names a folder: it must be one plain name.
  auto path = folder_.SafeJoin(id);
  if (!path) return errors::Fail(path.error());
  // An existing folder is refused rather than reused, since it may hold the unfinished items of
  // another transfer.
  auto exists = fsenv::Exists(fs_, *path);
  if (!exists) return errors::Fail(exists.error());
  if (*exists) return errors::Fail(errors::New("A queue with that name already exists"));
  if (Error err = fsenv::MakeDirAll(fs_, *path, kFolderMode)) return errors::Fail(err);
  auto info = fs_.Stat(*path);
  if (!info) return errors::Fail(info.error());
  LPath store = path->Join("db");
  auto storeExists = fsenv::Exists(fs_, store);
  if (!storeExists) return errors::Fail(storeExists.error());
  if (*storeExists) return errors::Fail(errors::Errorf("There already exists a file @ {}", store.String()));
  kv::Options opts;
  opts.mode = kStoreMode;
  auto db = fs_.OpenStore(store, opts);
  if (!db) return errors::Fail(db.error());
  Metadata md;
  md.ID = id;
  md.MaxRetries = maxRetries;
  md.Started = datetime::Time(datetime::SysTime(clock_.Now().time_since_epoch())).Local();
  md.Remote = remote;
  md.Local = local;
  md.Selection = selection;
  md.SelectionCount = selectionCount;
  // The header and all three buckets are created in one transaction. Load treats a store lacking
  // any of them as an error, so they have to appear together.
  Error err = (*db)->Update([&](kv::WriteTx& tx) -> Error {
    auto mb = tx.CreateBucket(kMetadata);
    if (!mb) return mb.error();
    auto bytes = md.Encode();
    if (!bytes) return bytes.error();
    if (Error e = mb->Put(kMetadata, *bytes)) return e;
    if (auto b = tx.CreateBucket(kItems); !b) return b.error();
    if (auto b = tx.CreateBucket(kStatus); !b) return b.error();
    return Error();
  });
  if (err) {
    (void)(*db)->Close();
    return errors::Fail(err);
  }
  return std::shared_ptr<TransferQueue>(std::make_shared<Queue>(fs_, *path, std::move(*db), md));
}

// Opens an existing queue and rebuilds its state from the stored records. The header passed to the
// constructor is empty and is replaced by the one load reads.
Result<std::shared_ptr<TransferQueue>> Root::Load(const std::string& id) {
  auto path = folder_.SafeJoin(id);
  if (!path) return errors::Fail(path.error());
  auto info = fs_.Stat(*path);
  if (!info) return errors::Fail(info.error());
  LPath store = path->Join("db");
  // Checked before opening because OpenStore also creates stores, as NewQueue relies on. A lost
  // file is thus reported here instead of being replaced by an empty one.
  if (auto si = fs_.Stat(store); !si) {
    return errors::Fail(errors::Errorf("File not found @ {} : {}", store.String(), si.error()));
  }
  kv::Options opts;
  opts.mode = kStoreMode;
  auto db = fs_.OpenStore(store, opts);
  if (!db) return errors::Fail(db.error());
  auto q = std::make_shared<Queue>(fs_, *path, std::move(*db), Metadata{});
  if (Error err = q->load()) {
    (void)q->Close();
    return errors::Fail(err);
  }
  return std::shared_ptr<TransferQueue>(q);
}

// Restores the queues that still have work. One that does not load is logged and left on disk,
// without holding up the others; if the folder itself cannot be read, the list is empty.
std::vector<std::shared_ptr<TransferQueue>> Root::LoadAll() {
  std::vector<std::shared_ptr<TransferQueue>> out;
  auto entries = fs_.ReadDir(folder_);
  if (!entries) {
    log::Printf("transferqueue.loadqueues err => cannot load queue dir: {}", entries.error());
    return out;
  }
  for (const auto& e : *entries) {
    if (!e.IsDir()) continue;
    auto q = Load(e.name);
    if (!q) {
      log::Printf("error loading transfer queue:{} : {}", e.name, q.error());
      continue;
    }
    // True when nothing is queued or failed, including a queue that never received an item. Its
    // folder is deleted, so such queues do not pile up.
    if ((*q)->Finished()) {
      std::string id = (*q)->ID();
      if (Error err = (*q)->Close()) log::Printf("Err closing already finished queue: {}", err);
      if (Error err = (*q)->Remove()) log::Printf("Err removing already finished queue: {}", err);
      log::Printf("removing already finished queue: {}", id);
      continue;
    }
    log::Printf("### loaded transfer queue: {} {}", (*q)->ID(), SelectionName((*q)->State().Selection));
    out.push_back(std::move(*q));
  }
  return out;
}

}  // namespace qorsa::transferqueue

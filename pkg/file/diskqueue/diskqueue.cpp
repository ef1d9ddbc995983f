/*
 * Keeps records in a key-value store under the decimal text of a running number. Enqueue writes at
 * tail_ and Dequeue reads at head_, each moving its counter only after its transaction succeeded.
 * Records between reclaimed_ and head_ are read but still stored, until Dequeue has seen enough of
 * them to have reclaimLocked delete the batch.
 */
#include "pkg/file/diskqueue/diskqueue.h"

#include <chrono>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace qorsa::diskqueue {
namespace {

constexpr std::string_view kBucket = "upload_queue";
constexpr int kAttempts = 256;
// A reclaim runs once this many records, or bytes, were read since the last one.
constexpr int64_t kReclaimRecords = 256;
constexpr int64_t kReclaimBytes = 4 << 20;

}  // namespace

const Error& ErrQueueEmpty() {
  static const Error e = errors::NewSentinel("Queue is empty");
  return e;
}

const Error& ErrNotBehaving() {
  static const Error e = errors::NewSentinel("The database is not behaving :(");
  return e;
}

Result<std::unique_ptr<Queue>> Queue::New(fsenv::Env& env, const LPath& dir, int64_t first) {
  kv::Options o;
  o.lock_timeout = std::chrono::seconds(1);
  o.mode = 0600;
  o.no_sync = true;  // the records never outlive the process
  Error last;
  // With first = 7 the numbers 7 to 262 are tried, and each one whose lock is held elsewhere can
  // cost the full lock timeout.
  for (int64_t n = first; n < first + kAttempts; ++n) {
    LPath path = dir.Join(fmt::format("queue.{}.q", n));
    auto db = env.OpenStore(path, o);
    if (db) return std::unique_ptr<Queue>(new Queue(env, std::move(path), std::move(*db)));
    last = db.error();
  }
  return errors::Fail(last);
}

Queue::~Queue() {
  if (db_) (void)Close();
}

Error Queue::Enqueue(const Persistable& item) {
  std::string data = item.JSON();
  std::lock_guard lock(mu_);
  if (!db_) return kv::ErrDatabaseNotOpen();
  Error err = db_->Update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(kBucket);
    if (!b) return b.error();
    // The key is looked up by its exact text, so it does not matter that "10" sorts before "2". A
    // record left under the same key by an earlier file is overwritten.
    return b->Put(std::to_string(tail_), data);
  });
  if (!err) ++tail_;
  return err;
}

Result<std::string> Queue::Dequeue() {
  // The counters alone decide this, so leftovers in a reused file are not returned, and a closed
  // queue with nothing waiting reports empty.
  if (head_ == tail_) return errors::Fail(ErrQueueEmpty());
  std::lock_guard lock(mu_);
  if (!db_) return errors::Fail(kv::ErrDatabaseNotOpen());
  std::string out;
  Error err = db_->View([&](kv::ReadTx& tx) -> Error {
    auto b = tx.GetBucket(kBucket);
    if (!b) return ErrNotBehaving();
    auto v = b->ReadOnce(std::to_string(head_));
    if (!v) return ErrQueueEmpty();
    out = std::move(*v);
    return {};
  });
  if (err) return errors::Fail(err);
  ++head_;
  readBytes_ += int64_t(out.size());
  // With small records the 256th read triggers this; with records of 1 MiB the fourth does, by
  // bytes.
  if (head_ - reclaimed_ >= kReclaimRecords || readBytes_ >= kReclaimBytes) {
    // A failed reclaim only leaves the records for the next one: the read succeeded.
    (void)reclaimLocked();
  }
  return out;
}

Error Queue::reclaimLocked() {
  if (reclaimed_ == head_) return {};
  Error err = db_->Update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.GetBucket(kBucket);
    if (!b) return ErrNotBehaving();
    for (int64_t n = reclaimed_; n < head_; ++n) {
      if (Error e = b->Delete(std::to_string(n))) return e;
    }
    return {};
  });
  if (err) return err;
  // Moved only after the commit. After a failure the counters still exceed the limit, so the next
  // successful Dequeue tries the same range again.
  reclaimed_ = head_;
  readBytes_ = 0;
  return {};
}

Error Queue::Close() {
  std::lock_guard lock(mu_);
  if (!db_) return kv::ErrDatabaseNotOpen();
  // On failure db_ stays set, so Close can be called again, and the destructor will do so.
  if (Error e = db_->Close()) return e;
  db_.reset();
  // The store's reader table beside the file goes with it.
  (void)env_.Remove(LPath(localpath::NewFromAbsolute(path_.String() + "-lock")));
  return env_.Remove(path_);
}

}  // namespace qorsa::diskqueue

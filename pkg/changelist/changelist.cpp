#include "pkg/changelist/changelist.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "pkg/changelist/oldlog.h"
#include "pkg/datetime/datetime.h"
#include "pkg/log/log.h"

namespace qorsa::changelist {

namespace {

const Error& ErrClosed() {
  static const Error e = errors::NewSentinel("cldb: already closed");
  return e;
}

}  // namespace

uint32_t MaskOf(const std::vector<Type>& types) {
  uint32_t m = 0;
  for (Type t : types) m |= static_cast<uint32_t>(t);
  return m;
}

Result<std::unique_ptr<CLDB>> CLDB::New(const LPath& p, fsenv::Env& env, concurrent::Clock& clock,
                                        concurrent::Duration gather) {
  auto dir = p.Dir();
  if (!dir || p.Base().empty()) return errors::Fail(errors::New("cldb: localPath is invalid"));
  const LPath file = dir->Join(p.Base() + ".sqlite");
  auto store = ItemStore::New(file, env);
  if (!store) return errors::Fail(store.error());
  (void)ImportOldLog(p, **store, env, clock);
  return std::unique_ptr<CLDB>(new CLDB(file, std::move(*store), env, clock, gather));
}

CLDB::CLDB(LPath filepath, std::unique_ptr<ItemStore> store, fsenv::Env& env, concurrent::Clock& clock,
           concurrent::Duration gather)
    : filepath_(std::move(filepath)), env_(env), clock_(clock), sqlite_(std::move(store)), gather_(gather) {
  worker_ = std::thread([this] { work(); });
}

CLDB::~CLDB() {
  {
    std::lock_guard lock(q_->mu);
    q_->stopping = true;
  }
  q_->cv.notify_all();
  worker_.join();
  std::lock_guard lock(storeMu_);
  if (sqlite_) (void)sqlite_->Close();
}

bool CLDB::IsOpen() {
  std::lock_guard lock(storeMu_);
  return !closed_;
}

Error CLDB::Open() {
  std::lock_guard lock(storeMu_);
  if (!closed_) return {};
  auto store = ItemStore::New(filepath_, env_);
  if (!store) return errors::Wrap(store.error(), "cldb: failed to open itemstore");
  sqlite_ = std::move(*store);
  closed_ = false;
  return {};
}

Error CLDB::Close() {
  {
    std::lock_guard lock(storeMu_);
    closed_ = true;
  }
  // What was added before the close is stored, not lost.
  WaitIdle();
  std::lock_guard lock(storeMu_);
  if (!sqlite_) return {};
  if (Error err = sqlite_->Close()) return errors::Wrap(err, "cldb: failed to close");
  sqlite_.reset();
  return {};
}

Error CLDB::Logout() {
  if (IsOpen()) {
    if (Error err = Close()) return err;
  }
  forgetKept(nullptr);
  return env_.Remove(filepath_);
}

Error CLDB::Reset() {
  std::shared_ptr<ItemStore> store;
  {
    std::lock_guard lock(storeMu_);
    if (closed_ || !sqlite_) return ErrClosed();
    store = sqlite_;
  }
  forgetKept(nullptr);
  return store->Reset();
}

Error CLDB::DeleteRoot(const LPath& root) {
  std::shared_ptr<ItemStore> store;
  {
    std::lock_guard lock(storeMu_);
    if (closed_ || !sqlite_) return ErrClosed();
    store = sqlite_;
  }
  const std::string path = root.String();
  forgetKept(&path);
  return store->Delete(path);
}

Error CLDB::Watch(const std::vector<Type>& types, ItemCallback cb) {
  return Watch(concurrent::Background(), types, std::move(cb));
}

Error CLDB::Watch(const concurrent::Context& ctx, const std::vector<Type>& types, ItemCallback cb,
                  const std::function<void()>& watching) {
  if (!IsOpen()) return ErrClosed();
  auto done = concurrent::Chan<Error>::Make(1);
  uint64_t id;
  {
    std::lock_guard lock(watchersMu_);
    id = nextWatcher_++;
    watchers_.push_back(Watcher{id, done, MaskOf(types), std::move(cb)});
  }
  if (watching) watching();
  auto got = done.Recv(ctx);
  if (got) return got->value_or(Error());
  {
    // Callbacks run under this lock, so once the watcher is gone none is under way.
    std::lock_guard lock(watchersMu_);
    std::erase_if(watchers_, [id](const Watcher& w) { return w.id == id; });
  }
  // The callback may have failed just before the watcher went.
  if (auto late = done.TryRecv(); late && late->second) return late->first;
  return got.error();
}

void CLDB::report(const Item& item) {
  std::lock_guard lock(watchersMu_);
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if ((it->mask & static_cast<uint32_t>(item.changetype())) == 0) {
      ++it;
      continue;
    }
    if (Error err = it->callback(item)) {
      it->done.Send(err);
      it = watchers_.erase(it);
      continue;
    }
    ++it;
  }
}

void CLDB::add(const LPath& root, std::vector<Item> items) {
  if (!IsOpen()) return;
  bool wake;
  {
    std::lock_guard lock(q_->mu);
    // The worker waits for a first job and then for its interval or a full batch: an add in
    // between changes nothing it waits for, and waking it for each would cost a switch per file.
    wake = q_->jobs.empty();
    q_->items += items.size();
    q_->jobs.push_back(Job{root.String(), std::move(items)});
    ++q_->added;
    wake = wake || q_->items >= kGatherItems;
  }
  if (wake) q_->cv.notify_all();
}

void CLDB::gather(std::unique_lock<std::mutex>& lock) {
  Queue& q = *q_;
  auto now = [&] { return q.stopping || q.flushers > 0 || q.items >= kGatherItems; };
  if (gather_ <= concurrent::Duration::zero() || now()) return;
  const uint64_t window = ++q.window;
  q.due = false;
  lock.unlock();
  // The timer holds the queue, not the log: it may fire once the log is gone.
  concurrent::Timer timer = clock_.AfterFunc(gather_, [q = q_, window] {
    {
      std::lock_guard l(q->mu);
      if (q->window == window) q->due = true;
    }
    q->cv.notify_all();
  });
  lock.lock();
  q.cv.wait(lock, [&] { return q.due || now(); });
  lock.unlock();
  timer.Stop();
  lock.lock();
}

void CLDB::keep(std::vector<Job> failed) {
  Queue& q = *q_;
  for (Job& job : failed) {
    q.keptItems += job.items.size();
    q.kept.push_back(std::move(job));
  }
  while (q.keptItems > kKeptItems) {
    std::vector<Item>& oldest = q.kept.front().items;
    const size_t drop = std::min(oldest.size(), q.keptItems - kKeptItems);
    oldest.erase(oldest.begin(), oldest.begin() + static_cast<std::ptrdiff_t>(drop));
    q.keptItems -= drop;
    if (oldest.empty()) q.kept.pop_front();
  }
}

void CLDB::forgetKept(const std::string* root) {
  Queue& q = *q_;
  std::lock_guard lock(q.mu);
  for (auto it = q.kept.begin(); it != q.kept.end();) {
    if (root && it->root != *root) {
      ++it;
      continue;
    }
    q.keptItems -= it->items.size();
    it = q.kept.erase(it);
  }
}

void CLDB::work() {
  Queue& q = *q_;
  std::unique_lock lock(q.mu);
  for (;;) {
    q.cv.wait(lock, [&] { return q.stopping || !q.jobs.empty(); });
    if (q.jobs.empty()) return;
    gather(lock);
    // What queued up goes in one transaction, behind what failed before: a commit per item would
    // cost a flush to disk per file synced.
    std::vector<std::pair<std::string, std::vector<Item>>> batch;
    std::vector<bool> reported;
    batch.reserve(q.kept.size() + q.jobs.size());
    for (std::deque<Job>* from : {&q.kept, &q.jobs}) {
      for (Job& job : *from) {
        if (!batch.empty() && batch.back().first == job.root && reported.back() == job.reported) {
          auto& items = batch.back().second;
          items.insert(items.end(), std::make_move_iterator(job.items.begin()), std::make_move_iterator(job.items.end()));
        } else {
          batch.emplace_back(std::move(job.root), std::move(job.items));
          reported.push_back(job.reported);
        }
      }
      from->clear();
    }
    q.keptItems = 0;
    q.items = 0;
    const uint64_t upto = q.added;
    lock.unlock();
    std::shared_ptr<ItemStore> store;
    {
      std::lock_guard slock(storeMu_);
      store = sqlite_;
    }
    Error err = store ? store->AddAll(batch) : errors::New("cldb: nil store");
    std::vector<bool> failed(batch.size(), static_cast<bool>(err));
    if (err && store && batch.size() > 1) {
      // A root that cannot be stored keeps only its own items back.
      for (size_t i = 0; i < batch.size(); ++i) {
        Error one = store->Add(batch[i].first, batch[i].second);
        failed[i] = static_cast<bool>(one);
        if (one) log::Printf("cldb: failed to add items to sqlite: {}", one.Message());
      }
    } else if (err) {
      log::Printf("cldb: failed to add items to sqlite: {}", err.Message());
    }
    std::vector<Job> again;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (!reported[i]) {
        for (const auto& item : batch[i].second) report(item);
      }
      if (failed[i]) again.push_back(Job{std::move(batch[i].first), std::move(batch[i].second), true});
    }
    lock.lock();
    keep(std::move(again));
    q.written = upto;
    q.idleCv.notify_all();
  }
}

void CLDB::WaitIdle() {
  Queue& q = *q_;
  std::unique_lock lock(q.mu);
  if (!q.kept.empty()) {
    // What a failed write kept goes again now, as one more job.
    for (auto it = q.kept.rbegin(); it != q.kept.rend(); ++it) q.jobs.push_front(std::move(*it));
    q.items += q.keptItems;
    q.kept.clear();
    q.keptItems = 0;
    ++q.added;
  }
  // Only what was added before this call: a steady stream of new items must not keep it waiting.
  const uint64_t target = q.added;
  ++q.flushers;
  q.cv.notify_all();
  q.idleCv.wait(lock, [&] { return q.written >= target; });
  --q.flushers;
}

Error CLDB::query(const LPath& root, const QuerySettings& q, const ItemCallback& cb) {
  // A query sees every item added before it, also those still gathering (a watcher's callback,
  // which runs on the worker, cannot wait for it).
  if (std::this_thread::get_id() != worker_.get_id()) WaitIdle();
  std::shared_ptr<ItemStore> store;
  {
    std::lock_guard lock(storeMu_);
    if (closed_) return ErrClosed();
    store = sqlite_;
  }
  if (!store) return errors::New("cldb: nil store");
  return store->QueryRange(q, root.String(), cb);
}

void ChangeList::Add(std::vector<Item> items) { cldb_.add(path_, std::move(items)); }

Error ChangeList::Query(const QuerySettings& q, const ItemCallback& cb) { return cldb_.query(path_, q, cb); }

Error ChangeList::Watch(const std::vector<Type>& types, ItemCallback cb) { return cldb_.Watch(types, std::move(cb)); }

std::string ItemToString(const Item& item) {
  // The stamp comes from disk; clamp it to what a nanosecond clock holds so the conversion cannot overflow.
  constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1'000'000;
  const int64_t millis = std::clamp<int64_t>(item.timestampunixmillis(), -kMaxMillis, kMaxMillis);
  const auto t = concurrent::Time(std::chrono::milliseconds(millis));
  std::string type = ::changelist::Type_Name(item.changetype());
  if (type.empty()) type = std::to_string(static_cast<int>(item.changetype()));
  if (item.changetype() == ::changelist::RenameFile || item.changetype() == ::changelist::RenameFolder) {
    return fmt::format("{} :: {} {} => {}", datetime::LocalTimeString(t), type, item.path(), item.movepath());
  }
  return fmt::format("{} :: {} {}", datetime::LocalTimeString(t), type, item.path());
}

}  // namespace qorsa::changelist

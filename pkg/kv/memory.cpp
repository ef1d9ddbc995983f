// The byte store held in memory: an ordered map per committed state. A read shares the newest
// one; the write transaction copies it at its first change and its commit puts the copy in
// place, so a read never sees a write that has not ended and never waits for one.
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "pkg/kv/raw.h"

namespace qorsa::kv {

using MemoryMap = std::map<std::string, std::string, std::less<>>;

// What a store leaves behind when it closes: the data lives here, not in MemoryStore, so opening
// the same object again finds the last committed state. The mutex guards the two fields below it.
class MemoryFile {
 public:
  std::mutex mu;
  // Starts as an empty map and is replaced only by a non-null one, so readers need no null check.
  // The map behind it is const: a commit swaps the pointer and leaves the old map to the
  // transactions still holding it.
  std::shared_ptr<const MemoryMap> committed = std::make_shared<MemoryMap>();
  bool open = false;
};

std::shared_ptr<MemoryFile> NewMemoryFile() { return std::make_shared<MemoryFile>(); }

namespace raw {

namespace {

class MemoryTxn;

// Keeps its place by key, so that it stays right whatever the transaction changes.
class MemoryCursor final : public Cursor {
 public:
  explicit MemoryCursor(MemoryTxn& tx) : tx_(tx) {}
  int SetRange(std::string_view key, std::string_view& k, std::string_view& v) override;
  int SetKey(std::string_view key, std::string_view& k, std::string_view& v) override;
  int Next(std::string_view& k, std::string_view& v) override;
  int Prev(std::string_view& k, std::string_view& v) override;
  int Last(std::string_view& k, std::string_view& v) override;
  int Delete() override;

 private:
  // Every move ends here. A move that finds nothing leaves the place alone: with keys a, b, c and
  // the cursor on c, Next gives kNotFound and a following Prev gives b.
  int At(MemoryMap::const_iterator it, std::string_view& k, std::string_view& v);
  MemoryTxn& tx_;
  // A copy of the key, empty until the first successful move. An iterator would not do, since the
  // first change moves the transaction to another map and a delete invalidates the iterator of its
  // entry.
  std::optional<std::string> at_;
};

class MemoryTxn final : public Txn {
 public:
  MemoryTxn(std::shared_ptr<const MemoryMap> base, bool writable) : base_(std::move(base)), writable_(writable) {}

  const MemoryMap& Map() const { return own_ ? *own_ : *base_; }

  // Copies the whole base map, once per transaction. Callers first rule out the calls that change
  // nothing, so those cost no copy. Views taken from the base before the copy still hold, because
  // base_ keeps that map alive.
  MemoryMap& Own() {
    if (!own_) own_ = std::make_shared<MemoryMap>(*base_);
    return *own_;
  }

  int Get(std::string_view key, std::string_view& v) override {
    auto it = Map().find(key);
    if (it == Map().end()) return kNotFound;
    v = it->second;
    return kOk;
  }

  int Put(std::string_view key, char tag, std::string_view payload, bool noOverwrite,
          std::string_view& existing) override {
    if (!writable_) return kReadOnly;
    if (noOverwrite) {
      if (auto it = Map().find(key); it != Map().end()) {
        existing = it->second;
        return kKeyExists;
      }
    }
    // Built in full before the map is touched, so payload may itself view an entry of this
    // transaction. Tag 'x' with payload "ab" is stored as the three bytes "xab", and Get returns
    // them with the tag in front.
    std::string value;
    value.reserve(payload.size() + 1);
    value.push_back(tag);
    value.append(payload);
    Own().insert_or_assign(std::string(key), std::move(value));
    return kOk;
  }

  int Delete(std::string_view key) override {
    if (!writable_) return kReadOnly;
    if (Map().find(key) == Map().end()) return kNotFound;
    // Looked up again because the check above may have searched the base map, whose iterators do
    // not belong to the copy.
    Own().erase(Own().find(key));
    return kOk;
  }

  int OpenCursor(std::unique_ptr<Cursor>& out) override {
    out = std::make_unique<MemoryCursor>(*this);
    return kOk;
  }

  std::string Describe(int rc) const override {
    switch (rc) {
      case kNotFound: return "not found";
      case kKeyExists: return "key exists";
      case kReadOnly: return "read-only transaction";
      default: return "error " + std::to_string(rc);
    }
  }

  // The state to commit; null when nothing changed.
  std::shared_ptr<const MemoryMap> Changed() const { return own_; }

  // Must stay distinct from kOk, kNotFound and kKeyExists, which raw.h sets to 0, -1 and -2.
  static constexpr int kReadOnly = 1;

 private:
  std::shared_ptr<const MemoryMap> base_;
  std::shared_ptr<MemoryMap> own_;
  bool writable_;
};

int MemoryCursor::At(MemoryMap::const_iterator it, std::string_view& k, std::string_view& v) {
  if (it == tx_.Map().end()) return kNotFound;
  at_ = it->first;
  k = it->first;
  v = it->second;
  return kOk;
}

int MemoryCursor::SetRange(std::string_view key, std::string_view& k, std::string_view& v) {
  return At(tx_.Map().lower_bound(key), k, v);
}

int MemoryCursor::SetKey(std::string_view key, std::string_view& k, std::string_view& v) {
  return At(tx_.Map().find(key), k, v);
}

int MemoryCursor::Next(std::string_view& k, std::string_view& v) {
  if (!at_) return SetRange({}, k, v);
  // Strictly after the place, so it works whether or not that key is still in the map.
  return At(tx_.Map().upper_bound(*at_), k, v);
}

int MemoryCursor::Prev(std::string_view& k, std::string_view& v) {
  if (!at_) return Last(k, v);
  // With a, b, c and b just deleted, lower_bound gives c and the entry before it is a; with b
  // still there it gives b, and again a.
  auto it = tx_.Map().lower_bound(*at_);
  if (it == tx_.Map().begin()) return kNotFound;
  return At(std::prev(it), k, v);
}

int MemoryCursor::Last(std::string_view& k, std::string_view& v) {
  // Stepping back from the end of an empty map is undefined, hence the check.
  if (tx_.Map().empty()) return kNotFound;
  return At(std::prev(tx_.Map().end()), k, v);
}

int MemoryCursor::Delete() {
  if (!at_) return kNotFound;
  // The place stays at the removed key, so that Next gives the entry after it.
  return tx_.Delete(*at_);
}

class MemoryStore final : public Store {
 public:
  MemoryStore(std::shared_ptr<MemoryFile> file, bool readOnly, std::shared_ptr<CommitCheck> check)
      : file_(std::move(file)), read_only_(readOnly), check_(std::move(check)) {}
  ~MemoryStore() override { (void)Close(); }

  // Holding close_mu_ shared for the whole of fn makes Close wait for it. writer_mu_ is not taken,
  // so views run beside an Update.
  Error View(const std::function<Error(Txn&)>& fn) override {
    std::shared_lock g(close_mu_);
    if (!open_) return ErrDatabaseNotOpen();
    MemoryTxn tx(Committed(), false);
    return fn(tx);
  }

  // Locks go in the order writer_mu_, close_mu_, file mutex, as in Close; another order could
  // deadlock. An error from fn or the check returns before the swap, and the private copy goes
  // with the transaction.
  Error Update(const std::function<Error(Txn&)>& fn) override {
    std::lock_guard w(writer_mu_);
    std::shared_lock g(close_mu_);
    if (!open_) return ErrDatabaseNotOpen();
    if (read_only_) return ErrDatabaseReadOnly();
    MemoryTxn tx(Committed(), true);
    if (Error e = fn(tx)) return e;
    if (check_) {
      if (Error e = check_->BeforeCommit()) return e;
    }
    if (auto changed = tx.Changed()) {
      std::lock_guard f(file_->mu);
      file_->committed = std::move(changed);
    }
    return {};
  }

  Error Close() override {
    std::lock_guard w(writer_mu_);
    std::unique_lock g(close_mu_);
    // A second call, such as the destructor's after an explicit Close, must stop here: by then
    // another store may have opened the same file, and its flag would be cleared.
    if (!open_) return {};
    open_ = false;
    std::lock_guard f(file_->mu);
    file_->open = false;
    return {};
  }

 private:
  // The mutex covers only the copy of the pointer; the returned reference then keeps that state
  // alive without a lock.
  std::shared_ptr<const MemoryMap> Committed() {
    std::lock_guard f(file_->mu);
    return file_->committed;
  }

  std::shared_ptr<MemoryFile> file_;
  bool read_only_;
  std::shared_ptr<CommitCheck> check_;
  bool open_ = true;
  std::mutex writer_mu_;          // one Update at a time
  std::shared_mutex close_mu_;    // shared by every transaction, exclusive to close
};

}  // namespace

Result<std::unique_ptr<Store>> OpenMemory(std::shared_ptr<MemoryFile> file, const Options& options) {
  {
    // Test and set happen under one lock, so of two simultaneous opens only one succeeds. The
    // block ends before file is moved from.
    std::lock_guard f(file->mu);
    if (file->open) return errors::Fail(ErrDatabaseOpen());
    file->open = true;
  }
  return std::unique_ptr<Store>(std::make_unique<MemoryStore>(std::move(file), options.read_only, options.commit_check));
}

}  // namespace raw

}  // namespace qorsa::kv

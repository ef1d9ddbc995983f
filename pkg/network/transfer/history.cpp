/*
 * Keeps finished transfers in a map backed by a store file. The constructor fills the map from the
 * file; listing and lookup then use the map alone, while each change opens the store, updates it
 * and closes it again. Adding or removing one entry touches the map only after the store has
 * accepted the change. The class has no lock, so callers must serialise their calls.
 */
#include "pkg/network/transfer/history.h"

#include "pkg/kv/kv.h"
#include "pkg/log/log.h"

namespace qorsa::transfer {

namespace {

constexpr std::string_view kBucket = "historyBucket";

Result<std::unique_ptr<kv::DB>> OpenHistory(fsenv::Env& env, const LPath& file) {
  kv::Options opts;
  // Readable and writable by the owner only.
  opts.mode = 0600;
  return env.OpenStore(file, opts);
}

}  // namespace

History::History(fsenv::Env& env, LPath folder) : env_(env), file_(folder.Join("history")) {
  auto db = OpenHistory(env_, file_);
  if (!db) {
    log::Printf("unable to open database to load history. error: {}", db.error());
    // The object stays usable with an empty map.
    return;
  }
  (void)(*db)->Update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.GetBucket(kBucket);
    if (!b) return Error();
    // Bad keys are collected and deleted after the walk, so the bucket does not change while it is
    // being iterated.
    std::vector<std::string> bad;
    Error walk = b->ForEach([&](const kv::Entry& e) -> Error {
      auto s = DecodeState(e.value);
      if (!s) {
        log::Printf("error unmarshalling history: {}", s.error());
        bad.push_back(e.key);
        return Error();
      }
      history_[e.key] = std::move(*s);
      return Error();
    });
    if (walk) return walk;
    for (const auto& k : bad) {
      if (Error err = b->Delete(k)) return err;
    }
    return Error();
  });
  (void)(*db)->Close();
}

void History::AddTransfer(const TransferState& s) {
  auto db = OpenHistory(env_, file_);
  if (!db) {
    log::Printf("unable to open database to save history for transfer: {} error: {}", s.TransferID, db.error());
    return;
  }
  Error err = (*db)->Update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(kBucket);
    if (!b) return b.error();
    return b->Put(s.TransferID, EncodeState(s));
  });
  (void)(*db)->Close();
  if (err) {
    log::Printf("error saving history for transfer: {} error: {}", s.TransferID, err);
    // A transfer that could not be stored is left out of the map too, so it is not listed.
    return;
  }
  history_[s.TransferID] = s;
  log::Printf("Added transfer {} to history. {} errors", s.TransferID, s.ErrorCount());
}

bool History::Remove(const std::string& id) {
  if (!history_.contains(id)) return false;
  auto db = OpenHistory(env_, file_);
  if (!db) {
    log::Printf("unable to open database to check history for transfer: {} error: {}", id, db.error());
    return false;
  }
  Error err = (*db)->Update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.GetBucket(kBucket);
    // Without a bucket there is nothing to delete, which counts as success.
    if (!b) return Error();
    return b->Delete(id);
  });
  (void)(*db)->Close();
  if (err) {
    log::Printf("error deleting history for transfer: {} error: {}", id, err);
    return false;
  }
  history_.erase(id);
  log::Printf("Removed transfer : {} from history.", id);
  return true;
}

void History::RemoveAll() {
  auto db = OpenHistory(env_, file_);
  if (!db) {
    log::Printf("unable to open database to clear history. error: {}", db.error());
    return;
  }
  Error err = (*db)->Update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.GetBucket(kBucket);
    if (!b) return Error();
    Error last;
    for (const auto& [id, _] : history_) {
      // One failed delete does not stop the others; the last error is reported.
      if (Error e = b->Delete(id)) last = e;
    }
    return last;
  });
  (void)(*db)->Close();
  // Unlike Remove, empties the map even when the update failed.
  history_.clear();
  if (err) {
    log::Printf("error clearing history. error: {}", err);
  } else {
    log::Print("Removed all transfers from history.");
  }
}

std::vector<TransferState> History::Get() const {
  std::vector<TransferState> out;
  for (const auto& [_, s] : history_) out.push_back(s);
  return out;
}

// The pointer leads into the map: copy the state before removing the entry, as Retry does.
const TransferState* History::Find(const std::string& id) const {
  auto it = history_.find(id);
  return it == history_.end() ? nullptr : &it->second;
}

}  // namespace qorsa::transfer

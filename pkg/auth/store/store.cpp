/*
 * Holds named byte strings in memory and keeps them on disk as one encrypted record. Opening the
 * store reads that record into the table, and a file whose content cannot be read is moved aside
 * so that work starts with an empty one. After that, reads are answered from memory, while each
 * write seals the whole table and replaces the record. The file handle is absent after a clear or
 * close, and the next write opens it again. One mutex covers the table and the handle once the
 * store is in use.
 */
#include "pkg/auth/store/store.h"

#include <ctime>

#include <nlohmann/json.hpp>

#include "pkg/encode/base64/base64.h"

namespace qorsa::store {
namespace {

const Error& ErrNotFound() {
  static const Error e = errors::NewSentinel("not found");
  return e;
}

}  // namespace

Result<Table> OpenTable(const crypto::Key& key, std::string_view sealed) {
  auto plain = key.Decrypt(sealed);
  if (!plain) return errors::Fail(plain.error());
  auto j = nlohmann::json::parse(*plain, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errors::Fail(errors::New("auth.store: the table is not a JSON object"));
  Table t;
  // One bad entry refuses the whole table, so no caller gets a part of it.
  for (const auto& [name, value] : j.items()) {
    if (!value.is_string()) return errors::Fail(errors::Errorf("auth.store: entry {} is not a text", name));
    auto bytes = base64::Decode(value.get_ref<const std::string&>());
    if (!bytes) return errors::Fail(errors::Errorf("auth.store: entry {} is not Base64", name));
    t[name] = std::move(*bytes);
  }
  return t;
}

Result<std::string> SealTable(const crypto::Key& key, const Table& table) {
  nlohmann::json j = nlohmann::json::object();
  // Values may be any bytes, which JSON text cannot hold, so they go in as Base64. Names go in as
  // they are, and dump() throws when one is not UTF-8.
  for (const auto& [name, bytes] : table) j[name] = base64::Encode(bytes);
  std::string text;
  try {
    text = j.dump();
  } catch (const nlohmann::json::exception&) {
    return errors::Fail(errors::New("auth.store: an entry name is not UTF-8"));
  }
  return key.Encrypt(text);
}

Result<std::shared_ptr<TokenStore>> TokenStore::New(fsenv::Env& env, const fsenv::LPath& path, crypto::Key key) {
  std::shared_ptr<TokenStore> s(new TokenStore(env, path, std::move(key)));
  Error err = s->OpenFile();
  if (!err) err = s->ReadRecord();
  if (!err) return s;
  // A lock held by another process or a file system refusing us is not the file's fault.
  if (errors::Is(err, kv::ErrTimeout()) || errors::Is(err, kv::ErrDatabaseOpen()) || errors::ErrnoOf(err) != 0) {
    return errors::Fail(err);
  }
  if (Error e = s->MoveAside(err)) return errors::Fail(e);
  return s;
}

TokenStore::~TokenStore() { (void)Close(); }

// Takes no lock itself: New reaches it before the store is shared, and Store calls it with mu_
// already held, which must not be locked twice.
Error TokenStore::OpenFile() {
  auto db = env_.OpenStore(path_, {.lock_timeout = std::chrono::seconds(5), .mode = 0600});
  if (!db) return errors::Wrap(db.error(), "auth.store.bolt");
  db_ = std::move(*db);
  return {};
}

Error TokenStore::ReadRecord() {
  std::string sealed;
  bool have = false;
  // The sealed bytes are copied out and decrypted after the transaction ends. A missing bucket, a
  // missing record and an empty record all leave the table empty without an error.
  Error err = db_->View([&](kv::ReadTx& tx) -> Error {
    auto b = tx.GetBucket(kBucket);
    if (!b) return {};
    if (auto v = b->Get(kRecord); v && !v->empty()) {
      sealed = std::move(*v);
      have = true;
    }
    return {};
  });
  if (err || !have) return err;
  auto t = OpenTable(key_, sealed);
  if (!t) return t.error();
  d_ = std::move(*t);
  return {};
}

Error TokenStore::MoveAside(const Error& why) {
  if (db_) {
    (void)db_->Close();
    db_.reset();
  }
  // At Unix second 1700000000, "nstore" becomes "nstore.unreadable-1700000000".
  setAside_ = localpath::NewFromAbsolute(path_.String() + ".unreadable-" + std::to_string(std::time(nullptr)));
  if (Error e = env_.Rename(path_, setAside_)) return errors::Wrap(e, "auth.store.setaside");
  (void)env_.Remove(localpath::NewFromAbsolute(path_.String() + "-lock"));
  refused_ = errors::Wrapf(why, "auth.store: {} could not be read and was moved to {}", path_.String(),
                           setAside_.String());
  d_.clear();
  return OpenFile();
}

// The handle is closed before the file is removed, and a file already gone counts as success. The
// table in memory stays, so the next Store writes its entries again.
Error TokenStore::Clear() {
  std::lock_guard lock(mu_);
  if (db_) {
    if (Error e = db_->Close()) return e;
    db_.reset();
  }
  Error err = env_.Remove(path_);
  if (err && !errors::Is(err, errors::ErrNotExist())) return err;
  (void)env_.Remove(localpath::NewFromAbsolute(path_.String() + "-lock"));
  return {};
}

Error TokenStore::Close() {
  std::lock_guard lock(mu_);
  if (!db_) return {};
  Error e = db_->Close();
  db_.reset();
  return e;
}

bool TokenStore::Exists() {
  auto st = env_.Stat(path_);
  // Only a definite "does not exist" answers false; a Stat that fails in another way, such as on
  // permissions, counts as existing.
  return st || !errors::Is(st.error(), errors::ErrNotExist());
}

Result<std::string> TokenStore::Load(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = d_.find(std::string(name));
  if (it == d_.end()) return errors::Fail(ErrNotFound());
  return it->second;
}

Error TokenStore::Store(std::string_view name, std::string_view bytes) {
  std::lock_guard lock(mu_);
  d_[std::string(name)] = std::string(bytes);
  auto sealed = SealTable(key_, d_);
  if (!sealed) return sealed.error();
  if (!db_) {
    if (Error e = OpenFile()) return errors::Wrap(errors::Cause(e), "auth.store.lazyinit");
  }
  return db_->Update([&](kv::WriteTx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists(kBucket);
    if (!b) return b.error();
    return b->Put(kRecord, *sealed);
  });
}

}  // namespace qorsa::store

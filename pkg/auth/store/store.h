// The token store: one key/value file holding one bucket with one record, the sealed table of
// named byte strings (in practice the session document alone).
//
// Record layout: a 12-byte nonce, then the AES-GCM ciphertext of the table's JSON text and its
// tag. The table is a JSON object whose values are standard Base64 with padding.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/auth/crypto/crypto.h"
#include "pkg/auth/openid/store.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/kv/kv.h"

namespace qorsa::store {

inline constexpr std::string_view kBucket = "d4024af0942798470ef11b34d21af14b";
inline constexpr std::string_view kRecord = "95a935f6aa069d3514654102495e04db";

using Table = std::map<std::string, std::string>;

// The table of a sealed record: decrypted with key, then read as JSON.
Result<Table> OpenTable(const crypto::Key& key, std::string_view sealed);
Result<std::string> SealTable(const crypto::Key& key, const Table& table);

class TokenStore final : public openid::Storage {
 public:
  // Opens (creating) the file at path. A file that the key cannot open, or that is no key/value
  // file, is moved aside to "<path>.unreadable-<unix seconds>" and the store starts empty; the
  // reason is kept in Refused().
  static Result<std::shared_ptr<TokenStore>> New(fsenv::Env& env, const fsenv::LPath& path, crypto::Key key);
  ~TokenStore() override;

  // Why the file found at start was set aside; nil when it was read.
  Error Refused() const { return refused_; }
  const fsenv::LPath& SetAside() const { return setAside_; }

  Error Clear() override;
  Error Close() override;
  bool Exists() override;
  Result<std::string> Load(std::string_view name) override;
  Error Store(std::string_view name, std::string_view bytes) override;

 private:
  TokenStore(fsenv::Env& env, fsenv::LPath path, crypto::Key key) : env_(env), path_(std::move(path)), key_(std::move(key)) {}
  Error OpenFile();
  Error ReadRecord();
  Error MoveAside(const Error& why);

  fsenv::Env& env_;
  fsenv::LPath path_;
  crypto::Key key_;
  std::mutex mu_;
  Table d_;
  std::unique_ptr<kv::DB> db_;
  Error refused_;
  fsenv::LPath setAside_;
};

}  // namespace qorsa::store

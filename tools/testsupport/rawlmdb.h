// Writes entries straight into an LMDB file, below the key/value store's own layout, as a
// damaged store file holds them. The test links LMDB itself.
#pragma once

#include <lmdb.h>

#include <string>
#include <utility>
#include <vector>

namespace qorsa::testsupport {

// The entries put into the file's one unnamed database (made when missing); "" when done,
// else what failed.
inline std::string WriteRawLmdb(const std::string& path,
                                const std::vector<std::pair<std::string, std::string>>& entries) {
  MDB_env* env = nullptr;
  if (mdb_env_create(&env) != 0) return "mdb_env_create";
  struct Close {
    MDB_env* env;
    ~Close() { mdb_env_close(env); }
  } close{env};
  if (int rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0600); rc != 0) return mdb_strerror(rc);
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env, nullptr, 0, &txn); rc != 0) return mdb_strerror(rc);
  MDB_dbi dbi = 0;
  if (int rc = mdb_dbi_open(txn, nullptr, 0, &dbi); rc != 0) {
    mdb_txn_abort(txn);
    return mdb_strerror(rc);
  }
  for (const auto& [key, value] : entries) {
    MDB_val k{key.size(), const_cast<char*>(key.data())}, v{value.size(), const_cast<char*>(value.data())};
    if (int rc = mdb_put(txn, dbi, &k, &v, 0); rc != 0) {
      mdb_txn_abort(txn);
      return mdb_strerror(rc);
    }
  }
  if (int rc = mdb_txn_commit(txn); rc != 0) return mdb_strerror(rc);
  return "";
}

}  // namespace qorsa::testsupport

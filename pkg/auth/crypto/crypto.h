// The key that seals the token store and other small secrets of the daemon, and AES-GCM with it.
//
// The key is 32 random bytes made at the first start and kept in a file of its own (0600) in the
// data directory, so no two installations share one. Sealed bytes are a fresh 12-byte nonce
// followed by the GCM ciphertext and its 16-byte tag, without additional data.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/file/fsenv/fsenv.h"

namespace qorsa::crypto {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

class Key {
 public:
  Key() = default;
  explicit Key(std::string raw) : raw_(std::move(raw)) {}
  size_t size() const { return raw_.size(); }
  // The key bytes, for its file only.
  const std::string& Raw() const { return raw_; }

  // A key of a length other than 16, 24 or 32 bytes is an error.
  Result<std::string> Encrypt(std::string_view plaintext) const;
  // Input shorter than the nonce: "ciphertext too short (%d,%d) [%d] != [%d]"; a wrong key or
  // changed bytes: "cipher: message authentication failed".
  Result<std::string> Decrypt(std::string_view sealed) const;

 private:
  std::string raw_;
};

// A fresh random 256-bit key.
Result<Key> NewKey();

// The key in the file at path; when there is no file, a new key is made and written there
// (0600, synced, renamed into place). A file that does not hold a key of a valid length is an
// error, never replaced.
Result<Key> LoadKey(fsenv::Env& env, const fsenv::LPath& path);

}  // namespace qorsa::crypto

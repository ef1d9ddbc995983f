/*
 * Seals and opens texts with AES-GCM and keeps the key in a file. Encrypt writes nonce, ciphertext
 * and tag into one string and Decrypt takes the same layout apart, so the two must change
 * together. LoadKey reads the key or, when there is no file, has NewKey make one and stores it
 * before handing it out. The cipher is chosen from the key length at each use, so a Key of a wrong
 * length fails there and not when it is built.
 */
#include "pkg/auth/crypto/crypto.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace qorsa::crypto {
namespace {

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Result<const EVP_CIPHER*> CipherFor(size_t n) {
  switch (n) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
  }
  return errors::Fail(errors::Errorf("crypto/aes: invalid key size {}", n));
}

const Error& ErrOpen() {
  static const Error e = errors::NewSentinel("cipher: message authentication failed");
  return e;
}

}  // namespace

Result<std::string> Key::Encrypt(std::string_view plaintext) const {
  auto cipher = CipherFor(raw_.size());
  if (!cipher) return errors::Fail(cipher.error());
  // GCM does not pad, so the ciphertext is as long as the text: 12 bytes of text give 12 + 12 + 16
  // = 40.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // A nonce must not repeat under one key, or GCM loses its protection; without random bytes
  // nothing is sealed.
  if (RAND_bytes(nonce, int(kNonceSize)) != 1) return errors::Fail(errors::New("crypto: no random bytes"));
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, m = 0;
  auto* body = nonce + kNonceSize;
  // The tag exists only after the final step and goes right behind the ciphertext, at body + n +
  // m.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, reinterpret_cast<const unsigned char*>(raw_.data()),
                                 nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &n, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        int(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + n, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), body + n + m) != 1) {
    return errors::Fail(errors::New("crypto: sealing failed"));
  }
  return out;
}

Result<std::string> Key::Decrypt(std::string_view sealed) const {
  auto cipher = CipherFor(raw_.size());
  if (!cipher) return errors::Fail(cipher.error());
  if (sealed.size() < kNonceSize) {
    return errors::Fail(errors::Errorf("ciphertext too short ({},{}) [{}] != [{}]", sealed.size(), raw_.size(),
                                       kNonceSize, kNonceSize));
  }
  // From 12 to 27 bytes there is a nonce but no room for a whole tag. This also keeps the
  // subtraction for len from wrapping below zero.
  if (sealed.size() < kNonceSize + kTagSize) return errors::Fail(ErrOpen());
  auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t len = sealed.size() - kNonceSize - kTagSize;
  std::string out(len, '\0');
  std::string tag(sealed.substr(kNonceSize + len));
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0, m = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // The update step writes text that is not yet verified. The final step checks the tag, which
  // must be set before it, so out is returned only after that succeeds.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), *cipher, nullptr, reinterpret_cast<const unsigned char*>(raw_.data()), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &n, nonce + kNonceSize, int(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + n, &m) != 1) {
    return errors::Fail(ErrOpen());
  }
  return out;
}

Result<Key> NewKey() {
  std::string raw(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(raw.size())) != 1) {
    return errors::Fail(errors::New("crypto: no random bytes"));
  }
  return Key(std::move(raw));
}

Result<Key> LoadKey(fsenv::Env& env, const fsenv::LPath& path) {
  auto bytes = fsenv::ReadFile(env, path);
  if (bytes) {
    if (bytes->size() != 16 && bytes->size() != 24 && bytes->size() != 32) {
      return errors::Fail(errors::Errorf("crypto.key: {} holds {} bytes, not a key", path.String(), bytes->size()));
    }
    return Key(std::move(*bytes));
  }
  // Only a file that does not exist leads to a new key. Replacing it after some other read error
  // would make everything sealed with the old key unreadable.
  if (!errors::Is(bytes.error(), errors::ErrNotExist())) return errors::Fail(errors::Wrap(bytes.error(), "crypto.key"));
  auto key = NewKey();
  if (!key) return key;
  // Written beside the target and renamed, so that a crash never leaves half a key behind.
  if (Error err = fsenv::ReplaceFile(env, path, key->Raw(), 0600, ".tmp")) {
    return errors::Fail(errors::Wrap(err, "crypto.key"));
  }
  return key;
}

}  // namespace qorsa::crypto

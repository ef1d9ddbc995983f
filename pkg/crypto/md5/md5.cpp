/*
 * Computes MD5 digests with OpenSSL's EVP interface, either in one call or through a running Hash.
 * Files go through ReadAll, which hands over buffers to a callback: ChecksumFile gathers them and
 * hashes once, while ChecksumFileWithError feeds a Hash. EVP failures end the process through
 * Fatal, whereas file errors are returned to the caller.
 */
#include "pkg/crypto/md5/md5.h"

#include <cstdio>
#include <cstdlib>

#include <vector>

#include <openssl/evp.h>

#include "pkg/file/fsenv/fsenv.h"

namespace qorsa::md5 {
namespace {

// Fetched once: an implicit fetch on every EVP_DigestInit costs more than hashing a small buffer.
const EVP_MD* Algorithm() {
  // Initialization of a function-local static runs once even with concurrent callers. The fetched
  // object is kept for the life of the process, and EVP_md5 is the fallback when the fetch gives
  // null.
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return m ? m : EVP_md5();
  }();
  return md;
}

[[noreturn]] void Fatal(const char* what) {
  // Only an allocation failure or a missing MD5 provider gets here; there is no checksum to give.
  std::fprintf(stderr, "md5: %s failed\n", what);
  std::abort();
}

// Large reads keep the hash, not the system calls, the bottleneck.
constexpr size_t kReadBuffer = 256 * 1024;

// Feeds the whole file to sink, one buffer at a time.
template <class Sink>
Error ReadAll(fsenv::Env& env, const localpath::LPath& path, Sink&& sink) {
  auto f = env.Open(path);
  if (!f) return f.error();
  std::vector<char> buf(kReadBuffer);
  for (;;) {
    auto n = (*f)->Read(buf);
    if (!n) return n.error();
    if (*n == 0) return {};
    // The view points into buf, which the next read overwrites, so sink must use or copy the bytes
    // before it returns. A later read can still fail after sink has taken some chunks.
    sink(std::string_view(buf.data(), *n));
  }
}

}  // namespace

// Owns one EVP context; copying is deleted because two owners would free the same pointer.
struct Hash::Ctx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Ctx() {
    if (ctx == nullptr) Fatal("EVP_MD_CTX_new");
  }
  ~Ctx() { EVP_MD_CTX_free(ctx); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
};

Hash::Hash() : ctx_(std::make_unique<Ctx>()) { Reset(); }

Hash::Hash(const Hash& other) : ctx_(std::make_unique<Ctx>()) {
  if (EVP_MD_CTX_copy_ex(ctx_->ctx, other.ctx_->ctx) != 1) Fatal("EVP_MD_CTX_copy_ex");
}

Hash& Hash::operator=(const Hash& other) {
  if (this != &other) {
    // A moved-from Hash has no context, so it needs a new one before it can receive the copied
    // state.
    if (!ctx_) ctx_ = std::make_unique<Ctx>();
    if (EVP_MD_CTX_copy_ex(ctx_->ctx, other.ctx_->ctx) != 1) Fatal("EVP_MD_CTX_copy_ex");
  }
  return *this;
}

// Defined here because destroying the unique_ptr needs the complete Ctx type.
Hash::~Hash() = default;

void Hash::Update(std::string_view data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_->ctx, data.data(), data.size()) != 1) Fatal("EVP_DigestUpdate");
}

Digest Hash::Sum() const {
  // Finalizing ends a context's use for further updates, so the work is done on a copy and ctx_
  // can keep taking data.
  Ctx copy;
  if (EVP_MD_CTX_copy_ex(copy.ctx, ctx_->ctx) != 1) Fatal("EVP_MD_CTX_copy_ex");
  Digest d{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(copy.ctx, d.data(), &n) != 1 || n != d.size()) Fatal("EVP_DigestFinal_ex");
  return d;
}

std::string Hash::HexSum() const { return Hex(Sum()); }

void Hash::Reset() {
  if (EVP_DigestInit_ex(ctx_->ctx, Algorithm(), nullptr) != 1) Fatal("EVP_DigestInit_ex");
}

std::string Hex(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    // The high half of each byte comes first: 0xd4 becomes "d4".
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 0xF];
  }
  return out;
}

std::string Checksum(std::string_view data) {
  Digest d{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &n, Algorithm(), nullptr) != 1) Fatal("EVP_Digest");
  return Hex(d);
}

bool IsChecksum(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string ChecksumFile(fsenv::Env& env, const localpath::LPath& path) {
  std::string content;
  if (Error err = ReadAll(env, path, [&](std::string_view chunk) { content.append(chunk); })) return err.Message();
  return Checksum(content);
}

Result<std::string> ChecksumFileWithError(fsenv::Env& env, const localpath::LPath& path) {
  Hash h;
  if (Error err = ReadAll(env, path, [&](std::string_view chunk) { h.Update(chunk); })) return errors::Fail(err);
  return h.HexSum();
}

}  // namespace qorsa::md5

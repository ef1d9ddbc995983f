#include "pkg/strings/randomstring/randomstring.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/rand.h>

namespace qorsa::randomstring {
namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr unsigned kLetters = sizeof kAlphabet - 1;  // 52
// Bytes at or above 4 * 52 are drawn again: a byte taken modulo 52 directly would favour the
// first 48 letters, which matters for the login state and code verifier.
constexpr unsigned kAccept = 256 / kLetters * kLetters;  // 208

void Fill(unsigned char* buf, size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) {
    // Without a secure source no identifier or login secret can be made safely.
    std::fputs("randomstring: the secure random source failed\n", stderr);
    std::abort();
  }
}

}  // namespace

std::string OfLength(size_t n) {
  std::string out;
  out.reserve(n);
  unsigned char buf[256];
  while (out.size() < n) {
    size_t want = n - out.size();
    // About one byte in five is rejected; ask for a little more than needed.
    size_t take = std::min(sizeof buf, want + want / 4 + 8);
    Fill(buf, take);
    for (size_t i = 0; i < take && out.size() < n; ++i) {
      if (buf[i] < kAccept) out.push_back(kAlphabet[buf[i] % kLetters]);
    }
  }
  return out;
}

}  // namespace qorsa::randomstring

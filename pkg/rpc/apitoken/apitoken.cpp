/*
 * Makes, stores and checks the shared token of the local API. Ensure is the daemon's side: it sets
 * up a private data directory, returns the token already on disk if ReadFile accepts it, and
 * otherwise stores a fresh one from NewToken. Read is the client's side and writes nothing. Both
 * pass what they load through TrimLineEnd and WellFormed, so a token they hand out is 64
 * lower-case hex digits without the newline kept in the file.
 */
#include "pkg/rpc/apitoken/apitoken.h"


#include <cerrno>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace qorsa::apitoken {
namespace {

constexpr size_t kTokenBytes = 32;

std::string FilePath(const std::string& dataDir) {
  std::string p = dataDir;
  if (p.empty() || p.back() != '/') p += '/';
  p += kFileName;
  return p;
}

std::string TrimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The file's token; ErrNotExist when there is no file.
Result<std::string> ReadFile(fsenv::Env& env, const std::string& path) {
  // A client may name its data directory relative to where it runs.
  auto where = !path.empty() && path[0] == '/' ? Result<fsenv::LPath>(localpath::NewFromAbsolute(path))
                                                : localpath::NewFromPublicString(path);
  if (!where) return errors::Fail(where.error());
  auto f = env.Open(*where, /*noFollow=*/true);
  if (!f) return errors::Fail(f.error());
  std::string text;
  char buf[256];
  for (;;) {
    auto n = (*f)->Read(buf);
    if (!n) return errors::Fail(n.error());
    if (*n == 0) break;
    text.append(buf, *n);
    // A token with its line end is far below this cap, so reading stops early on a file that is
    // something else; text holds at most 4096 + 256 = 4352 bytes.
    if (text.size() > 4096) break;
  }
  (void)(*f)->Close();
  text = TrimLineEnd(std::move(text));
  if (!WellFormed(text)) return errors::Fail(errors::Errorf("{}: not a well-formed API token", path));
  return text;
}

Result<std::string> NewToken() {
  unsigned char raw[kTokenBytes];
  if (RAND_bytes(raw, sizeof raw) != 1) return errors::Fail(errors::New("no secure random bytes for the API token"));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kTokenBytes);
  for (unsigned char b : raw) {
    // High half first: the byte 0xa7 becomes "a7", so 32 bytes give 64 digits.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  OPENSSL_cleanse(raw, sizeof raw);
  return out;
}

}  // namespace

bool WellFormed(std::string_view text) {
  if (text.size() != 2 * kTokenBytes) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool Equal(std::string_view presented, std::string_view expected) {
  // The length of a token is no secret; only its digits are.
  if (presented.size() != expected.size()) return false;
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

Result<std::string> Ensure(fsenv::Env& env, const std::string& dataDir) {
  if (dataDir.empty()) return errors::Fail(errors::New("API token: no data directory"));
  const fsenv::LPath dir = localpath::NewFromAbsolute(dataDir);
  // EEXIST is the normal case from the second start on. Since it also comes up for a plain file of
  // that name, Stat has to confirm a directory.
  if (Error e = env.MakeDir(dir, 0700); e && errors::ErrnoOf(e) != EEXIST) return errors::Fail(e);
  auto st = env.Stat(dir);
  if (!st) return errors::Fail(st.error());
  if (!st->IsDir()) return errors::Fail(errors::PathError("stat", dataDir, ENOTDIR));
  // Any group or other bit counts: 0755 & 077 is 055, so the directory is cut to 0700.
  if ((st->mode & 077) != 0) {
    if (Error e = env.Chmod(dir, 0700)) return errors::Fail(e);
  }
  const std::string path = FilePath(dataDir);
  if (auto existing = ReadFile(env, path)) {
    // A file left group- or world-readable by hand is tightened, not trusted as it is.
    if (Error e = env.Chmod(localpath::NewFromAbsolute(path), 0600)) return errors::Fail(e);
    return existing;
  }
  auto token = NewToken();
  if (!token) return token;
  if (Error err = fsenv::ReplaceFile(env, localpath::NewFromAbsolute(path), *token + "\n", 0600, ".tmp")) {
    return errors::Fail(errors::Wrap(err, "API token"));
  }
  return token;
}

Result<std::string> Read(fsenv::Env& fs, const std::string& dataDir) {
  // A variable that is set but malformed is an error; the file is not tried instead.
  if (const char* env = std::getenv(kEnvVar); env != nullptr && *env != '\0') {
    std::string t = TrimLineEnd(env);
    if (!WellFormed(t)) return errors::Fail(errors::Errorf("{} does not hold a well-formed API token", kEnvVar));
    return t;
  }
  return ReadFile(fs, FilePath(dataDir));
}

}  // namespace qorsa::apitoken

#include "pkg/rpc/apitoken/apitoken.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errors::Fail(errors::PathError("open", path, errno));
  std::string text;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return errors::Fail(errors::PathError("read", path, e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 4096) break;
  }
  ::close(fd);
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
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  OPENSSL_cleanse(raw, sizeof raw);
  return out;
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error WriteNew(const std::string& path, const std::string& token) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errors::PathError("open", tmp, errno);
  Error err = WriteAll(fd, token + "\n", tmp);
  if (!err && ::fsync(fd) != 0) err = errors::PathError("fsync", tmp, errno);
  if (::close(fd) != 0 && !err) err = errors::PathError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errors::LinkError("rename", tmp, path, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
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

Result<std::string> Ensure(const std::string& dataDir) {
  if (dataDir.empty()) return errors::Fail(errors::New("API token: no data directory"));
  if (::mkdir(dataDir.c_str(), 0700) != 0 && errno != EEXIST) {
    return errors::Fail(errors::PathError("mkdir", dataDir, errno));
  }
  struct stat st {};
  if (::stat(dataDir.c_str(), &st) != 0) return errors::Fail(errors::PathError("stat", dataDir, errno));
  if (!S_ISDIR(st.st_mode)) return errors::Fail(errors::PathError("stat", dataDir, ENOTDIR));
  if ((st.st_mode & 077) != 0 && ::chmod(dataDir.c_str(), 0700) != 0) {
    return errors::Fail(errors::PathError("chmod", dataDir, errno));
  }
  const std::string path = FilePath(dataDir);
  if (auto existing = ReadFile(path)) {
    // A file left group- or world-readable by hand is tightened, not trusted as it is.
    if (::chmod(path.c_str(), 0600) != 0) return errors::Fail(errors::PathError("chmod", path, errno));
    return existing;
  }
  auto token = NewToken();
  if (!token) return token;
  if (Error err = WriteNew(path, *token)) return errors::Fail(errors::Wrap(err, "API token"));
  return token;
}

Result<std::string> Read(const std::string& dataDir) {
  if (const char* env = std::getenv(kEnvVar); env != nullptr && *env != '\0') {
    std::string t = TrimLineEnd(env);
    if (!WellFormed(t)) return errors::Fail(errors::Errorf("{} does not hold a well-formed API token", kEnvVar));
    return t;
  }
  return ReadFile(FilePath(dataDir));
}

}  // namespace qorsa::apitoken

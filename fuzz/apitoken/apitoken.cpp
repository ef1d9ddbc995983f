// The API token file is read by every client and may have been edited by hand.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/check.h"
#include "pkg/rpc/apitoken/apitoken.h"

namespace at = qorsa::apitoken;

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    ::unsetenv(at::kEnvVar);
    // Ensure syncs every token it writes: in memory that costs nothing.
    std::string tmpl = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/fuzz-apitoken-XXXXXX" : "/tmp/fuzz-apitoken-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    return tmpl;
  }();
  static const bool cleaned_at_exit = [] {
    std::atexit([] {
      const std::string file = dir + "/" + std::string(at::kFileName);
      ::unlink(file.c_str());
      ::unlink((file + ".tmp").c_str());
      ::rmdir(dir.c_str());
    });
    return true;
  }();
  (void)cleaned_at_exit;
  return dir;
}

void WriteFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::abort();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

// A token followed only by line ends and blanks, as an editor may leave it.
bool TokenWithLineEnd(std::string_view text) {
  if (text.size() < 64 || !at::WellFormed(text.substr(0, 64))) return false;
  return text.find_first_not_of("\r\n ", 64) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qorsa::fuzz::Text(data, size);
  const std::string& dir = Dir();
  const std::string file = dir + "/" + std::string(at::kFileName);
  WriteFile(file, text);

  auto read = at::Read(qorsa::fsenv::Default(), dir);
  if (read) {
    FUZZ_CHECK(at::WellFormed(*read), "{:?} read as the malformed token {:?}", text, *read);
    FUZZ_CHECK(text.substr(0, read->size()) == *read && TokenWithLineEnd(text),
               "{:?} read as {:?}, which is not the file's token", text, *read);
  } else if (size <= 4096) {
    FUZZ_CHECK(!TokenWithLineEnd(text), "{:?} holds a token but is refused: {}", text, read.error().Message());
  }

  // The daemon keeps a good token and replaces any other; clients then read what it keeps.
  auto kept = at::Ensure(qorsa::fsenv::Default(), dir);
  FUZZ_CHECK(kept.has_value(), "{:?}: {}", text, kept.error().Message());
  FUZZ_CHECK(at::WellFormed(*kept), "kept the malformed token {:?}", *kept);
  if (read) FUZZ_CHECK(*kept == *read, "{:?}: the good token {:?} was replaced by {:?}", text, *read, *kept);
  auto after = at::Read(qorsa::fsenv::Default(), dir);
  FUZZ_CHECK(after.has_value() && *after == *kept, "{:?}: kept {:?}, clients read another", text, *kept);
  return 0;
}

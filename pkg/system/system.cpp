#include "pkg/system/system.h"

#include <sys/utsname.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace qorsa::system {

Result<localpath::LPath> GetHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return errors::Fail(errors::New("$HOME is not defined"));
  if (home[0] != '/') return errors::Fail(errors::New("path in $HOME is relative"));
  return localpath::NewFromAbsolute(home).Join(".qorsad");
}

std::string OSName() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  std::string s = u.sysname;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Arch() {
  utsname u{};
  if (uname(&u) != 0) return "unknown";
  std::string m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64") return "arm64";
  if (m == "i686" || m == "i386") return "386";
  return m;
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  malloc_trim(0);
#endif
}

}  // namespace qorsa::system

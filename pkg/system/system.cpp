#include "pkg/system/system.h"

#include <sys/utsname.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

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

namespace {

// GLIBC_TUNABLES is "name=value:name=value...".
bool TunableSet(const char* tunables, std::string_view name) {
  if (tunables == nullptr) return false;
  std::string_view rest(tunables);
  while (!rest.empty()) {
    const size_t end = rest.find(':');
    const std::string_view item = rest.substr(0, end);
    if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=') return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

std::vector<AllocatorSetting> AllocatorSettings(const std::function<const char*(const char*)>& lookup) {
  std::vector<AllocatorSetting> out;
#if defined(__GLIBC__)
  const AllocatorSetting all[] = {
      // glibc gives each busy thread an arena of its own, and qorsad runs hundreds of short
      // upload tasks: what those arenas kept after use was most of the resident memory of a
      // large backup.
      {M_ARENA_MAX, 4, "MALLOC_ARENA_MAX", "glibc.malloc.arena_max"},
      // Fixed thresholds instead of glibc's sliding ones: after a large block is freed those
      // rise up to 32 MB for mmap and 64 MB for trimming, and the free top of a thread's arena
      // below that stays resident for good (trimming the heap leaves those tops alone). The
      // trees of a sync round, built and dropped on the executor's threads, left tens of
      // megabytes behind that way, more or less from one start to the next.
      {M_TRIM_THRESHOLD, 128 * 1024, "MALLOC_TRIM_THRESHOLD_", "glibc.malloc.trim_threshold"},
      {M_MMAP_THRESHOLD, 128 * 1024, "MALLOC_MMAP_THRESHOLD_", "glibc.malloc.mmap_threshold"},
  };
  const char* tunables = lookup("GLIBC_TUNABLES");
  for (const AllocatorSetting& s : all) {
    if (lookup(s.variable) == nullptr && !TunableSet(tunables, s.tunable)) out.push_back(s);
  }
#else
  (void)lookup;
#endif
  return out;
}

void TuneAllocator() {
#if defined(__GLIBC__)
  for (const AllocatorSetting& s : AllocatorSettings([](const char* name) { return std::getenv(name); })) {
    mallopt(s.param, s.value);
  }
#endif
}

}  // namespace qorsa::system

#include "exe/qorsad/daemon/appdata.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "pkg/crypto/md5/md5.h"
#include "pkg/log/log.h"
#include "pkg/measure/measure.h"

namespace qorsa::daemon {
namespace {

bool IsStoreFile(std::string_view name) { return name.size() >= 5 && name.substr(name.size() - 5) == "store"; }

// Depth first, each directory's entries in name order; the first error ends the walk.
Error Walk(const localpath::LPath& root, const localpath::LPath& dir, const localpath::LPath& skip1,
           const localpath::LPath& skip2) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir.String(), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return errors::PathError("open", dir.String(), ec.value());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    localpath::LPath p = dir.Join(name);
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return errors::PathError("lstat", p.String(), errno);
    const bool skipped = p.IsChildOf(skip1) || p.IsChildOf(skip2);
    if (S_ISDIR(st.st_mode)) {
      if (!skipped) log::Printf("qorsad.appdata\t{}", p.String());
      if (Error err = Walk(root, p, skip1, skip2)) return err;
      continue;
    }
    if (skipped) continue;
    if (IsStoreFile(name)) {
      auto sum = md5::ChecksumFileWithError(p);
      log::Printf("qorsad.appdata\t{} - ({}|{}|{})", p.String(), sum ? *sum : sum.error().Message(),
                  static_cast<int64_t>(st.st_mtime), static_cast<int64_t>(st.st_size));
    } else {
      log::Printf("qorsad.appdata\t{} ({}|{})", p.String(), static_cast<int64_t>(st.st_mtime),
                  static_cast<int64_t>(st.st_size));
    }
  }
  return {};
}

}  // namespace

void dumpAppdataInfo(const localpath::LPath& dir) {
  const char* skip = getenv("QORSAD_SKIP_APPDATA_DUMP");
  if (skip && *skip) return;
  log::Printf("qorsad.appdata\t{}", dir.String());
  if (Error err = Walk(dir, dir, dir.Join("iconcache"), dir.Join("edgeCache"))) {
    log::Printf("qorsad.appdata unable to readdir [{}] => {}", dir.String(), err.Message());
  }
}

void reportFreeSpaceError(hook::Manager& hooks, int64_t free) {
  hooks.Post(fmt::format("WARNING: Not enough free space for qorsad appdata: {} free. {} required.\n",
                         measure::SizeCalc(free), measure::SizeCalc(kAppdataFreeSpaceThreshold)));
}

void watchAppData(const std::function<int64_t()>& freeSpace, hook::Manager& hooks, concurrent::Clock& clock,
                  const concurrent::Chan<concurrent::Unit>& quit) {
  const std::string required = measure::SizeCalc(kAppdataFreeSpaceThreshold);
  bool wasLow = false;
  while (true) {
    int64_t free = freeSpace();
    bool low = free < kAppdataFreeSpaceThreshold;
    if (low) {
      log::Printf("WARNING: Not enough free space for appdata {} required {}", measure::SizeCalc(free), required);
      if (!wasLow) reportFreeSpaceError(hooks, free);
    } else if (wasLow) {
      log::Printf("Free space for appdata problem resolved. got {} required {}", measure::SizeCalc(free), required);
    }
    wasLow = low;
    concurrent::Timer timer = clock.NewTimer(std::chrono::seconds(60));
    bool stop = false;
    concurrent::Select().Recv(timer.C()).Recv(quit, [&] { stop = true; }).Wait();
    if (stop) {
      timer.Stop();
      return;
    }
  }
}

}  // namespace qorsa::daemon

/*
 * Logs what the daemon's data directory holds and keeps watch on the free space left for it. The
 * dump is a single recursive walk that writes to the log alone, and a failure in it is logged and
 * not returned. The watch is a loop that blocks its thread until the quit channel is ready, so it
 * needs a thread of its own. It logs each low reading but posts to the hooks only when space turns
 * low.
 */
#include "exe/qorsad/daemon/appdata.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "pkg/file/fsutil/fsutil.h"
#include "pkg/log/log.h"
#include "pkg/measure/measure.h"

namespace qorsa::daemon {
namespace {

// "store" and "datastore" match, "Store" does not. The length test comes first because size() - 5
// would wrap around for a shorter name and make substr throw.
bool IsStoreFile(std::string_view name) { return name.size() >= 5 && name.substr(name.size() - 5) == "store"; }

// Depth first, each directory's entries in name order; the first error ends the walk.
Error Walk(fsenv::Env& env, const localpath::LPath& dir, const localpath::LPath& skip1, const localpath::LPath& skip2) {
  auto entries = fsenv::ListInfo(env, dir);
  if (!entries) return entries.error();
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const fsenv::EntryInfo& e : *entries) {
    localpath::LPath p = dir.Join(e.name);
    // Skipping silences the log lines only: directories below are still walked, so a listing error
    // there ends the walk too.
    const bool skipped = p.IsChildOf(skip1) || p.IsChildOf(skip2);
    if (e.info.IsDir()) {
      if (!skipped) log::Printf("qorsad.appdata\t{}", p.String());
      if (Error err = Walk(env, p, skip1, skip2)) return err;
      continue;
    }
    if (skipped) continue;
    const auto mtime = static_cast<int64_t>(e.info.mtime.tv_sec);
    if (IsStoreFile(e.name)) {
      // Only these files are read in full. A failed checksum puts its message in the sum's place
      // and the walk goes on.
      auto sum = fsutil::ChecksumFile(env, p);
      log::Printf("qorsad.appdata\t{} - ({}|{}|{})", p.String(), sum ? *sum : sum.error().Message(), mtime,
                  e.info.size);
    } else {
      log::Printf("qorsad.appdata\t{} ({}|{})", p.String(), mtime, e.info.size);
    }
  }
  return {};
}

}  // namespace

void dumpAppdataInfo(fsenv::Env& env, const localpath::LPath& dir) {
  // Any non-empty value turns the dump off, even "0".
  const char* skip = getenv("QORSAD_SKIP_APPDATA_DUMP");
  if (skip && *skip) return;
  log::Printf("qorsad.appdata\t{}", dir.String());
  if (Error err = Walk(env, dir, dir.Join("iconcache"), dir.Join("edgeCache"))) {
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
    // Exactly the threshold counts as enough.
    bool low = free < kAppdataFreeSpaceThreshold;
    if (low) {
      log::Printf("WARNING: Not enough free space for appdata {} required {}", measure::SizeCalc(free), required);
      // Readings of low, low, enough, low log three warnings but post twice.
      if (!wasLow) reportFreeSpaceError(hooks, free);
    } else if (wasLow) {
      log::Printf("Free space for appdata problem resolved. got {} required {}", measure::SizeCalc(free), required);
    }
    wasLow = low;
    concurrent::Timer timer = clock.NewTimer(std::chrono::seconds(60));
    bool stop = false;
    // Waits for the minute or for quit, whichever comes first, so a stop need not sit out the
    // interval.
    concurrent::Select().Recv(timer.C()).Recv(quit, [&] { stop = true; }).Wait();
    if (stop) {
      timer.Stop();
      return;
    }
  }
}

}  // namespace qorsa::daemon

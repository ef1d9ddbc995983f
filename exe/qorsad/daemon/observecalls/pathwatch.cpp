/*
 * Turns push events into the watched folders they touch. An event's parent folder is compared with
 * the watch table, and a match goes into a pending set that drops duplicates until Take empties
 * it. One mutex guards both table and set, and replacing the watches leaves paths already noted in
 * place.
 */
#include "exe/qorsad/daemon/observecalls/pathwatch.h"

#include <algorithm>

namespace qorsa::observecalls {

std::vector<std::string> DeviceNames::Get() {
  std::lock_guard lock(mu_);
  // A failed or empty fetch leaves the list empty, so the next call asks again. The lock is held
  // meanwhile, so concurrent callers wait instead of fetching too.
  if (names_.empty()) {
    if (auto got = source_.DeviceNames()) names_ = std::move(*got);
  }
  return names_;
}

void PathWatch::SetWatches(const api::ObserveRemotePathEventsRequest& r) {
  std::map<remotepath::RPath, api::ObserveRemotePathEventsRequest::Request> table;
  for (const auto& w : r.watches()) {
    auto p = remotepath::NewFromRemoteString(w.path());
    if (!p) continue;
    // When a path occurs twice, the later entry wins.
    table[*p] = w;
  }
  std::lock_guard lock(mu_);
  watches_ = std::move(table);
}

bool PathWatch::unknownDevice(const remotepath::RPath& watched, const remotepath::RPath& folder) {
  if (watched.Module() != remotepath::Backup) return false;
  // Compares only the part below the device: /backup/dev1/Docs and /backup/Laptop/Docs both give
  // Docs.
  if ("/" + watched.ExtractDeviceSubPath() != "/" + folder.ExtractDeviceSubPath()) return false;
  std::vector<std::string> known = names_ ? names_->Get() : std::vector<std::string>{};
  auto device = folder.ExtractDeviceID();
  if (!device) return true;
  return std::find(known.begin(), known.end(), *device) == known.end();
}

void PathWatch::Offer(const remotepath::RPath& eventPath) {
  if (eventPath.IsModuleRoot()) return;
  auto folder = eventPath.Dir();
  if (!folder) return;
  const std::string folderText = folder->String();
  std::lock_guard lock(mu_);
  std::optional<remotepath::RPath> report;
  for (const auto& [watched, w] : watches_) {
    if (watched.Module() != folder->Module()) continue;
    std::string prefix = watched.Path();
    // The closing slash keeps the match on whole components: a watch on /pc covers /pc/x but not
    // /pcs/x.
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    if (w.notifyonchildchanges() && folder->Path().starts_with(prefix)) {
      report = watched;
      break;
    }
    if (folderText == watched.String() || (folder->IsModuleRoot() && watched.IsModuleRoot())) {
      report = *folder;
      break;
    }
    // No break here, so a later direct match can still replace this weaker one.
    if (unknownDevice(watched, *folder)) report = *folder;
  }
  if (report) pending_.insert(*report);
}

std::vector<std::string> PathWatch::Take() {
  std::set<remotepath::RPath> taken;
  {
    std::lock_guard lock(mu_);
    // Swapping keeps the lock short; the texts are built after it is released.
    taken.swap(pending_);
  }
  std::vector<std::string> out;
  for (const auto& p : taken) {
    std::string text = p.String();
    if (!text.empty() && text.back() == '/') text.pop_back();
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace qorsa::observecalls

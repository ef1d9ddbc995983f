/*
 * Lists cloud folders, repeating a listing that fails for a passing reason, and adds up whole
 * trees from such listings. CountTree goes through the retrying call, so each folder gets its own
 * three attempts.
 */
#include "exe/qorsad/daemon/bridge.h"

#include <vector>

#include "pkg/log/log.h"

namespace qorsa::daemon {

Result<pathitem::PathItem> DaemonApiBridge::SimpleFolderListing(const remotepath::RPath& path) {
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      log::Printf("retrying listing of {} after {}", path.String(), last.Message());
    }
    auto item = api_->SimpleFolderListing(path);
    if (item) return item;
    last = item.error();
    if (qftp::ErrorIsNotFound(last)) return errors::Fail(last);
    // No pause follows the last attempt: three failures cost two pauses.
    if (attempt < 2) clock_.Sleep(retryPause_);
  }
  return errors::Fail(last);
}

Result<Count> DaemonApiBridge::CountTree(const remotepath::RPath& root) {
  Count c;
  std::vector<remotepath::RPath> stack{root};
  while (!stack.empty()) {
    remotepath::RPath path = std::move(stack.back());
    stack.pop_back();
    auto item = SimpleFolderListing(path);
    if (!item) {
      if (!qftp::ErrorIsNotFound(item.error())) return errors::Fail(item.error());
      log::Printf("warning: CountTree could not find pathItem for {}", path.String());
      continue;
    }
    for (const auto& child : item->children()) {
      if (child.type() == pathitem::FOLDER) {
        // Counted when the parent lists it, so a folder gone by its own turn stays in Folders and
        // adds nothing below it.
        ++c.Folders;
        stack.push_back(path.Join(child.name()));
      } else {
        ++c.Files;
        c.Bytes += child.size();
      }
    }
  }
  return c;
}

}  // namespace qorsa::daemon

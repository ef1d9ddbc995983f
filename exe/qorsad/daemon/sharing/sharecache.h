// The set of remote paths shared by link: loaded from the service on first use, changed by this
// daemon's own share calls and kept current by the service's share events.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/events/qnote/event.h"
#include "pkg/path/remotepath/remotepath.h"

namespace qorsa::sharing {

struct ShareCacheDeps {
  // Every path of the shared module's root listing, all pages.
  std::function<Result<std::vector<remotepath::RPath>>()> Load;
  // Enables a public share and answers its link; refuses a kind that does not match folder.
  std::function<Result<std::string>(const remotepath::RPath&, bool folder, const std::string& password)> Enable;
  std::function<Error(const remotepath::RPath&)> Disable;
};

class ShareCache {
 public:
  explicit ShareCache(ShareCacheDeps d);

  // Whether the path is shared. A load that fails is returned, so that "unknown" never reads
  // as "not shared"; the next call loads again.
  Result<bool> IsShared(const remotepath::RPath& p);
  Result<std::string> SharePath(const remotepath::RPath& p, bool folder, const std::string& password);
  Error UnsharePath(const remotepath::RPath& p);

  // One share event (types 33 to 42); translate turns a device name of a backup path into its
  // identifier. Events whose path does not convert are ignored.
  void OnEvent(const qnote::Event& e, const remotepath::Translate& translate);

 private:
  Error load();  // under mu_

  ShareCacheDeps d_;
  // Held across every service call, so an IsShared waits for a share under way.
  std::mutex mu_;
  std::set<remotepath::RPath> shared_;
  bool initialised_ = false;
};

}  // namespace qorsa::sharing

// The set of remote paths shared by link: loaded from the service on first use, changed by this
// daemon's own share calls and kept current by the service's share events.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/events/qnote/event.h"
#include "pkg/network/qftp/remote.h"
#include "pkg/path/remotepath/remotepath.h"

namespace qorsa::qftp {
class FilesClient;
class SharingClient;
}

namespace qorsa::sharing {

// What the share cache and the share calls ask of the cloud.
class ShareService {
 public:
  virtual ~ShareService() = default;
  // Every path of the shared module's root listing, all pages.
  virtual Result<std::vector<remotepath::RPath>> SharedPaths() = 0;
  // Enables a public share and answers its link; refuses a kind that does not match folder.
  virtual Result<std::string> Enable(const remotepath::RPath& p, bool folder, const std::string& password) = 0;
  virtual Error Disable(const remotepath::RPath& p) = 0;
  virtual Result<qftp::ShareInfo> Info(const remotepath::RPath& p) = 0;
};

// The shares over the cloud client's file and sharing areas.
std::shared_ptr<ShareService> NewShareService(std::shared_ptr<qftp::FilesClient> files,
                                              std::shared_ptr<qftp::SharingClient> sharing);

class ShareCache {
 public:
  explicit ShareCache(std::shared_ptr<ShareService> service);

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

  std::shared_ptr<ShareService> service_;
  // Held across every service call, so an IsShared waits for a share under way.
  std::mutex mu_;
  std::set<remotepath::RPath> shared_;
  bool initialised_ = false;
};

}  // namespace qorsa::sharing

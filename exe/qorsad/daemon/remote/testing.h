// Parts of a lister for tests.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "exe/qorsad/daemon/remote/listing.h"

namespace qorsa::remote::testing {

// No backup knows any folder: every folder missing at the service is an error.
class NoBackupFolders final : public BackupFolders {
 public:
  bool KnowsRemoteFolder(const remotepath::RPath&) override { return false; }
};

// The account's devices as the test sets them; each refresh of a translator is counted.
class FixedDevices final : public DeviceSource {
 public:
  explicit FixedDevices(std::vector<qftp::Device> devices = {}) : devices_(std::move(devices)) {}
  Result<std::vector<qftp::Device>> Devices() override {
    ++refreshes;
    std::lock_guard lock(mu_);
    return devices_;
  }
  void Set(std::vector<qftp::Device> devices) {
    std::lock_guard lock(mu_);
    devices_ = std::move(devices);
  }

  std::atomic<int> refreshes{0};

 private:
  std::mutex mu_;
  std::vector<qftp::Device> devices_;
};

// The logged-in state as a test switches it.
class LoginSwitch {
 public:
  void Set(bool on) { published_.Set(on); }
  const std::shared_ptr<loop::Feed<bool>> feed = std::make_shared<loop::Feed<bool>>(true);

 private:
  // Never serves: the test's own task owns it.
  loop::Loop owner_;
  loop::Published<bool> published_{owner_, feed};
};

// A lister of a logged-in daemon with no stored authentication error and no backups, over files
// (and cache, when given), that makes its own translator.
inline std::unique_ptr<Lister> NewLister(std::shared_ptr<RemoteFiles> files, concurrent::Clock& clock,
                                         std::shared_ptr<loop::Feed<bool>> loggedIn =
                                             std::make_shared<loop::Feed<bool>>(true),
                                         std::shared_ptr<Store> cache = nullptr) {
  auto translator = NewPathTranslator(files, cache);
  return std::make_unique<Lister>(std::move(files), std::move(cache), clock, std::move(loggedIn),
                                  std::make_shared<loop::Feed<Error>>(), std::make_shared<NoBackupFolders>(),
                                  std::move(translator));
}

}  // namespace qorsa::remote::testing

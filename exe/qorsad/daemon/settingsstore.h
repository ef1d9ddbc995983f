// The current settings record: the one place where a changed record becomes current. The
// request loop owns it; every task reads it as an unchanging snapshot.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "exe/qorsad/daemon/backup/app/port.h"
#include "exe/qorsad/daemon/config/userconfig.h"
#include "exe/qorsad/daemon/gate.h"
#include "exe/qorsad/daemon/proxyowner.h"
#include "exe/qorsad/daemon/screenshots.h"
#include "exe/qorsad/daemon/syncapp/port.h"
#include "exe/qorsad/daemon/account/port.h"
#include "pkg/concurrent/loop/loop.h"
#include "pkg/concurrent/throttler/port.h"
#include "pkg/errors/errors.h"
#include "pkg/network/qftp/port.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/report/crash/crash.h"
#include "pkg/runtime/runtime.h"

namespace qorsa::daemon {

// Bytes per second in decimal units with up to four significant digits: 52.43MB/s, 0B/s.
std::string RateText(int64_t rate);

// What a commit applies its changes to; every pointer is set.
struct SettingsDeps {
  runtime::Runtime rt;               // the disk through rt.env
  const loop::Loop* Loop = nullptr;  // the owner
  localpath::LPath Dir;              // where the record is saved
  config::KeySource PasswordKey;
  bool IsDesktopApp = false;
  backupapp::Backup* Backup = nullptr;
  syncapp::Sync* Sync = nullptr;
  account::AccountManager* AccountManager = nullptr;
  qftp::Uploader* Uploader = nullptr;
  qftp::Downloader* Downloader = nullptr;
  throttler::SimpleThrottler* DownloadThrottler = nullptr;
  throttler::SimpleThrottler* UploadThrottler = nullptr;
  throttler::SimpleThrottler* ChecksumThrottler = nullptr;
  // The process-wide proxy choice that the proxy settings reach.
  std::shared_ptr<ProxyOwner> Proxy;
  // Whose capture the setting switches.
  std::shared_ptr<Screenshots> Shots;
  // A switch of the hidden-files rule is a use of the API there (the account may be refreshed).
  std::shared_ptr<Gate> ApiGate;
  crash::CrashReporter* Sentry = nullptr;
  std::chrono::milliseconds CrashFlush{2000};
  // Where the current record is published; its value at start is the record the store starts with.
  std::shared_ptr<config::SettingsFeed> Feed;
};

class SettingsStore {
 public:
  explicit SettingsStore(SettingsDeps deps);

  // Any task.
  std::shared_ptr<const config::UserConfig> Get() const { return current_.Get(); }

  // The loop's task only.
  // Validates, saves and applies next; a failure anywhere leaves an error, never a half commit
  // reported as done.
  Error Commit(config::UserConfig next);
  // Changes single fields in place without validation, and saves them unless told not to.
  void Change(const std::function<void(config::UserConfig*)>& change, bool save = true);
  // Commits a changed copy when mutate answers true.
  Error Update(const std::function<bool(config::UserConfig*)>& mutate);
  void ResetToDefault();
  Error Save() const;

 private:
  void applyChanges(const config::UserConfig& old, const config::UserConfig& next);
  void commitProxySettings(const config::UserConfig& old, const config::UserConfig& next);

  SettingsDeps d_;
  loop::Published<config::UserConfig> current_;
};

}  // namespace qorsa::daemon

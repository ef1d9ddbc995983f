// The screenshot flow: capture follows the setting; each new screenshot is uploaded (priority
// upload first, the queued upload as fallback), then, when the setting asks for it, shared and
// its link put on the clipboard.
#pragma once

#include <memory>
#include <string>

#include "exe/qorsad/daemon/config/userconfig.h"
#include "exe/qorsad/daemon/screencapture/screencapture.h"
#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"

namespace qorsa::daemon {

// What the platform gives the flow: the hook its screenshot source reports to, and its clipboard.
class ScreenPlatform {
 public:
  virtual ~ScreenPlatform() = default;
  virtual screencapture::ScreenShowCapture& Capture() = 0;
  virtual Error CopyToClipboard(const std::string& text) = 0;
};

// A platform without either: a capture hook that no source reports to, and no clipboard.
class NoScreenPlatform final : public ScreenPlatform {
 public:
  screencapture::ScreenShowCapture& Capture() override { return capture_; }
  Error CopyToClipboard(const std::string&) override { return errors::ErrNotImplemented(); }

 private:
  screencapture::ScreenShowCapture capture_;
};

// Where a screenshot goes in the cloud.
class ScreenshotCloud {
 public:
  virtual ~ScreenshotCloud() = default;
  // At once, outside the transfer queue.
  virtual Error UploadScreenshot(const localpath::LPath& local, const remotepath::RPath& remote) = 0;
  // The fallback: through the transfer queue, waited for until it ends.
  virtual Error UploadQueued(const localpath::LPath& local, const remotepath::RPath& remote) = 0;
  // The public link of the uploaded file.
  virtual Result<std::string> SharePath(const remotepath::RPath& remote, bool folder, const std::string& password) = 0;
};

class TransferCalls;

// The fallback upload: a transfer of the transfer manager with no upload-host override that no
// progress report stops, waited for until it ends.
Error UploadScreenshotQueued(TransferCalls& calls, const localpath::LPath& local, const remotepath::RPath& remote);

class Screenshots {
 public:
  // settings: whether captured screenshots are shared.
  Screenshots(std::shared_ptr<ScreenPlatform> platform, std::shared_ptr<ScreenshotCloud> cloud,
              std::shared_ptr<config::SettingsFeed> settings)
      : platform_(std::move(platform)), cloud_(std::move(cloud)), settings_(std::move(settings)) {}

  // Starts or stops the capture.
  void Follow(bool capture);
  // A new screenshot at path; failures are only logged.
  void Detected(const localpath::LPath& path);

 private:
  std::shared_ptr<ScreenPlatform> platform_;
  std::shared_ptr<ScreenshotCloud> cloud_;
  std::shared_ptr<config::SettingsFeed> settings_;
};

}  // namespace qorsa::daemon

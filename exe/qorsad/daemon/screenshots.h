// The screenshot flow: capture follows the setting; each new screenshot is uploaded (priority
// upload first, the queued upload as fallback), then, when the setting asks for it, shared and
// its link put on the clipboard.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "exe/qorsad/daemon/screencapture/screencapture.h"
#include "pkg/errors/errors.h"
#include "pkg/path/localpath/localpath.h"
#include "pkg/path/remotepath/remotepath.h"

namespace qorsa::daemon {

// Every member is set.
struct ScreenshotDeps {
  std::shared_ptr<screencapture::ScreenShowCapture> Capture;
  std::function<Error(const localpath::LPath&, const remotepath::RPath&)> UploadScreenshot;
  std::function<Error(const localpath::LPath&, const remotepath::RPath&)> UploadFileToArchive;
  std::function<Result<std::string>(const remotepath::RPath&, bool folder, const std::string& password)> SharePath;
  std::function<Error(const std::string& text)> CopyToClipboard;
  // The setting that shares captured screenshots.
  std::function<bool()> Share;
};

class TransferCalls;

// The fallback upload: a transfer of the transfer manager with no upload-host override that no
// progress report stops, waited for until it ends.
Error UploadScreenshotQueued(TransferCalls& calls, const localpath::LPath& local, const remotepath::RPath& remote);

class Screenshots {
 public:
  explicit Screenshots(ScreenshotDeps deps) : d_(std::move(deps)) {}

  // Starts or stops the capture.
  void Follow(bool capture);
  // A new screenshot at path; failures are only logged.
  void Detected(const localpath::LPath& path);

 private:
  ScreenshotDeps d_;
};

}  // namespace qorsa::daemon

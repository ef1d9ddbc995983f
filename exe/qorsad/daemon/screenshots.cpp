/*
 * Carries a screenshot from the capture hook to the cloud and, if shared, to the clipboard. Follow
 * registers Detected with the platform's hook; Detected then runs its steps in order on the
 * reporting caller's thread, and each failure that ends the flow is logged.
 */
#include "exe/qorsad/daemon/screenshots.h"

#include "exe/qorsad/daemon/transfercalls.h"
#include "pkg/log/log.h"

namespace qorsa::daemon {

Error UploadScreenshotQueued(TransferCalls& calls, const localpath::LPath& local, const remotepath::RPath& remote) {
  return calls.UploadFile(local, remote, "", [](const std::string&, int64_t, int64_t, int64_t) { return true; });
}

void Screenshots::Follow(bool capture) {
  if (!capture) {
    platform_->Capture().StopCapture();
    return;
  }
  // The callback holds this, so the object must outlive the registration, which Follow(false)
  // drops.
  platform_->Capture().Capture([this](const localpath::LPath& p) { Detected(p); });
}

void Screenshots::Detected(const localpath::LPath& path) {
  log::Printf("screenshot detected @ {}", path.String());
  // Only the file name is kept: /tmp/shot.png becomes Screenshots/shot.png in the archive module.
  remotepath::RPath remote = remotepath::NewFromModulePath(remotepath::Archive, "Screenshots", path.Base());
  if (Error err = cloud_->UploadScreenshot(path, remote)) {
    log::Printf("unable to priority upload screenshot {}", err.Message());
    if (Error again = cloud_->UploadQueued(path, remote)) {
      log::Printf("unable to upload screenshot {}", again.Message());
      return;
    }
  }
  // Read anew for each screenshot, so a changed setting counts from the next one.
  if (!settings_->Get()->user().sharecapturedscreenshots()) return;
  auto link = cloud_->SharePath(remote, false, "");
  if (!link) {
    log::Printf("unable to share file {}: {}", path.String(), link.error().Message());
    return;
  }
  if (Error err = platform_->CopyToClipboard(*link)) {
    log::Printf("Shared file [{}] to {}. Unable to copy to clipboard: {}", path.String(), *link, err.Message());
    return;
  }
  log::Printf("File {} shared. Url copied to clipboard", path.String());
}

}  // namespace qorsa::daemon

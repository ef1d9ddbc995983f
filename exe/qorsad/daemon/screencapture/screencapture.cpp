/*
 * Keeps the screenshot callback between start and stop; while started, a further Capture is
 * ignored and its callback dropped.
 */
#include "exe/qorsad/daemon/screencapture/screencapture.h"

namespace qorsa::screencapture {

void ScreenShowCapture::Capture(Callback callback) {
  std::lock_guard lock(mu_);
  if (started_.exchange(true)) return;
  callbacks_.push_back(std::move(callback));
}

void ScreenShowCapture::StopCapture() {
  {
    std::lock_guard lock(mu_);
    callbacks_.clear();
  }
  started_ = false;
}

void ScreenShowCapture::Report(const localpath::LPath& path) {
  std::vector<Callback> callbacks;
  {
    // Copied under the lock and called outside it, so a callback may itself call StopCapture
    // without deadlock.
    std::lock_guard lock(mu_);
    callbacks = callbacks_;
  }
  for (const auto& cb : callbacks) cb(path);
}

}  // namespace qorsa::screencapture

#include "exe/qorsad/daemon/sharing/sharecache.h"

#include "pkg/log/log.h"

namespace qorsa::sharing {

ShareCache::ShareCache(ShareCacheDeps d) : d_(std::move(d)) {}

Error ShareCache::load() {
  shared_.clear();
  auto paths = d_.Load();
  if (!paths) return paths.error();
  shared_.insert(paths->begin(), paths->end());
  return {};
}

Result<bool> ShareCache::IsShared(const remotepath::RPath& p) {
  std::lock_guard lock(mu_);
  if (!initialised_) {
    if (Error err = load()) {
      log::Printf("share.init.err => {}", err.Message());
      return errors::Fail(err);
    }
    initialised_ = true;
  }
  return shared_.contains(p);
}

Result<std::string> ShareCache::SharePath(const remotepath::RPath& p, bool folder, const std::string& password) {
  std::lock_guard lock(mu_);
  auto url = d_.Enable(p, folder, password);
  if (!url) return url;
  shared_.insert(p);
  return url;
}

Error ShareCache::UnsharePath(const remotepath::RPath& p) {
  std::lock_guard lock(mu_);
  if (Error err = d_.Disable(p)) return err;
  shared_.erase(p);
  return {};
}

void ShareCache::OnEvent(const qnote::Event& e, const remotepath::Translate& translate) {
  auto p = e.D.From.TryConvertToRemote(translate);
  if (!p) return;
  std::lock_guard lock(mu_);
  switch (e.Type_) {
    case 33:  // UNSHARE_FOLDER
    case 34:  // UNSHARE_FILE
    case 40:  // LEAVE_SHARE_FOLDER
    case 42:  // UNSHARE_SHARED_FOLDER
      shared_.erase(*p);
      break;
    case 35:  // SHARE_FOLDER
    case 36:  // SHARE_FILE
    case 37:  // ACCEPT_SHARE_FOLDER_INVITE
    case 39:  // INIT_SHARE_FOLDER
      shared_.insert(*p);
      break;
    default:  // invitations sent, members removed: the set stays
      break;
  }
}

}  // namespace qorsa::sharing

/*
 * Answers whether a remote path is shared from a set in memory and keeps that set in step with the
 * cloud. The first question pages through the service's shared listing to fill the set. After
 * that, a share or unshare edits it once the service has accepted the call, and incoming events
 * edit it without any request. One mutex covers the set and its loaded flag, and load relies on
 * its caller holding it.
 */
#include "exe/qorsad/daemon/sharing/sharecache.h"

#include "pkg/log/log.h"
#include "pkg/network/qftp/files.h"
#include "pkg/network/qftp/sharing.h"

namespace qorsa::sharing {

namespace {

class CloudShares final : public ShareService {
 public:
  CloudShares(std::shared_ptr<qftp::FilesClient> files, std::shared_ptr<qftp::SharingClient> sharing)
      : files_(std::move(files)), sharing_(std::move(sharing)) {}

  Result<std::vector<remotepath::RPath>> SharedPaths() override {
    std::vector<remotepath::RPath> out;
    std::string cursor;
    // The cursor is empty both before the first page and after the last, so the test has to follow
    // the request. A failing page drops the pages gathered so far, so a partial listing is never
    // returned as a whole one.
    do {
      auto page = files_->GetPath(remotepath::RPath(remotepath::Shared, ""), "NAME_ASC", 0, true, false, cursor, false);
      if (!page) return errors::Fail(page.error());
      for (const auto& child : page->Item.Children) out.push_back(child.Path);
      cursor = page->Cursor;
    } while (!cursor.empty());
    return out;
  }
  Result<std::string> Enable(const remotepath::RPath& p, bool folder, const std::string& password) override {
    return sharing_->ShareEnable(p, folder, password);
  }
  Error Disable(const remotepath::RPath& p) override { return sharing_->ShareDisable(p); }
  Result<qftp::ShareInfo> Info(const remotepath::RPath& p) override { return sharing_->GetShareInfo(p); }

 private:
  std::shared_ptr<qftp::FilesClient> files_;
  std::shared_ptr<qftp::SharingClient> sharing_;
};

}  // namespace

std::shared_ptr<ShareService> NewShareService(std::shared_ptr<qftp::FilesClient> files,
                                              std::shared_ptr<qftp::SharingClient> sharing) {
  return std::make_shared<CloudShares>(std::move(files), std::move(sharing));
}

ShareCache::ShareCache(std::shared_ptr<ShareService> service) : service_(std::move(service)) {}

Error ShareCache::load() {
  // Replaces instead of merging: paths added by earlier events or shares go, and a failed load
  // leaves the set empty.
  shared_.clear();
  auto paths = service_->SharedPaths();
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

// Does not load the set: a path shared before the first IsShared is inserted here, but the listing
// then decides whether it stays.
Result<std::string> ShareCache::SharePath(const remotepath::RPath& p, bool folder, const std::string& password) {
  std::lock_guard lock(mu_);
  auto url = service_->Enable(p, folder, password);
  if (!url) return url;
  shared_.insert(p);
  return url;
}

Error ShareCache::UnsharePath(const remotepath::RPath& p) {
  std::lock_guard lock(mu_);
  // An Error tests true when it holds a failure, so a refused unshare keeps the path in the set.
  if (Error err = service_->Disable(p)) return err;
  shared_.erase(p);
  return {};
}

void ShareCache::OnEvent(const qnote::Event& e, const remotepath::Translate& translate) {
  // Converted before the lock is taken, so a slow translate does not hold up other callers.
  auto p = e.D.From.TryConvertToRemote(translate);
  if (!p) return;
  std::lock_guard lock(mu_);
  // Inserting a present path or erasing an absent one changes nothing, so an event for a change
  // already made here does no harm.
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

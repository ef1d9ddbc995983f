/*
 * Carries out a backup's remote operations by passing them to the cloud client and the uploader.
 * Listings are converted to the engine's record and retried on failure, and CountTree is built on
 * them, so it gets the same retries for each folder. The other calls are passed on once.
 */
#include "exe/qorsad/daemon/backup/qftpremote.h"

#include "pkg/log/log.h"
#include "pkg/network/qftp/errors.h"

namespace qorsa::backup {

// Converts the children recursively, so the result holds as many levels as the answer did.
pathitem::PathItem ToListing(const qftp::PathItem& item) {
  pathitem::PathItem p;
  p.set_path(item.Path.String());
  p.set_name(item.Name);
  p.set_type(item.IsFolder() ? pathitem::FOLDER : pathitem::FILE);
  p.set_size(item.Size);
  p.set_checksum(item.Checksum);
  p.set_created_at_millis(item.CreatedAt);
  p.set_modified_at_millis(item.ModifiedAt);
  p.set_deleted_at_millis(item.DeletedAt);
  for (const auto& c : item.Children) *p.add_children() = ToListing(c);
  return p;
}

Result<pathitem::PathItem> QftpRemote::SimpleFolderListing(const RPath& path) {
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) log::Printf("retrying listing of {} after {}", path, last);
    auto item = api_->SimpleFolderListing(path);
    if (item) return ToListing(*item);
    last = item.error();
    if (qftp::ErrorIsNotFound(last)) return errors::Fail(last);
    // No pause follows the third try: with a pause of 1s, a listing that keeps failing sleeps 2s
    // in all and returns the last error.
    if (attempt < 2) clock_.Sleep(retryPause_);
  }
  return errors::Fail(last);
}

Result<measure::Count> QftpRemote::CountTree(const RPath& root) {
  measure::Count c;
  // An explicit stack keeps deep trees off the call stack. The root itself is not counted: a root
  // holding a/one.txt and an empty folder b gives 1 file and 2 folders.
  std::vector<RPath> stack{root};
  while (!stack.empty()) {
    RPath path = std::move(stack.back());
    stack.pop_back();
    auto item = SimpleFolderListing(path);
    if (!item) {
      // A folder may vanish between its parent's listing and its own; it is skipped but stays in
      // the folder count. Other errors discard the whole count.
      if (!qftp::ErrorIsNotFound(item.error())) return errors::Fail(item.error());
      log::Printf("warning: CountTree could not find pathItem for {}", path.String());
      continue;
    }
    for (const auto& child : item->children()) {
      if (child.type() == pathitem::FOLDER) {
        ++c.Folders;
        stack.push_back(path.Join(child.name()));
      } else {
        c.AddFile(child.size());
      }
    }
  }
  return c;
}

Error QftpRemote::Delete(const concurrent::Context& ctx, const RPath& path) { return api_->Delete(ctx, path); }

Result<bool> QftpRemote::FileExists(const RPath& path) { return api_->FileExists(path); }

Error QftpRemote::Mkdir(const RPath& path) {
  auto r = api_->CreateFolder(path, "REUSE_EXISTING_FOLDER");
  return r ? Error() : r.error();
}

Error QftpRemote::Move(const RPath& source, const RPath& target) {
  auto r = api_->Move(source, target, "REJECT_CONFLICTS");
  return r ? Error() : r.error();
}

Error QftpRemote::Upload(qftp::UploadFileRequest& req) { return uploader_->Upload(req, false); }

void QftpRemote::StartUpload(qftp::UploadFileRequest& req, std::function<void(const Error&)> done) {
  uploader_->Start(req, false, std::move(done));
}

}  // namespace qorsa::backup

/*
 * Passes remote file operations on to the uploader, the download cache and the cloud clients for
 * files, sharing and the connection. Listings are more than plain forwarding: GetPath hands a
 * page-fetching lambda to AllPages, which calls it until no cursor is left and returns one merged
 * item. Failures travel back as values, and CreateFolder and Rename keep only the error of a call
 * that also gives a result.
 */
#include "sync/app/remoteapi.h"

namespace qorsa::sync::app {

Result<qftp::PathItem> AllPages(const PageFunc& page) {
  auto first = page("");
  if (!first) return errors::Fail(first.error());
  qftp::PathItem item = std::move(first->Item);
  // With cursors "a", "b" and "" on three pages, page is called with "", "a" and "b"; the empty
  // cursor ends the loop.
  for (std::string cursor = first->Cursor; !cursor.empty();) {
    auto next = page(cursor);
    if (!next) return errors::Fail(next.error());
    for (qftp::PathItem& c : next->Item.Children) item.Children.push_back(std::move(c));
    cursor = next->Cursor;
  }
  return item;
}

Result<qftp::PathItem> RemoteApi::GetPath(const remotepath::RPath& path, const std::string& sort, std::int64_t limit,
                                          bool includeChildren, bool includeDeleted, const std::string& cursor,
                                          bool includeThumb) {
  // AllPages' first call passes "", which becomes the caller's cursor here, so a listing can start
  // midway. Later calls carry a non-empty cursor, so this substitution cannot restart the listing.
  return AllPages([&](const std::string& next) {
    return files_->GetPath(path, sort, limit, includeChildren, includeDeleted, next.empty() ? cursor : next,
                          includeThumb);
  });
}

Error RemoteApi::Download(const download::DownloadRequest& req) {
  download::DownloadRequest copy = req;
  return down_->Start(copy);
}

Error RemoteApi::Upload(qftp::UploadFileRequest& req) { return up_->Upload(req, true); }

void RemoteApi::StartUpload(qftp::UploadFileRequest& req, std::function<void(const Error&)> done) {
  up_->Start(req, true, std::move(done));
}

Error RemoteApi::CreateFolder(const remotepath::RPath& path, const std::string& conflict) {
  auto made = files_->CreateFolder(path, conflict);
  return made ? Error() : made.error();
}

Error RemoteApi::Rename(const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict) {
  auto moved = files_->Move(from, to, conflict);
  return moved ? Error() : moved.error();
}

Error RemoteApi::Delete(const concurrent::Context& ctx, const remotepath::RPath& path) {
  return files_->Delete(ctx, path);
}

Result<std::vector<perform::Revision>> RemoteApi::ListRevisions(const remotepath::RPath& path) {
  auto listed = files_->ListRevisions(path);
  if (!listed) return errors::Fail(listed.error());
  std::vector<perform::Revision> out;
  out.reserve(listed->revisions_size());
  for (const auto& r : listed->revisions()) {
    // Filled by position, so the order must follow the members of perform::Revision.
    out.push_back({r.id(), r.checksum(), r.size(), r.created_at_millis(), r.modified_at_millis()});
  }
  return out;
}

Error RemoteApi::Restore(const remotepath::RPath& path) { return files_->Restore(path); }

std::string RemoteApi::Username() { return conn_->Username(); }

Result<std::vector<qftp::CollaborativeFolder>> RemoteApi::ListCollaborativeFolders() {
  return sharing_->ListCollaborativeFolders();
}

}  // namespace qorsa::sync::app

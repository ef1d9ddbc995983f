// The sync area of the account as the performer reaches it: the cloud client, the daemon's
// uploader and the sync root's download cache, with nothing added but the paging of listings.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/network/download/cache.h"
#include "pkg/network/qftp/port.h"
#include "sync/app/cloud.h"
#include "sync/perform/remote.h"
#include "sync/shared/shared.h"

namespace qorsa::sync::app {

// The first page's item with the children of every later page, asked for with each cursor in
// turn; any failure drops what was gathered.
using PageFunc = std::function<Result<qftp::GetPathResponse>(const std::string& cursor)>;
Result<qftp::PathItem> AllPages(const PageFunc& page);

class RemoteApi final : public perform::RemoteAPI, public shared::CustomFolderApi {
 public:
  RemoteApi(std::shared_ptr<qftp::Uploader> up, std::shared_ptr<download::DownloadCache> down,
            const CloudClients& cloud)
      : up_(std::move(up)), down_(std::move(down)), conn_(cloud.connection), files_(cloud.files),
        sharing_(cloud.sharing) {}

  Result<qftp::PathItem> GetPath(const remotepath::RPath& path, const std::string& sort, std::int64_t limit,
                                 bool includeChildren, bool includeDeleted, const std::string& cursor,
                                 bool includeThumb) override;
  Error Download(const download::DownloadRequest& req) override;
  // With high priority: a free visible-upload slot, or the head of the queue for one.
  Error Upload(qftp::UploadFileRequest& req) override;
  void StartUpload(qftp::UploadFileRequest& req, std::function<void(const Error&)> done) override;
  Error CreateFolder(const remotepath::RPath& path, const std::string& conflict) override;
  Error Rename(const remotepath::RPath& from, const remotepath::RPath& to, const std::string& conflict) override;
  Error Delete(const concurrent::Context& ctx, const remotepath::RPath& path) override;
  Result<std::vector<perform::Revision>> ListRevisions(const remotepath::RPath& path) override;
  Error Restore(const remotepath::RPath& path) override;
  std::string Username() override;
  Result<std::vector<qftp::CollaborativeFolder>> ListCollaborativeFolders() override;

 private:
  std::shared_ptr<qftp::Uploader> up_;
  std::shared_ptr<download::DownloadCache> down_;
  std::shared_ptr<qftp::Connection> conn_;
  std::shared_ptr<qftp::FilesClient> files_;
  std::shared_ptr<qftp::SharingClient> sharing_;
};

}  // namespace qorsa::sync::app

// The remote operations of a backup through the cloud client and the daemon's uploader.
#pragma once

#include <chrono>
#include <memory>

#include "exe/qorsad/daemon/backup/seams.h"
#include "pkg/concurrent/clock.h"
#include "pkg/network/qftp/port.h"
#include "pkg/network/qftp/files.h"

namespace qorsa::backup {

class QftpRemote final : public RemoteTree {
 public:
  QftpRemote(std::shared_ptr<qftp::FilesClient> api, std::shared_ptr<qftp::Uploader> uploader,
             concurrent::Clock& clock, std::chrono::nanoseconds retryPause = std::chrono::seconds(1))
      : api_(std::move(api)), uploader_(std::move(uploader)), clock_(clock), retryPause_(retryPause) {}

  Result<measure::Count> CountTree(const RPath& path) override;
  Error Delete(const concurrent::Context& ctx, const RPath& path) override;
  Result<bool> FileExists(const RPath& path) override;
  Error Mkdir(const RPath& path) override;
  Error Move(const RPath& source, const RPath& target) override;
  // Up to three tries; a not-found answer is not tried again.
  Result<pathitem::PathItem> SimpleFolderListing(const RPath& path) override;
  Error Upload(qftp::UploadFileRequest& req) override;
  void StartUpload(qftp::UploadFileRequest& req, std::function<void(const Error&)> done) override;

 private:
  std::shared_ptr<qftp::FilesClient> api_;
  std::shared_ptr<qftp::Uploader> uploader_;
  concurrent::Clock& clock_;
  std::chrono::nanoseconds retryPause_;
};

// The listing record the engine compares against.
pathitem::PathItem ToListing(const qftp::PathItem& item);

}  // namespace qorsa::backup

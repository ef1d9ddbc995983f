// The background-job calls of the backup manager through the cloud client.
#pragma once

#include <memory>

#include "exe/qorsad/daemon/backup/app/external.h"
#include "pkg/network/qftp/files.h"

namespace qorsa::backupapp {

// Adapts the cloud client to BackupCloud, so that callers depend on that small interface alone. It
// shares ownership of the client and calls it without a check, so api must not be null.
class QftpBackupCloud final : public BackupCloud {
 public:
  explicit QftpBackupCloud(std::shared_ptr<qftp::FilesClient> api) : api_(std::move(api)) {}
  Result<JobStatus> QueryBackgroundJobStatus(const std::string& id) override;
  Result<std::string> RemoveRemoteBackup(const remotepath::RPath& path) override;
  Result<std::string> RenameRemoteBackup(const concurrent::Context& ctx, const remotepath::RPath& from,
                                         const remotepath::RPath& to) override;

 private:
  std::shared_ptr<qftp::FilesClient> api_;
};

}  // namespace qorsa::backupapp

/*
 * Hands the backup manager's job operations to the cloud client and turns the protocol's answer
 * about a job into a JobStatus.
 */
#include "exe/qorsad/daemon/backup/app/cloud.h"

namespace qorsa::backupapp {

using Job = net::qorsa::openapi::job::v1::GetBackgroundJobResponse;

Result<JobStatus> QftpBackupCloud::QueryBackgroundJobStatus(const std::string& id) {
  auto r = api_->QueryBackgroundJobStatus(id);
  // A call that fails stays an error, apart from JobStatus::Failed, which is the service's own
  // verdict on the job.
  if (!r) return errors::Fail(r.error());
  switch (r->status_case()) {
    case Job::kNotFound:
      return JobStatus::NotFound;
    case Job::kInProgress:
      return JobStatus::InProgress;
    case Job::kSuccess:
      return JobStatus::Success;
    case Job::kFailed:
      return JobStatus::Failed;
    // An answer with no status set, or one not listed here, is neither finished nor failed for the
    // poller, which asks again.
    default:
      return JobStatus::Unknown;
  }
}

Result<std::string> QftpBackupCloud::RemoveRemoteBackup(const remotepath::RPath& path) {
  return api_->DeleteMountpoint(path);
}

Result<std::string> QftpBackupCloud::RenameRemoteBackup(const concurrent::Context& ctx, const remotepath::RPath& from,
                                                        const remotepath::RPath& to) {
  return api_->RenameRemoteBackup(ctx, from, to);
}

}  // namespace qorsa::backupapp

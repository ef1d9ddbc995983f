// The daemon's shell-completion calls of the local API: remote and trash paths from the remote
// lister, backed-up folders from the backup manager. Candidates come sorted byte-wise.
#pragma once

#include "exe/qorsad/daemon/backup/app/port.h"
#include "exe/qorsad/daemon/localapi/localapi.h"
#include "exe/qorsad/daemon/remote/listing.h"

namespace qorsa::daemon {

class CompletionCalls final : public localapi::CompletionApi {
 public:
  // Neither is owned; both outlive the calls.
  CompletionCalls(remote::Lister* lister, backupapp::Backup* backup) : lister_(lister), backup_(backup) {}

  Result<api::RemotePathCompletionResponse> RemotePathCompletion(const api::RemotePathCompletionRequest& r) override;
  Result<api::TrashPathCompletionResponse> TrashPathCompletion(const api::TrashPathCompletionRequest& r) override;
  Result<api::BackupCompletionResponse> BackupCompletion(const api::BackupCompletionRequest& r) override;

 private:
  remote::Lister* lister_;
  backupapp::Backup* backup_;
};

}  // namespace qorsa::daemon

// The local API's calls on local folders: counting a tree, suggested backup folders, free space.
#pragma once

#include <functional>

#include "exe/qorsad/daemon/localapi/localapi.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/measure/measure.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::localcalls {

struct LocalCallsDeps {
  // Walks the tree as a backup scan would, calling progress with the running totals after each
  // folder until it answers false.
  std::function<Error(const localpath::LPath&, const std::function<bool(const measure::Count&)>& progress)> Count;
  fsenv::Env* Env = nullptr;
};

class LocalCalls final : public localapi::LocalFilesApi {
 public:
  explicit LocalCalls(LocalCallsDeps d) : d_(std::move(d)) {}

  Error CountTree(const concurrent::Context& ctx, const api::CountTreeRequest& r,
                  const localapi::Sender<api::CountTreeResponse>& send) override;
  Result<api::GetDefaultBackupFoldersResponse> GetDefaultBackupFolders(
      const api::GetDefaultBackupFoldersRequest& r) override;
  Result<api::GetFreeSpaceForPathResponse> GetFreeSpaceForPath(const api::GetFreeSpaceForPathRequest& r) override;

 private:
  LocalCallsDeps d_;
};

}  // namespace qorsa::localcalls

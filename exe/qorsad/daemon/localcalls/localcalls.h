// The local API's calls on local folders: counting a tree, suggested backup folders, free space.
#pragma once

#include <functional>
#include <memory>

#include "exe/qorsad/daemon/localapi/localapi.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/measure/measure.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::localcalls {

// What counts a tree: the backup manager, or a fake in tests.
class TreeCounter {
 public:
  virtual ~TreeCounter() = default;
  // Walks the tree as a backup scan would, calling progress with the running totals after each
  // folder until it answers false.
  virtual Error CountTree(const localpath::LPath& path, const std::function<bool(const measure::Count&)>& progress) = 0;
};

class LocalCalls final : public localapi::LocalFilesApi {
 public:
  LocalCalls(std::shared_ptr<TreeCounter> counter, fsenv::Env& env) : counter_(std::move(counter)), env_(env) {}

  Error CountTree(const concurrent::Context& ctx, const api::CountTreeRequest& r,
                  const localapi::Sender<api::CountTreeResponse>& send) override;
  Result<api::GetDefaultBackupFoldersResponse> GetDefaultBackupFolders(
      const api::GetDefaultBackupFoldersRequest& r) override;
  Result<api::GetFreeSpaceForPathResponse> GetFreeSpaceForPath(const api::GetFreeSpaceForPathRequest& r) override;

 private:
  std::shared_ptr<TreeCounter> counter_;
  fsenv::Env& env_;
};

}  // namespace qorsa::localcalls

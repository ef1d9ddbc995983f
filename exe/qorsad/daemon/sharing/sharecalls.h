// The local API's public-link calls over the share cache.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "exe/qorsad/daemon/localapi/localapi.h"
#include "exe/qorsad/daemon/sharing/sharecache.h"
#include "pkg/network/qftp/pathitem.h"
#include "pkg/network/qftp/remote.h"

namespace qorsa::sharing {

struct ShareCallsDeps {
  ShareCache* Cache = nullptr;
  // The API-side guard of sharing and unsharing.
  std::function<Error()> Guard;
  // Public path text to remote path, and back.
  std::function<Result<remotepath::RPath>(std::string_view)> NewRemotePath;
  std::function<Result<std::string>(const remotepath::RPath&)> NewPublicPath;
  // The listing of a public path text (without deleted items), asked of the service when forced.
  std::function<Result<std::vector<qftp::PathItem>>(const std::string&, bool force)> List;
  std::function<Result<qftp::ShareInfo>(const remotepath::RPath&)> ShareInfo;
};

class ShareCalls final : public localapi::ShareApi {
 public:
  explicit ShareCalls(ShareCallsDeps d);

  Result<api::SharePathResponse> SharePath(const api::SharePathRequest& r) override;
  Result<api::DisableSharePathResponse> DisableSharePath(const api::DisableSharePathRequest& r) override;
  Result<api::ListSharedResponse> ListShared(const api::ListSharedRequest& r) override;
  Result<api::IsSharedResponse> IsShared(const api::IsSharedRequest& r) override;
  Result<api::GetShareInfoResponse> GetShareInfo(const api::GetShareInfoRequest& r) override;

 private:
  ShareCallsDeps d_;
  // A share or unshare of ours since the last list: a listing cached before it would still
  // show the old state.
  std::atomic<bool> changed_{false};
};

}  // namespace qorsa::sharing

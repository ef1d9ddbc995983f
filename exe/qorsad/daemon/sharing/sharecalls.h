// The local API's public-link calls over the share cache.
#pragma once

#include <atomic>
#include <memory>

#include "exe/qorsad/daemon/localapi/guard.h"
#include "exe/qorsad/daemon/localapi/localapi.h"
#include "exe/qorsad/daemon/remote/listing.h"
#include "exe/qorsad/daemon/remote/translator.h"
#include "exe/qorsad/daemon/sharing/sharecache.h"

namespace qorsa::sharing {

class ShareCalls final : public localapi::ShareApi {
 public:
  // guard: the API-side guard of sharing and unsharing; listing: the shared module's root (without
  // deleted items), asked of the service when forced.
  ShareCalls(ShareCache& cache, std::shared_ptr<ShareService> service, localapi::Guard& guard, remote::PublicPaths& paths,
             remote::Listing& listing);

  Result<api::SharePathResponse> SharePath(const api::SharePathRequest& r) override;
  Result<api::DisableSharePathResponse> DisableSharePath(const api::DisableSharePathRequest& r) override;
  Result<api::ListSharedResponse> ListShared(const api::ListSharedRequest& r) override;
  Result<api::IsSharedResponse> IsShared(const api::IsSharedRequest& r) override;
  Result<api::GetShareInfoResponse> GetShareInfo(const api::GetShareInfoRequest& r) override;

 private:
  ShareCache& cache_;
  std::shared_ptr<ShareService> service_;
  localapi::Guard& guard_;
  remote::PublicPaths& paths_;
  remote::Listing& listing_;
  // A share or unshare of ours since the last list: a listing cached before it would still
  // show the old state.
  std::atomic<bool> changed_{false};
};

}  // namespace qorsa::sharing

// The daemon's remote-listing and stat calls of the local API, over the lister of remote/.
#pragma once

#include <memory>

#include "exe/qorsad/daemon/localapi/localapi.h"
#include "exe/qorsad/daemon/remote/listing.h"
#include "pkg/file/fsenv/fsenv.h"

namespace qorsa::daemon {

class RemoteCalls final : public localapi::RemoteApi {
 public:
  // desktop: the desktop edition, which overrides the mountable-file-system warning. Stat asks
  // env of the local paths.
  RemoteCalls(std::unique_ptr<remote::Lister> lister, bool desktop, fsenv::Env& env);

  remote::Lister& lister() { return *lister_; }

  Result<api::ListRemoteResponse> ListRemote(const api::ListRemoteRequest& r) override;
  Result<api::ListRemotePagedResponse> ListRemotePaged(const concurrent::Context& ctx,
                                                       const api::ListRemotePagedRequest& r) override;
  Error StreamRemote(const concurrent::Context& ctx, const api::StreamRemoteRequest& r,
                     const localapi::Sender<api::StreamRemoteResponse>& send) override;
  Result<api::ListRemoteDevicesResponse> ListRemoteDevices(const api::ListRemoteDevicesRequest& r) override;
  Result<api::GetRemoteContentRefResponse> GetRemoteContentRef(const api::GetRemoteContentRefRequest& r) override;
  Result<api::ListRevisionsResponse> ListRevisions(const api::ListRevisionsRequest& r) override;
  Result<api::StatResponse> Stat(const api::StatRequest& r) override;

 private:
  std::unique_ptr<remote::Lister> lister_;
  bool desktop_;
  fsenv::Env& env_;
};

}  // namespace qorsa::daemon

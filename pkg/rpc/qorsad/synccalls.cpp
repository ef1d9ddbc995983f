// Sync calls of the client wrapper.
#include <chrono>

#include "pkg/rpc/qorsad/qorsad.h"
#include "pkg/rpc/qorsad/unary.h"

namespace qorsa::qorsadclient {

namespace {
constexpr std::chrono::milliseconds kSelectiveDeadline{2000};
}

Result<std::vector<std::string>> Cli::GetSyncSelective() {
  api::GetSyncSelectiveRequest req;
  api::GetSyncSelectiveResponse resp;
  if (Error err = internal::Call(*this, &api::Qorsa::Stub::GetSyncSelective, req, &resp, false, kSelectiveDeadline))
    return errors::Fail(err);
  return std::vector<std::string>(resp.selective().begin(), resp.selective().end());
}

Error Cli::SetSyncSelective(const std::vector<std::string>& selective) {
  api::SetSyncSelectiveRequest req;
  for (const auto& s : selective) req.add_selective(s);
  api::SetSyncSelectiveResponse resp;
  return internal::Call(*this, &api::Qorsa::Stub::SetSyncSelective, req, &resp, false, kSelectiveDeadline);
}

}  // namespace qorsa::qorsadclient

// A failed gRPC call's status message, as the service sends it, through the service error model.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/qorsa/openapi/file/file.v2.pb.h"
#include "pkg/network/apierror/apierror.h"
#include "pkg/rpcerror/rpcerror.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qorsa;
  std::string msg(reinterpret_cast<const char*>(data), size);
  for (int code : {2, 9, 14}) {
    Error st(std::make_shared<rpcerror::StatusError>(grpc::StatusCode(code), msg));
    Error e = apierror::FromGrpc("X", st,
                                 std::make_unique<net::qorsa::openapi::file::v2::AllocateResponse::AllocateErrorMessage>());
    (void)e.Message();
    (void)apierror::IsLockError(e);
    (void)apierror::IsRetryAfter(e);
    (void)apierror::IsNetworkDown(e);
  }
  return 0;
}

// Proxy addresses from the start word and the environment, and service addresses from the
// configuration file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/network/endpoints/endpoints.h"
#include "pkg/network/httputil/httputil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto p = qorsa::httputil::ParseProxyUrl(s)) (void)p->Redacted();
  (void)qorsa::endpoints::ParseUrl(s);
  qorsa::endpoints::Endpoints e;
  (void)qorsa::endpoints::SetByKey(&e, "grpc", s);
  (void)qorsa::endpoints::MaySendToken(e, s);
  return 0;
}

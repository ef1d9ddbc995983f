// Failed REST answers (JSON), file-system API answers (XML) and download answers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/network/apierror/apierror.h"
#include "pkg/network/qftp/errors.h"

// The same bytes become the body for three decoders, and the resulting errors are then formatted,
// so building a message from odd text is exercised as well as parsing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qorsa;
  std::string body(reinterpret_cast<const char*>(data), size);
  httputil::Response r{.StatusCode = 404, .Body = body};
  r.Header.Set("X-ID", "X");
  (void)qftp::CheckForJSONError(r).Message();
  (void)qftp::ParseError(500, body).Message();
  Error d = apierror::ParseDownloadError(r);
  (void)d.Message();
  (void)qftp::ErrorIsNotFound(d);
  return 0;
}

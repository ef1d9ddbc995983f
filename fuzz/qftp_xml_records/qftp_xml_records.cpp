// The file-system API's XML answers: the list stream and mount points. Malformed, truncated or
// deeply nested input gives an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/network/qftp/liststream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = qorsa::qftp::DecodeListStream(text)) (void)r->String();
  (void)qorsa::qftp::DecodeMountPoint(text);
  return 0;
}

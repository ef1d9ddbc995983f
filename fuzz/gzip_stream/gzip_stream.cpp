// Compressed files are read back whole (assets, rotated logs) and streamed (decodetree); both
// readers meet whatever the files hold and must agree on it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/check.h"
#include "pkg/file/gziputil/gziputil.h"

namespace gz = qorsa::gziputil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = qorsa::fuzz::Text(data, size);
  auto whole = gz::UnGZIP(bytes);
  // Reads of a size taken from the input, so that members and headers split in many ways.
  const size_t step = size == 0 ? 1 : 1 + data[0] % 17;
  size_t pos = 0;
  std::string streamed;
  qorsa::Error err = gz::Decompress(
      [&](std::span<char> buf) -> qorsa::Result<size_t> {
        size_t n = std::min({buf.size(), step, bytes.size() - pos});
        if (n > 0) std::memcpy(buf.data(), bytes.data() + pos, n);
        pos += n;
        return n;
      },
      [&](std::string_view piece) {
        streamed.append(piece);
        return qorsa::Error();
      });
  FUZZ_CHECK(whole.has_value() == !err, "whole: {}, streamed: {}", whole ? "ok" : whole.error().Message(),
             err ? err.Message() : "ok");
  if (whole) {
    FUZZ_CHECK(*whole == streamed, "{} bytes whole, {} streamed", whole->size(), streamed.size());
  } else {
    FUZZ_CHECK(whole.error().Message() == err.Message(), "{} != {}", whole.error().Message(), err.Message());
  }
  return 0;
}

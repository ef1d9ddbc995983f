// The partial-file record read back from beside a download's destination.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/network/download/download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = qorsa::download::ParsePartialRecord(in);
  if (r) {
    // What is accepted names a file safely and reads back the same.
    if (r->Checksum.size() != 32 || r->Checksum.find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
    if (r->Size < 0) std::abort();
    auto again = qorsa::download::ParsePartialRecord(qorsa::download::EncodePartialRecord(*r));
    if (!again || again->Checksum != r->Checksum || again->Size != r->Size) std::abort();
  }
  return 0;
}

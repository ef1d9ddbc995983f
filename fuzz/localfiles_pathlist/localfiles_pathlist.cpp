// The path lists the local-file index reads back from its store.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/localfiles/localfiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto list = qorsa::localfiles::ParsePathList(in);
  if (list) (void)qorsa::localfiles::ParsePathList(qorsa::localfiles::EncodePathList(*list));
  return 0;
}

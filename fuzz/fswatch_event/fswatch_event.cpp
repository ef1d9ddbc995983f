// A file-system event read back from its saved form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/events/fswatch/fswatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qorsa::fswatch::Event e;
  if (e.Load(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  qorsa::fswatch::Event back;
  if (back.Load(e.Save()) || back.Id != e.Id || back.Kind() != e.Kind()) __builtin_trap();
  (void)back.String();
  return 0;
}

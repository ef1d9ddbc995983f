// Brand records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "whitelabels/config/config.h"

// The parsed result is dropped: a refusal counts as much as a success here.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qorsa::brandconfig::ParseWhitelabelConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

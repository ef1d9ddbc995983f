// The push service's answer to the subscription line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/events/qnote/qnote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)qorsa::qnote::ParseSubscriptionAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

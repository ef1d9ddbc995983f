// The parts of the older change log that are read back from disk: the "history" index, the
// sub-bucket names, the item keys and the encoded items. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/changelist/oldlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace qorsa::changelist;
  switch (data[0] % 4) {
    case 0: {
      auto names = ParseHistoryIndex(in);
      if (names) {
        // What the reader wrote must read back the same.
        auto again = ParseHistoryIndex(EncodeHistoryIndex(*names));
        if (!again || *again != *names) __builtin_trap();
        for (const auto& n : *names) (void)BucketStartMillis(n);
      }
      break;
    }
    case 1: (void)BucketStartMillis(in); break;
    case 2: (void)ItemKeyToMillis(in); break;
    case 3: {
      Item item;
      (void)item.ParseFromArray(in.data(), static_cast<int>(in.size()));
      (void)ItemToString(item);
      break;
    }
  }
  return 0;
}

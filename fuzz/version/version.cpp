// Version texts come from the service (the newest release) and from stored state.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "pkg/version/version.h"

using qorsa::version::ParseVersion;
using qorsa::version::Version;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qorsa::fuzz::Text(data, size);
  Version partial;
  auto v = ParseVersion(text, &partial);
  if (!v) return 0;
  // The printed form reads back as the same version.
  const std::string printed = v->String();
  auto again = ParseVersion(printed);
  FUZZ_CHECK(again.has_value(), "{:?} parsed, its text {:?} does not", text, printed);
  FUZZ_CHECK(*again == *v, "{:?} -> {} -> {}", text, printed, again->String());
  // Parsing only reads: the same text gives the same version.
  auto twice = ParseVersion(text);
  FUZZ_CHECK(twice.has_value() && *twice == *v, "{:?} parses differently the second time", text);
  return 0;
}

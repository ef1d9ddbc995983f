// Ignore patterns come from users: the first line is the pattern, the rest the path to test.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/patternmatch/patternmatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string_view pattern = text.substr(0, nl);
  std::string_view path = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  (void)qorsa::patternmatch::ValidatePattern(pattern);
  if (auto p = qorsa::patternmatch::NewPattern(pattern)) {
    (void)p->Match(path);
    (void)qorsa::patternmatch::StepsString(p->Steps());
  }
  return 0;
}

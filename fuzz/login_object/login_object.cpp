// Personal login tokens as a user pastes them: URL-alphabet Base64 of a JSON object.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/auth/loginobject.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qorsa::auth::LoginObject o;
  (void)qorsa::auth::ParseLoginObjectData(std::string_view(reinterpret_cast<const char*>(data), size), &o);
  (void)o.Complete();
  return 0;
}

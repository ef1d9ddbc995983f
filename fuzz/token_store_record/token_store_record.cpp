// The token store's record as read back from disk: sealed bytes opened with a key, and the
// table inside read once the seal holds (the input sealed afresh reaches that reader).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/auth/store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const qorsa::crypto::Key key(std::string(32, '\x42'));
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)qorsa::store::OpenTable(key, in);
  if (auto sealed = key.Encrypt(in)) {
    if (auto t = qorsa::store::OpenTable(key, *sealed)) (void)qorsa::store::SealTable(key, *t);
  }
  return 0;
}

// The web-hook list file "hooks" in the data directory, which a user may edit by hand.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exe/qorsad/daemon/hook/internal.h"
#include "fuzz/check.h"

namespace hk = qorsa::hook;

namespace {

bool Same(const std::vector<hk::Webhook>& a, const std::vector<hk::Webhook>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Method != b[i].Method || a[i].Url != b[i].Url || a[i].ExpectedStatusCode != b[i].ExpectedStatusCode) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qorsa::fuzz::Text(data, size);
  auto hooks = hk::internal::DecodeHooks(text);
  if (!hooks) return 0;
  // What Save writes, Load reads back unchanged.
  const std::string saved = hk::internal::EncodeHooks(*hooks);
  auto again = hk::internal::DecodeHooks(saved);
  FUZZ_CHECK(again.has_value(), "{:?} read, its saved form {:?} does not: {}", text, saved, again.error().Message());
  FUZZ_CHECK(Same(*hooks, *again), "{:?} -> {:?} reads back as other hooks", text, saved);
  FUZZ_CHECK(hk::internal::EncodeHooks(*again) == saved, "{:?}: saving twice differs", saved);
  return 0;
}

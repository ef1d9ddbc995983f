// Tree difference dumps read back: whatever loads must dump to a text that loads to the same
// text, and printing it must not fail.
#include <cstddef>
#include <cstdint>

#include "fuzz/check.h"
#include "sync/model/diff.h"

namespace model = qorsa::model;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qorsa::fuzz::Text(data, size);
  auto d = model::LoadTreeDiff(text);
  if (!d) return 0;
  std::string dump = d->String();
  auto again = model::LoadTreeDiff(dump);
  FUZZ_CHECK(again.has_value(), "{:?}: its dump does not load", text);
  FUZZ_CHECK(again->String() == dump, "{:?}: the dump changed on the way back", text);
  (void)model::PrintTreeDiff(*d, false);
  (void)d->Checksum();
  (void)d->IsAllAdds();
  (void)model::ReduceRenames(d->Renamed);
  return 0;
}

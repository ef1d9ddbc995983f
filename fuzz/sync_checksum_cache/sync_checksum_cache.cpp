// The checksum cache of a sync round read back from its dump: whatever loads must dump and load
// to the same cache.
#include <cstddef>
#include <cstdint>

#include "fuzz/check.h"
#include "sync/model/context.h"

namespace model = qorsa::model;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qorsa::fuzz::Text(data, size);
  model::Context c;
  if (c.LoadChecksumData(text)) return 0;
  model::Context again;
  FUZZ_CHECK(!again.LoadChecksumData(c.ChecksumData()), "{:?}: its dump does not load", text);
  FUZZ_CHECK(again.Checksums() == c.Checksums(), "{:?}: the cache changed on the way back", text);
  model::SharedFolders s;
  if (!s.Load(text)) {
    model::SharedFolders back;
    FUZZ_CHECK(!back.Load(s.Save()), "{:?}: the shared folders do not load back", text);
    FUZZ_CHECK(back.Entries() == s.Entries(), "{:?}: the shared folders changed", text);
  }
  return 0;
}

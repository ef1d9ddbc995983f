// The sync engine's status record read back: pause flag, the two counts, the time of the last
// update and the state. A record that reads writes out to a text that reads back and writes out
// the same again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "sync/sync.h"

using namespace qorsa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  sync::Status s;
  if (s.Load(text)) return 0;
  const std::string written = s.Save();
  sync::Status back;
  Error err = back.Load(written);
  FUZZ_CHECK(!err, "{:?} -> {:?} does not read back: {}", text, written, err.Message());
  FUZZ_CHECK(back.Save() == written, "{:?} -> {:?} -> {:?}", text, written, back.Save());
  FUZZ_CHECK(back.Paused == s.Paused && back.LocalCount == s.LocalCount && back.TotalCount == s.TotalCount &&
                 back.SyncState == s.SyncState,
             "{:?} -> {:?} reads back as another record", text, written);
  return 0;
}

// The stored listings of the backup area and the stored device list, read back from the cache
// database: whatever decodes must encode and decode to the same records.
#include <cstddef>
#include <cstdint>

#include "exe/qorsad/daemon/remote/listing.h"
#include "fuzz/check.h"

namespace remote = qorsa::remote;

// Gives the same bytes to both decoders in turn. Text that a decoder refuses is no failure; text
// it accepts must survive encoding and a second decoding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qorsa::fuzz::Text(data, size);
  if (auto items = remote::DecodeListing(text)) {
    auto again = remote::DecodeListing(remote::EncodeListing(*items));
    FUZZ_CHECK(again.has_value(), "{:?}: its listing does not read back", text);
    // Must come before the loop, which indexes the second list by positions of the first.
    FUZZ_CHECK(again->size() == items->size(), "{:?}: {} items became {}", text, items->size(), again->size());
    for (size_t i = 0; i < items->size(); ++i) {
      // Compared by position, so a changed order fails as well as a changed field. Only path, size
      // and name are looked at.
      FUZZ_CHECK((*again)[i].Path == (*items)[i].Path && (*again)[i].Size == (*items)[i].Size &&
                     (*again)[i].Name == (*items)[i].Name,
                 "{:?}: item {} changed", text, i);
    }
  }
  // Runs whether or not the text also decoded as a listing.
  if (auto devices = remote::DecodeDevices(text)) {
    auto again = remote::DecodeDevices(remote::EncodeDevices(*devices));
    FUZZ_CHECK(again.has_value(), "{:?}: its devices do not read back", text);
    FUZZ_CHECK(again->size() == devices->size(), "{:?}: device count changed", text);
    for (size_t i = 0; i < devices->size(); ++i) {
      // Here the ID is compared in place of the name.
      FUZZ_CHECK((*again)[i].ID == (*devices)[i].ID && (*again)[i].Path == (*devices)[i].Path &&
                     (*again)[i].Size == (*devices)[i].Size,
                 "{:?}: device {} changed", text, i);
    }
  }
  return 0;
}

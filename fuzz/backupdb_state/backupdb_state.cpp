// Values of the backup database read back: the device identity (JSON) and the backup history
// (protobuf). The first byte picks the reader. What reads writes out to a value that reads back to
// the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "exe/qorsad/daemon/db/db.h"
#include "fuzz/check.h"
#include "pkg/strings/strings.h"

using namespace qorsa;

namespace {

// Goes through the written JSON twice, so a value that decodes must reach a stable text after one
// rewrite.
void DeviceConfig(std::string_view value) {
  auto first = database::DecodeDeviceConfig(value);
  if (!first) return;
  const std::string written = database::DeviceConfigJSON(*first);
  auto again = database::DecodeDeviceConfig(written);
  // The macro formats its message only on failure, so error() is never called on a result that
  // holds a value.
  FUZZ_CHECK(again.has_value(), "{:?} -> {:?} does not read back: {}", value, written, again.error().Message());
  FUZZ_CHECK(database::DeviceConfigJSON(*again) == written, "{:?} -> {:?} is not stable", value, written);
  // Records are compared only when all three strings are valid UTF-8; for other bytes the stable
  // text above is enough.
  const bool utf8 = strings::IsValidUTF8(first->DeviceName) && strings::IsValidUTF8(first->DeviceID) &&
                    strings::IsValidUTF8(first->DeviceRemoteID);
  FUZZ_CHECK(!utf8 || *again == *first, "{:?} -> {:?} reads back as another identity", value, written);
}

void History(std::string_view value) {
  auto first = database::DecodeBackupHistory(value);
  if (!first) return;
  auto bytes = database::EncodeBackupHistory(*first);
  FUZZ_CHECK(bytes.has_value(), "a history read cannot be written: {}", bytes.error().Message());
  auto again = database::DecodeBackupHistory(*bytes);
  FUZZ_CHECK(again.has_value(), "a written history does not read back: {}", again.error().Message());
  // Equal sizes plus the lookup of each path below prove the same set of folders; the lookups
  // alone would miss an added one.
  FUZZ_CHECK(again->size() == first->size(), "{} folders -> {}", first->size(), again->size());
  for (const auto& [path, runs] : *first) {
    auto it = again->find(path);
    // The run counts must match before the loop, which indexes both lists with i.
    FUZZ_CHECK(it != again->end() && it->second.size() == runs.size(), "the runs of {:?} changed", path);
    for (size_t i = 0; i < runs.size(); ++i) {
      FUZZ_CHECK(it->second[i].SerializeAsString() == runs[i].SerializeAsString(), "run {} of {:?} changed", i, path);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte, size - 1 would wrap around.
  if (size == 0) return 0;
  const std::string_view value = fuzz::Text(data + 1, size - 1);
  // Byte 48 ('0') goes to DeviceConfig, 49 ('1') to History; a one-byte input hands over an empty
  // value.
  if (data[0] % 2 == 0) {
    DeviceConfig(value);
  } else {
    History(value);
  }
  return 0;
}

// The device-check state file is read back from the data directory at every start, where
// anything may have changed it; what it accepts is written again and sent to the service.
#include <cstddef>
#include <cstdint>
#include <string>

#include "exe/qorsad/daemon/missing/missing.h"
#include "fuzz/check.h"

namespace missing = qorsa::missing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = qorsa::fuzz::Text(data, size);
  auto parsed = missing::DecodeState(bytes);
  if (!parsed) return 0;
  // What was accepted writes back and reads as the same check.
  auto again = missing::EncodeState(*parsed);
  FUZZ_CHECK(static_cast<bool>(again), "{}", again.error().Message());
  auto back = missing::DecodeState(*again);
  FUZZ_CHECK(static_cast<bool>(back), "{}", back.error().Message());
  FUZZ_CHECK(back->ID == parsed->ID, "id {:?} became {:?}", parsed->ID, back->ID);
  FUZZ_CHECK(back->Type == parsed->Type, "type {} became {}", parsed->Type, back->Type);
  FUZZ_CHECK(back->PendingPaths == parsed->PendingPaths, "pending paths changed");
  FUZZ_CHECK(back->ReportData == parsed->ReportData, "report data changed");
  FUZZ_CHECK(back->report.has_value() == parsed->report.has_value(), "report lost or made");
  if (back->report) {
    FUZZ_CHECK(back->report->SerializeAsString() == parsed->report->SerializeAsString(), "report changed");
  }
  return 0;
}

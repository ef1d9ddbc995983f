// The cursor cache's count file read back (measure::Count): the first JSON value of the text,
// fields matched like Go's decoder. A count that reads without error writes out to a text that
// reads back to the same count.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "pkg/encode/gojson/gojson.h"
#include "pkg/measure/measure.h"

using namespace qorsa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  measure::Count c;
  if (!c.LoadText(text)) {
    const std::string written = gojson::Marshal(c.ToJSON());
    measure::Count back;
    Error err = back.LoadText(written);
    FUZZ_CHECK(!err, "{:?} -> {:?} does not read back: {}", text, written, err.Message());
    FUZZ_CHECK(back == c, "{:?} -> {:?} reads back as another count", text, written);
  }
  // Both JSON kinds the readers take.
  auto ordered = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!ordered.is_discarded()) {
    measure::Count o;
    (void)o.FromJSON(ordered);
  }
  auto plain = nlohmann::json::parse(text, nullptr, false);
  if (!plain.is_discarded()) {
    measure::Count p;
    (void)p.FromJSON(plain);
  }
  return 0;
}

// Any text: where the quick JSON reader claims to have read it (or to have been stopped by its
// handler), nlohmann's reader must have made exactly the same calls and come to the same end.
// The first byte, when the text is long enough, picks the call the handler refuses.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "pkg/encode/saxjson/events.h"
#include "pkg/encode/saxjson/saxjson.h"

namespace saxjson = qorsa::saxjson;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = qorsa::fuzz::Text(data, size);
  for (long refuseAt : {-1L, size > 0 ? static_cast<long>(data[0] % 32) : -1L}) {
    saxjson::Events quick(refuseAt), reference(refuseAt);
    const saxjson::Outcome o = saxjson::Parse(text, quick);
    if (o == saxjson::Outcome::Unsure) continue;
    const bool accepted = nlohmann::json::sax_parse(text, &reference, nlohmann::json::input_format_t::json, true);
    FUZZ_CHECK(accepted == (o == saxjson::Outcome::Done), "{:?}: nlohmann's reader accepted: {}", text, accepted);
    FUZZ_CHECK(quick.seen == reference.seen, "{:?}: the calls differ ({} against {})", text, quick.seen.size(),
               reference.seen.size());
  }
  return 0;
}

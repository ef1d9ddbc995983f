// The account snapshot as the process cache gives it back: whatever loads must save and load
// again to the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include <google/protobuf/util/message_differencer.h>

#include "exe/qorsad/daemon/account/account.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = qorsa::account::Load(text);
  if (!c) return 0;
  c->clear_messages();
  auto again = qorsa::account::Load(qorsa::account::Save(*c));
  FUZZ_CHECK(again.has_value(), "the saved form did not load: {}", qorsa::account::Save(*c));
  FUZZ_CHECK(google::protobuf::util::MessageDifferencer::Equals(*c, *again), "{} became {}", c->ShortDebugString(),
             again->ShortDebugString());
  return 0;
}

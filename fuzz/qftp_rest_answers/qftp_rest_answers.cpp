// REST answers of the legacy and newer bases read inside the client: the session list (the
// device name of one session), the sync cursor and a share member's invitation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "pkg/network/qftp/devices.h"
#include "pkg/network/qftp/push.h"
#include "pkg/network/qftp/sharing.h"

using namespace qorsa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  for (const char* id : {"s1", ""}) (void)qftp::DecodeSessionName(text, id);
  (void)qftp::DecodeCursorAnswer(text);
  (void)qftp::DecodeInviteInfo(text);
  return 0;
}

// A push-event frame as the service sends it, decoded, written back and read again, with the
// conversions of its paths.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/events/qnote/event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qorsa;
  std::string frame(reinterpret_cast<const char*>(data), size);
  auto e = qnote::DecodeFrame(frame);
  if (!e) return 0;
  (void)e->String();
  qnote::Event back;
  (void)back.Load(e->Save());
  remotepath::Translate ids = [](std::string_view name) -> Result<std::string> { return std::string(name) + "-id"; };
  for (const auto& p : e->Paths()) {
    (void)p.RemotePath();
    (void)p.TryConvertToRemote(ids);
    (void)p.TryConvertToRelativeTo(remotepath::Sync);
  }
  return 0;
}

// JSON answers of the newer REST API and the legacy base: the path lookup, share information
// and the auto-setup record. Decoding never crashes, and a decoded item written out reads back
// to the same sizes and times.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/network/qftp/devices.h"
#include "pkg/network/qftp/pathitem.h"
#include "pkg/network/qftp/sharing.h"

using namespace qorsa;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = qftp::DecodeGetPathResponse(text)) {
    auto back = qftp::PathItem::FromJSON(nlohmann::json::parse(r->Item.ToJSON().dump()));
    if (!back || back->Size != r->Item.Size || back->ModifiedAt != r->Item.ModifiedAt ||
        back->Children.size() != r->Item.Children.size()) {
      std::abort();
    }
  }
  (void)qftp::DecodeShareInfo(text, remotepath::RPath(remotepath::Sync, "/x"));
  (void)qftp::DecodeAutoSetupData(text);
  return 0;
}

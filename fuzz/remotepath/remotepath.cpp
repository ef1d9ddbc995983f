// Remote paths from the service's answers ("/Sync/Docs") and from stored records (JSON, also in
// the older form with the module below a first folder).
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "pkg/path/remotepath/remotepath.h"
#include "pkg/strings/strings.h"

namespace rm = qorsa::remotepath;

namespace {

std::string Show(const rm::RPath& p) { return fmt::format("{}:{:?}", p.Module().value(), p.Path()); }

// The public-share module prints without its share part, so only the others print what they hold.
bool PrintsWhole(const rm::RPath& p) {
  return p.Module() != rm::PublicShare && qorsa::strings::IsValidUTF8(p.Path());
}

void FromService(std::string_view text) {
  auto p = rm::NewFromRemoteString(text);
  if (!p) return;
  FUZZ_CHECK(p->Module() != rm::None, "{:?} read without a module", text);
  (void)p->PasswordFromPublicShare();
  (void)p->ExtractDeviceSubPath();
  if (!PrintsWhole(*p)) return;
  const std::string printed = p->String();
  auto again = rm::NewFromRemoteString(printed);
  FUZZ_CHECK(again.has_value() && *again == *p, "{:?} -> {} -> {:?} reads back as {}", text, Show(*p), printed,
             again ? Show(*again) : again.error().Message());
}

void Stored(std::string_view text) {
  rm::RPath p;
  if (p.UnmarshalJSON(text)) return;
  if (!PrintsWhole(p)) return;
  const std::string written = p.ToJSON().dump();
  rm::RPath back;
  qorsa::Error err = back.UnmarshalJSON(written);
  FUZZ_CHECK(!err && back == p, "{:?} -> {} -> {:?} reads back as {}", text, Show(p), written, Show(back));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qorsa::fuzz::Text(data, size);
  FromService(text);
  Stored(text);
  return 0;
}

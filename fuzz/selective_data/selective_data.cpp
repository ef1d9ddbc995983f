// The selective-sync file read back from the sync data folder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "pkg/report/trace/trace.h"
#include "pkg/strings/strings.h"
#include "sync/pathfilter/pathfilter.h"

namespace pf = qorsa::pathfilter;

// Parses the text, writes the entries out and parses them again, then builds a filter chain from
// the first parse. Text that does not parse ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qorsa::fuzz::Text(data, size);
  auto entries = pf::ParseSelectiveData(text);
  if (!entries) return 0;
  // One path or pattern that is not UTF-8 turns off the round trip for the whole input, but the
  // chain is still built and asked.
  bool utf8 = true;
  for (const auto& e : *entries) {
    const std::string& p = e.PathValue.String();
    // "/", "" and "/a" pass here, while "/a/" fails.
    FUZZ_CHECK(p == "/" || p.empty() || p.back() != '/', "{:?}: path {:?} kept its trailing /", text, p);
    utf8 = utf8 && qorsa::strings::IsValidUTF8(p) && qorsa::strings::IsValidUTF8(e.Pattern);
  }
  // What is written reads back as the same entries.
  if (utf8) {
    const std::string written = pf::FormatSelectiveData(*entries);
    auto back = pf::ParseSelectiveData(written);
    FUZZ_CHECK(back.has_value(), "{:?} -> {:?} does not read back: {}", text, written, back.error().Message());
    FUZZ_CHECK(*back == *entries, "{:?} -> {:?} reads back differently", text, written);
  }
  // A chain of them answers for any path without failing.
  auto chain = pf::New(qorsa::trace::NewDiscardTracer(), qorsa::relativepath::FromText("/.qorsaclouddownload"),
                       nullptr, *entries);
  for (const auto& e : *entries) {
    // An entry whose path counts as empty need not filter itself, but its pattern is still tried
    // as a path, with the answer ignored.
    if (!e.PathValue.IsEmpty()) {
      FUZZ_CHECK(chain->Check(e.PathValue, {}, false).filtered, "{:?}: entry {:?} does not filter itself", text,
                 e.PathValue.String());
    }
    (void)chain->Check(qorsa::relativepath::FromText(e.Pattern), {}, false);
  }
  return 0;
}

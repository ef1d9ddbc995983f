// Terminal input reaches the UI as raw bytes: keys, escape sequences split anywhere, and the
// terminal's answers to the background query.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "exe/qorsa-cli/cmd/tui/toolkit/keys.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/program.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"
#include "fuzz/check.h"

namespace tk = qorsa::toolkit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qorsa::fuzz::Text(data, size);
  // Whole, then a byte at a time: the same keys either way once flushed.
  tk::KeyDecoder whole, split;
  std::vector<tk::KeyMsg> a = whole.Feed(text);
  for (auto& k : whole.Flush()) a.push_back(k);
  std::vector<tk::KeyMsg> b;
  for (char c : text)
    for (auto& k : split.Feed(std::string_view(&c, 1))) b.push_back(k);
  for (auto& k : split.Flush()) b.push_back(k);
  FUZZ_CHECK(!whole.Pending() && !split.Pending(), "{:?} left bytes waiting after a flush", text);
  for (const auto& k : a) FUZZ_CHECK(!k.name.empty(), "{:?} gave a key without a name", text);
  // Splitting may turn "ESC x" into two keys only where the time-out would; without lone
  // Escapes the two readings agree.
  if (text.find('\x1b') == std::string_view::npos) {
    FUZZ_CHECK(a.size() == b.size(), "{:?}: {} keys whole, {} split", text, a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) FUZZ_CHECK(a[i].name == b[i].name, "{:?}: key {} differs", text, i);
  }
  if (auto rgb = tk::ParseBackgroundAnswer(text)) {
    FUZZ_CHECK(rgb->r >= 0 && rgb->r <= 255 && rgb->g >= 0 && rgb->g <= 255 && rgb->b >= 0 && rgb->b <= 255,
               "{:?} read as an impossible colour", text);
  }
  // Widths and cuts of whatever text arrives.
  int w = tk::StringWidth(text);
  FUZZ_CHECK(w >= 0, "negative width for {:?}", text);
  std::string cut = tk::Truncate(text, 5, "…");
  FUZZ_CHECK(tk::StringWidth(cut) <= 5, "{:?} cut to {:?}", text, cut);
  return 0;
}

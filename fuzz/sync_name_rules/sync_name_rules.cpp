// Names of the local disk and of the remote listing judged by the rules of names that cannot be
// synced, and the 8.3 short-name fix.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/check.h"
#include "pkg/strings/strings.h"
#include "sync/pathfilter/names.h"

namespace pf = qorsa::pathfilter;
namespace errors = qorsa::errors;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = qorsa::fuzz::Text(data, size);
  qorsa::Error err = pf::isIllegalPath(text);
  if (auto* c = errors::As<pf::IllegalCharacterError>(err)) {
    FUZZ_CHECK(c->Index >= 0 && static_cast<size_t>(c->Index) < text.size(), "{:?}: index {}", text, c->Index);
    FUZZ_CHECK(text.substr(static_cast<size_t>(c->Index), c->Character.size()) == c->Character,
               "{:?}: character {:?} is not at {}", text, c->Character, c->Index);
    auto r = qorsa::strings::DecodeRune(c->Character, 0);
    FUZZ_CHECK(pf::IsRefusedCharacter(r.cp), "{:?}: {:?} is not refused", text, c->Character);
  } else if (auto* t = errors::As<pf::InvalidTrailingCharacterError>(err)) {
    FUZZ_CHECK(!t->TrailingChar.empty() && text.find(t->TrailingChar) != std::string_view::npos,
               "{:?}: trailing {:?}", text, t->TrailingChar);
  } else if (auto* e = errors::As<pf::InvalidEncodingError>(err)) {
    FUZZ_CHECK(!qorsa::strings::IsValidUTF8(text), "{:?}: valid UTF-8 refused as invalid", text);
    FUZZ_CHECK(e->Index >= 0 && static_cast<size_t>(e->Index) < text.size(), "{:?}: index {}", text, e->Index);
    FUZZ_CHECK(qorsa::strings::IsValidUTF8(text.substr(0, static_cast<size_t>(e->Index))),
               "{:?}: the first invalid byte is before {}", text, e->Index);
  } else if (!err) {
    // A path that passes is UTF-8 and holds no refused character.
    FUZZ_CHECK(qorsa::strings::IsValidUTF8(text), "{:?} passes though it is not UTF-8", text);
    for (size_t i = 0; i < text.size();) {
      auto r = qorsa::strings::DecodeRune(text, i);
      FUZZ_CHECK(!pf::IsRefusedCharacter(r.cp), "{:?} passes with a refused character at {}", text, i);
      i += r.size ? r.size : 1;
    }
  }
  // The message of any error is text and names the whole path, its invalid bytes written out.
  if (err) {
    FUZZ_CHECK(qorsa::strings::IsValidUTF8(err.Message()), "{:?}: the message is not UTF-8", text);
    FUZZ_CHECK(err.Message().find(qorsa::strings::EscapeInvalidUTF8(text)) != std::string::npos || text.empty(),
               "{:?}: {}", text, err.Message());
  }

  std::set<std::string, std::less<>> others;
  size_t nl = text.find('\n');
  std::string name(text.substr(0, nl));
  if (nl != std::string_view::npos) others.insert(std::string(text.substr(nl + 1)));
  const std::string fixed = pf::FixDos83Name(name, others);
  FUZZ_CHECK(fixed == name || !others.contains(fixed), "{:?}: fix {:?} is taken", text, fixed);
  return 0;
}
